# pyright: strict
# REST framework ships no type information of its own: its imports alone are let pass.
# pyright: reportMissingTypeStubs=false
"""REST framework views guarded as the README writes them, every class factory of
korva.django.drf among them, in an application written for pyright's strict mode: each
permission class a factory makes is fully typed. Type-checked by the packaging tests; never run."""

from __future__ import annotations

from rest_framework.request import Request
from rest_framework.response import Response
from rest_framework.views import APIView

from korva import ApiKeyIdentity, StandardRole
from korva.core.types.agent import AgentType
from korva.django.drf import (
    HasAgentScope,
    HasAgentType,
    HasAnyAPIKeyScope,
    HasAPIKeyScope,
    HasPermission,
    HasResourceConstraint,
    HasRole,
    HasStandardRole,
    IsKORVAAuthenticated,
    KORVAAgentAuthentication,
    KORVAAPIKeyAuthentication,
    KORVAAuthentication,
)


class Reports(APIView):
    authentication_classes = [KORVAAPIKeyAuthentication]
    permission_classes = [HasAPIKeyScope.with_scope("reports:read")]

    def get(self, request: Request) -> Response:
        identity: ApiKeyIdentity | None = getattr(request, "korva_api_key_identity", None)
        return Response({"key": identity.api_key_id if identity else None})


class AnyReport(APIView):
    authentication_classes = [KORVAAPIKeyAuthentication]
    permission_classes = [HasAnyAPIKeyScope]
    required_scopes = ["reports:read", "reports:write"]


class Documents(APIView):
    authentication_classes = [KORVAAgentAuthentication]
    permission_classes = [
        HasAgentScope.with_scope("docs:read"),
        HasAgentType.with_type(AgentType.WORKER),
        HasResourceConstraint.with_constraint("tenant_id", "acme"),
    ]


class Users(APIView):
    authentication_classes = [KORVAAuthentication, KORVAAPIKeyAuthentication]
    permission_classes = [
        IsKORVAAuthenticated,
        HasPermission.with_permission("users:read"),
        HasRole.with_role("editor"),
        HasStandardRole.with_role(StandardRole.ORG_ADMIN, respect_hierarchy=False),
    ]
