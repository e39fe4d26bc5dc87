"""Small REST framework views for the tests of korva's authentication and permission classes:
`view` answers what authentication left on the request, `call` sends it a GET."""

from __future__ import annotations

import pytest
from rest_framework.response import Response
from rest_framework.test import APIRequestFactory
from rest_framework.views import APIView

from korva.django.drf import permissions as perms

__all__ = ["call", "factory", "memory_only", "view"]

factory = APIRequestFactory()


memory_only = pytest.mark.parametrize("world", ["memory"], indirect=True)


def view(authentication, permission=(perms.IsKORVAAuthenticated,), **attrs):
    """A small APIView; it answers what authentication left behind."""

    def get(self, request):
        user = request.user
        return Response(
            {
                "user": getattr(request, "korva_user", None) and request.korva_user.id,
                "org": getattr(request, "korva_organization_id", None),
                "key": getattr(
                    getattr(request, "korva_api_key_identity", None), "api_key_id", None
                ),
                "agent": getattr(getattr(request, "korva_agent", None), "id", None),
                "authenticated": bool(user and user.is_authenticated),
            }
        )

    cls = type(
        "Probe",
        (APIView,),
        {
            "authentication_classes": list(authentication),
            "permission_classes": list(permission),
            "get": get,
            **attrs,
        },
    )
    return cls.as_view()


def call(v, **headers):
    response = v(factory.get("/", headers=headers))
    response.render()
    return response
