"""Django's gates over a Keycloak gateway after a role is removed in Keycloak while the user's
access token, which still lists it, stays valid: the decorators and REST framework's permission
classes refuse once the provider's role cache no longer holds the role (at once with a lifetime
of 0, after the entry expires otherwise), through the WSGI and the ASGI handler."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from django.http import JsonResponse
from django.test import override_settings
from django.urls import path
from rest_framework.response import Response
from rest_framework.views import APIView
from support.django_outage import answer
from support.keycloak_standin import StandInKeycloak, running_standin, standin_config
from support.waiting import HANG_SECONDS

from korva.core.gateway import IAMGateway
from korva.django import set_iam_gateway
from korva.django.decorators import require_permission, require_role
from korva.django.drf import HasPermission, HasRole, KORVAAuthentication
from korva.providers.keycloak.provider import KeycloakProvider

ROLES_READ = "/admin/realms/korva-test/users/u1/role-mappings/realm/composite"


def _granted(request):  # noqa: ANN001, ANN202
    return JsonResponse({"user": request.korva_user.id})


async def _agranted(request):  # noqa: ANN001, ANN202
    return JsonResponse({"user": request.korva_user.id})


class _RoleView(APIView):
    authentication_classes = [KORVAAuthentication]
    permission_classes = [HasRole.with_role("editor")]

    def get(self, request):  # noqa: ANN001, ANN201
        return Response({"user": request.user.id})


class _PermissionView(_RoleView):
    permission_classes = [HasPermission.with_permission("editor")]


urlpatterns = [
    path("role/", require_role("editor")(_granted)),
    path("arole/", require_role("editor")(_agranted)),
    path("permission/", require_permission("editor")(_granted)),
    path("apermission/", require_permission("editor")(_agranted)),
    path("api/role/", _RoleView.as_view()),
    path("api/permission/", _PermissionView.as_view()),
]
GATES = ["/role/", "/arole/", "/permission/", "/apermission/", "/api/role/", "/api/permission/"]


@pytest.fixture(scope="module")
def _standin() -> Iterator[StandInKeycloak]:
    with running_standin() as standin:
        yield standin


@pytest.fixture
def kc(_standin: StandInKeycloak) -> StandInKeycloak:
    _standin.reset()
    # The token lists the role, as Keycloak's tokens do until they expire.
    _standin.add_user("u1", roles=("editor",))
    _standin.tokens["editor"] = {"sub": "u1", "realm_access": {"roles": ["editor"]}}
    return _standin


def serve(kc: StandInKeycloak, ttl: int) -> KeycloakProvider:
    config = standin_config(kc.url, kc.realm, timeout=HANG_SECONDS)
    provider = KeycloakProvider(config, role_cache_ttl_seconds=ttl)
    set_iam_gateway(IAMGateway(user_store=provider, session_provider=provider))
    return provider


HEADERS = {"Authorization": "Bearer editor", "X-Organization-ID": "org-1"}


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("gate", GATES)
@override_settings(ROOT_URLCONF=__name__)
def test_a_role_removed_in_keycloak_is_refused_with_no_role_cache(
    kc: StandInKeycloak, gate: str, server: str
) -> None:
    serve(kc, ttl=0)
    assert answer(server, gate, HEADERS).status_code == 200
    kc.role_mappings["u1"] = []
    assert answer(server, gate, HEADERS).status_code == 403
    # Every request read the roles anew.
    assert len(kc.requests("GET", ROLES_READ)) >= 2


@pytest.mark.parametrize("server", ["wsgi", "asgi"])
@pytest.mark.parametrize("gate", GATES)
@override_settings(ROOT_URLCONF=__name__)
def test_a_role_removed_in_keycloak_is_refused_once_its_cache_entry_expires(
    kc: StandInKeycloak, gate: str, server: str
) -> None:
    clock = [1000.0]
    provider = serve(kc, ttl=60)
    provider._clock = lambda: clock[0]
    assert answer(server, gate, HEADERS).status_code == 200
    kc.role_mappings["u1"] = []
    clock[0] += 59.9
    assert answer(server, gate, HEADERS).status_code == 200  # the cached roles
    reads = len(kc.requests("GET", ROLES_READ))
    clock[0] += 0.1
    assert answer(server, gate, HEADERS).status_code == 403
    assert len(kc.requests("GET", ROLES_READ)) == reads + 1
