"""REST framework authentication and permission classes on small views, through real
authentication (APIRequestFactory and APIClient), against a registered gateway."""

from __future__ import annotations

import copy
import logging
import pickle

import pytest
from rest_framework.response import Response
from rest_framework.test import APIClient
from rest_framework.views import APIView
from support.drf_views import call, factory, memory_only, view
from support.gateway_fakes import spy

from korva.core.roles.standard import StandardRole
from korva.core.types.agent import AgentType
from korva.django import set_iam_gateway
from korva.django.agent_middleware import KORVAAgentMiddleware
from korva.django.drf import agent_permissions as agent_perms
from korva.django.drf import authentication as auth
from korva.django.drf import permissions as perms
from korva.django.drf.agent_authentication import KORVAAgentAuthentication, KORVAAgentUser
from korva.django.middleware import KORVAAPIKeyMiddleware

TENANT = {"tenant": "t-1"}


# ------------------------------------------------------------------ token authentication


def test_token_authentication(world):
    user, token = world.user()
    probe = view([auth.KORVAAuthentication])
    response = call(probe, Authorization=f"bearer {token}", **{"X-Organization-ID": world.org})
    assert response.status_code == 200
    assert response.data["user"] == user.id and response.data["org"] == world.org

    captured = {}

    class Capture(APIView):
        authentication_classes = [auth.KORVAAuthentication]
        permission_classes = []

        def get(self, request):
            captured["request"] = request
            return Response({})

    Capture.as_view()(
        factory.get(
            "/", headers={"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
        )
    )
    request = captured["request"]
    wrapper = request.user
    assert (wrapper.is_authenticated, wrapper.is_anonymous) == (True, False)
    assert wrapper.korva_user is request.korva_user
    assert wrapper.email == user.email
    assert wrapper._django_user.korva_id == user.id
    assert request.auth == token


@pytest.mark.parametrize(
    ("headers", "detail"),
    [
        ({}, "Authentication credentials were not provided."),
        ({"Authorization": "Bearer"}, "Authentication credentials were not provided."),
        ({"Authorization": "Bearer nope", "X-Organization-ID": "org-1"}, "Invalid token"),
        (
            {"Authorization": "Bearer nope"},
            "organization_id is required. Either pass it explicitly or configure "
            "DEFAULT_ORGANIZATION_ID in your Django settings.",
        ),
    ],
)
def test_token_refusals(world, headers, detail):
    response = call(view([auth.KORVAAuthentication]), **headers)
    assert response.status_code == 401
    assert str(response.data["detail"]) == detail
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'


@memory_only
def test_token_failures(world, caplog):
    _, token = world.user()
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    set_iam_gateway(None)  # type: ignore[arg-type]
    assert str(call(view([auth.KORVAAuthentication]), **headers).data["detail"]).startswith(
        "IAMGateway not configured."
    )
    set_iam_gateway(world.gateway)
    # A session check that failed judged nothing: an outage, never a refused token.
    spy(world.provider, "validate_session", raises=RuntimeError("db down"))
    with caplog.at_level(logging.ERROR, logger="korva"):
        response = call(view([auth.KORVAAuthentication]), **headers)
    assert response.status_code == 503
    assert str(response.data["detail"]) == "Service temporarily unavailable."
    assert [r.getMessage() for r in caplog.records] == [
        "Unexpected error during session validation"
    ]


# ------------------------------------------------------------------ API keys


def test_api_key_authentication(world):
    set_iam_gateway(world.keyed_gateway)
    key_id, plain = world.api_key(["doc:read"])
    _, bound = world.api_key(["doc:read"], dpop=True)
    probe = view([auth.KORVAAPIKeyAuthentication], [])
    response = call(probe, **{"X-API-Key": plain})
    assert (response.status_code, response.data["key"]) == (200, key_id)
    for key in ["nope", bound]:
        refused = call(probe, **{"X-API-Key": key})
        assert (refused.status_code, str(refused.data["detail"])) == (401, "Invalid API key")
        assert refused["WWW-Authenticate"] == 'APIKey realm="api"'


@memory_only
def test_api_key_failures(world, caplog):
    _, plain = world.api_key(["doc:read"])
    probe = view([auth.KORVAAPIKeyAuthentication], [])
    world.gateway._api_key_provider = None
    assert str(call(probe, **{"X-API-Key": plain}).data["detail"]) == (
        "API key authentication not configured"
    )
    world.gateway._api_key_provider = world.provider
    # A key check that failed judged nothing: the outage's 503, never a refused key.
    spy(world.provider, "validate_api_key", raises=RuntimeError("db down"))
    with caplog.at_level(logging.ERROR, logger="korva.django.drf.authentication"):
        response = call(probe, **{"X-API-Key": plain})
    assert (response.status_code, str(response.data["detail"])) == (
        503,
        "Service temporarily unavailable.",
    )
    (record,) = caplog.records
    assert record.getMessage() == "Unexpected error during DRF API key authentication"


def test_first_class_decides_the_header(world):
    both = view([auth.KORVAAPIKeyAuthentication, auth.KORVAAuthentication])
    assert call(both)["WWW-Authenticate"] == 'APIKey realm="api"'
    _, token = world.user()
    # A class that finds no credential lets the next one try.
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    assert call(both, **headers).status_code == 200


# ------------------------------------------------------------------ agents


@pytest.mark.parametrize("status", ["active", "suspended", "revoked"])
def test_agent_authentication(world, status):
    owner, token = world.user()
    agent_id, delegation = world.agent_token(owner, token, ["mail:read"], status)
    response = call(view([KORVAAgentAuthentication], []), **{"X-Delegation-Token": delegation})
    if status == "active":
        assert (response.status_code, response.data["agent"]) == (200, agent_id)
    else:
        assert response.status_code == 401
        # The native provider's validation refuses the chain itself; the memory provider's
        # leaves it to the agent look-up.
        refusals = {
            "suspended": f"Invalid delegation token: Agent '{agent_id}' is suspended.",
            "revoked": f"Invalid delegation token: Agent '{agent_id}' has been revoked.",
        }
        native = type(world).__name__ == "NativeWorld"
        expected = refusals[status] if native else f"Agent '{agent_id}' is {status}"
        assert str(response.data["detail"]) == expected
        assert response["WWW-Authenticate"] == "X-Delegation-Token"


@memory_only
def test_agent_refusals(world, caplog):
    owner, token = world.user()
    agent_id, delegation = world.agent_token(owner, token, ["mail:read"])
    probe = view([KORVAAgentAuthentication])
    invalid = call(probe, **{"X-Delegation-Token": "forged"})
    assert str(invalid.data["detail"]).startswith("Invalid delegation token: ")
    # A look-up that failed says nothing of the agent: the outage's 503, never "not found".
    spy(world.provider, "get_agent", raises=RuntimeError("db down"))
    with caplog.at_level(logging.ERROR, logger="korva.django.drf.agent_authentication"):
        failed = call(probe, **{"X-Delegation-Token": delegation})
    assert (failed.status_code, str(failed.data["detail"])) == (
        503,
        "Service temporarily unavailable.",
    )
    (record,) = caplog.records
    assert record.getMessage() == "Unexpected error during DRF agent authentication"
    assert agent_id not in record.getMessage()


@pytest.mark.parametrize("world", ["native"], indirect=True)
def test_an_invalid_delegation_token_is_called_so_once(world):
    invalid = call(view([KORVAAgentAuthentication]), **{"X-Delegation-Token": "forged"})
    assert invalid.status_code == 401
    assert str(invalid.data["detail"]) == "Invalid delegation token: Not enough segments"


def test_agent_user_and_permissions(world):
    owner, token = world.user()
    agent_id, delegation = world.agent_token(owner, token, ["mail:read"])
    captured = {}

    class Capture(APIView):
        authentication_classes = [KORVAAgentAuthentication]
        permission_classes = [
            agent_perms.HasDelegationChain,
            agent_perms.HasAgentScope.with_scope("mail:read"),
            agent_perms.HasAgentType.with_type(AgentType.WORKER),
        ]

        def get(self, request):
            captured["request"] = request
            return Response({})

    assert (
        Capture.as_view()(factory.get("/", headers={"X-Delegation-Token": delegation})).status_code
        == 200
    )
    request = captured["request"]
    assert request.user.acting_for == owner.id
    assert request.user.agent is request.korva_agent and request.user.id == agent_id
    assert request.korva_delegation_chain is request.auth.chain

    Capture.permission_classes = [agent_perms.HasAgentScope.with_scope("mail:send")]
    denied = Capture.as_view()(factory.get("/", headers={"X-Delegation-Token": delegation}))
    denied.render()
    assert (denied.status_code, str(denied.data["detail"])) == (403, "Agent scope required.")


@pytest.mark.parametrize(
    ("permission", "status"),
    [
        (agent_perms.HasDelegationChain, 200),
        (agent_perms.HasAgentScope.with_scope("mail:read"), 200),
        (agent_perms.HasAgentScope.with_scope("mail:send"), 401),
        (agent_perms.HasAgentType.with_type(AgentType.WORKER), 200),
        (agent_perms.HasAgentType.with_type(AgentType.ORCHESTRATOR), 401),
        (agent_perms.HasResourceConstraint.with_constraint("tenant", "t-1"), 200),
        (agent_perms.HasResourceConstraint.with_constraint("tenant", "t-2"), 401),
        # The key classes in the same position, for comparison.
        (perms.HasAPIKeyScope.with_scope("report:read"), 200),
        (perms.HasAPIKeyScope.with_scope("report:write"), 401),
    ],
)
def test_permissions_read_the_credential_korva_middleware_accepted(world, permission, status):
    """Views without the credential's authentication class, behind korva's middleware: the
    permission reads the agent (or key) the middleware accepted. A refusal is the 401 of a view
    whose own authentication found nothing, for agents as for keys."""
    set_iam_gateway(world.keyed_gateway)
    owner, token = world.user()
    agent_id, delegation = world.agent_token(owner, token, ["mail:read"], constraints=TENANT)
    key_id, key = world.api_key(["report:read"])
    probe = view([auth.KORVAAuthentication], [permission])
    stack = KORVAAPIKeyMiddleware(KORVAAgentMiddleware(probe))
    credentials = {"X-Delegation-Token": delegation, "X-API-Key": key}

    def answer(**headers):
        response = stack(factory.get("/", headers=headers))
        response.render()
        return response

    accepted = answer(**credentials)
    assert accepted.status_code == status, accepted.data
    if status == 200:
        assert (accepted.data["agent"], accepted.data["key"]) == (agent_id, key_id)
    else:
        assert accepted["WWW-Authenticate"] == 'Bearer realm="api"'
    # Without the credentials, or with ones the middleware refused: the view's 401.
    for headers in ({}, {"X-Delegation-Token": "forged", "X-API-Key": "korva_" + "x" * 43}):
        assert answer(**headers).status_code == 401


@pytest.mark.parametrize(
    "permission",
    [
        agent_perms.HasDelegationChain,
        agent_perms.HasAgentScope.with_scope("mail:read"),
        agent_perms.HasAgentType.with_type(AgentType.WORKER),
        agent_perms.HasResourceConstraint.with_constraint("tenant", "t-1"),
    ],
)
def test_a_view_with_agent_authentication_reads_only_the_token_it_took(world, permission):
    """A view with `KORVAAgentAuthentication` behind korva's agent middleware: its agent
    permissions read the token that class took, never the one the middleware accepted. With a
    session first in line, a request carrying both is the session's, and is refused (403)."""
    owner, token = world.user()
    agent_id, delegation = world.agent_token(owner, token, ["mail:read"], constraints=TENANT)
    probe = view([auth.KORVAAuthentication, KORVAAgentAuthentication], [permission])
    stack = KORVAAgentMiddleware(probe)
    session = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}

    def answer(**headers):
        response = stack(factory.get("/", headers=headers))
        response.render()
        return response

    agent = answer(**{"X-Delegation-Token": delegation})
    assert (agent.status_code, agent.data["agent"]) == (200, agent_id)
    both = answer(**session, **{"X-Delegation-Token": delegation})
    assert both.status_code == 403, both.data


@pytest.mark.parametrize(
    ("permission", "required"),
    [
        (perms.HasAPIKeyScope.with_scope("report:read"), {}),
        (perms.HasAnyAPIKeyScope, {"required_scopes": ["report:read"]}),
    ],
)
def test_a_view_with_key_authentication_reads_only_the_key_it_took(world, permission, required):
    """The same for API keys: behind korva's key middleware, a view with
    `KORVAAPIKeyAuthentication` is judged by the key that class took; with a session first in
    line, a request carrying both is the session's, and is refused (403)."""
    set_iam_gateway(world.keyed_gateway)
    _, token = world.user()
    key_id, key = world.api_key(["report:read"])
    probe = view(
        [auth.KORVAAuthentication, auth.KORVAAPIKeyAuthentication], [permission], **required
    )
    stack = KORVAAPIKeyMiddleware(probe)
    session = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}

    def answer(**headers):
        response = stack(factory.get("/", headers=headers))
        response.render()
        return response

    keyed = answer(**{"X-API-Key": key})
    assert (keyed.status_code, keyed.data["key"]) == (200, key_id)
    both = answer(**session, **{"X-API-Key": key})
    assert both.status_code == 403, both.data


def test_the_project_views_take_what_the_middleware_accepted(world):
    set_iam_gateway(world.keyed_gateway)
    owner, token = world.user()
    agent_id, delegation = world.agent_token(owner, token, ["mail:read"])
    _, other_delegation = world.agent_token(owner, token, ["docs:read"])
    key_id, key = world.api_key(["report:read"])
    client = APIClient()
    assert client.get("/api/middleware/key/", HTTP_X_API_KEY=key).json() == {"key": key_id}
    answer = client.get("/api/middleware/agent/", HTTP_X_DELEGATION_TOKEN=delegation)
    assert (answer.status_code, answer.json()) == (200, {"agent": agent_id})
    refused = client.get("/api/middleware/agent/", HTTP_X_DELEGATION_TOKEN=other_delegation)
    assert refused.status_code == 401


@pytest.mark.parametrize(
    ("factory_call", "name"),
    [
        (lambda: agent_perms.HasAgentScope.with_scope("docs:read"), "HasAgentScope_docs:read"),
        (
            lambda: agent_perms.HasAgentType.with_type(AgentType.ORCHESTRATOR),
            "HasAgentType_orchestrator",
        ),
        (
            lambda: agent_perms.HasResourceConstraint.with_constraint("tenant", 1),
            "HasResourceConstraint_tenant",
        ),
        (lambda: perms.HasPermission.with_permission("a:b"), "PermissionWithValue"),
        (lambda: perms.HasRole.with_role("admin"), "RoleWithValue"),
        (lambda: perms.HasStandardRole.with_role(StandardRole.ORG_ADMIN), "StandardRoleWithValue"),
        (lambda: perms.HasAPIKeyScope.with_scope("a:b"), "ScopeWithValue"),
    ],
)
def test_factories(factory_call, name):
    first, second = factory_call(), factory_call()
    assert first is not second and first.__name__ == second.__name__ == name
    if not name.startswith("Has"):
        base = first.__mro__[1].__name__
        method = {"PermissionWithValue": "with_permission", "ScopeWithValue": "with_scope"}.get(
            name, "with_role"
        )
        assert first.__qualname__ == f"{base}.{method}.<locals>.{name}"
        assert first.__module__ == "korva.django.drf.permissions"


def test_factory_on_a_subclass():
    class Mine(perms.HasPermission):
        pass

    built = Mine.with_permission("a:b")
    assert issubclass(built, Mine) and built()._permission == "a:b"


# ------------------------------------------------------------------ user permission classes


@pytest.mark.parametrize(
    ("permission", "attrs", "grants", "roles", "status", "message", "label"),
    [
        (perms.HasPermission, {}, [], [], 200, None, None),
        (
            perms.HasPermission,
            {"required_permission": "doc:read"},
            ["doc:read"],
            [],
            200,
            None,
            None,
        ),
        (
            perms.HasPermission.with_permission("doc:write"),
            {"required_permission": "doc:read"},
            ["doc:read"],
            [],
            403,
            "Permission 'doc:write' required.",
            "doc:write",
        ),
        (
            perms.HasAllPermissions,
            {"required_permissions": ["a:x", "b:x", "c:x"]},
            ["a:x"],
            [],
            403,
            "Permission 'b:x' required.",
            "b:x",
        ),
        (
            perms.HasRole.with_role("admin"),
            {},
            [],
            ["Admin"],
            403,
            "Role 'admin' required.",
            "role:admin",
        ),
        (
            perms.HasAnyRole,
            {"required_roles": ["editor", "admin"]},
            [],
            [],
            403,
            "One of roles ['editor', 'admin'] required.",
            "role:any(editor|admin)",
        ),
        (perms.HasAnyRole, {"required_roles": ["editor", "admin"]}, [], ["admin"], 200, None, None),
        (perms.IsOrgAdmin, {}, [], ["org_admin"], 200, None, None),
        (
            perms.IsOrgAdmin,
            {},
            [],
            ["member"],
            403,
            "Standard role 'org_admin' required.",
            "role:org_admin",
        ),
        (
            perms.IsOrgMember,
            {"respect_role_hierarchy": False},
            [],
            ["org_admin"],
            403,
            "Standard role 'org_member' required.",
            "role:org_member",
        ),
        (
            perms.IsPlatformAdmin,
            {},
            [],
            ["org_admin"],
            403,
            "Standard role 'platform_admin' required.",
            "role:platform_admin",
        ),
    ],
)
@memory_only
def test_user_permission_classes(world, permission, attrs, grants, roles, status, message, label):
    _, token = world.user(permissions=grants, roles=roles)
    probe = view([auth.KORVAAuthentication], [permission], **attrs)
    response = call(probe, Authorization=f"Bearer {token}", **{"X-Organization-ID": world.org})
    assert response.status_code == status
    if message:
        assert str(response.data["detail"]) == message
        (event,) = world.denials()
        assert (event.details["permission"], event.organization_id) == (label, world.org)
    else:
        assert world.denials() == []


@memory_only
def test_permission_falls_back_to_the_gateway(world):
    _, token = world.user()
    check = spy(world.provider, "check_permission", returns=True)
    probe = view([auth.KORVAAuthentication], [perms.HasPermission.with_permission("doc:read")])
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    assert call(probe, **headers).status_code == 200
    assert len(check.calls) == 1


@memory_only
def test_anonymous_requests_are_refused_quietly(world):
    for permission in [perms.HasPermission.with_permission("a"), perms.HasRole.with_role("r")]:
        response = call(view([auth.KORVAAuthentication], [permission]))
        assert response.status_code == 401
    assert world.denials() == []


# ------------------------------------------------------------------ API key scope classes


@pytest.mark.parametrize(
    ("permission", "attrs", "scopes", "status", "message", "label"),
    [
        (perms.HasAPIKeyScope, {}, ["x"], 200, None, None),
        (
            perms.HasAPIKeyScope.with_scope("doc:read"),
            {"required_scope": "none"},
            ["doc:*"],
            200,
            None,
            None,
        ),
        (
            perms.HasAPIKeyScope,
            {"required_scope": "doc:read"},
            ["mail:read"],
            403,
            "API key scope 'doc:read' required.",
            "scope:doc:read",
        ),
        (perms.HasAnyAPIKeyScope, {"required_scopes": ["a:x", "b:x"]}, ["b:x"], 200, None, None),
        (
            perms.HasAnyAPIKeyScope,
            {"required_scopes": ["a:x", "b:x"]},
            ["c:x"],
            403,
            "One of API key scopes ['a:x', 'b:x'] required.",
            "scope:any(a:x|b:x)",
        ),
    ],
)
@memory_only
def test_api_key_scope_classes(world, permission, attrs, scopes, status, message, label):
    key_id, plain = world.api_key(scopes)
    probe = view([auth.KORVAAPIKeyAuthentication], [permission], **attrs)
    response = call(probe, **{"X-API-Key": plain})
    assert response.status_code == status
    if message:
        assert str(response.data["detail"]) == message
        (event,) = world.denials()
        assert (event.user_id, event.details["permission"], event.organization_id) == (
            f"api_key:{key_id}",
            label,
            world.org,
        )


# ------------------------------------------------------------------ wrappers, exports, OAuth2


@pytest.mark.parametrize("wrapper", [auth.KORVAUser, auth.ApiKeyIdentityUser, KORVAAgentUser])
def test_wrappers_made_without_a_constructor(wrapper):
    bare = wrapper.__new__(wrapper)
    with pytest.raises(AttributeError):
        _ = bare.email
    assert copy.copy(bare).__dict__ == {}


@memory_only
def test_wrappers_copy_and_pickle(world):
    user, _ = world.user()
    wrapper = auth.KORVAUser(user)
    assert copy.deepcopy(wrapper).email == user.email
    assert pickle.loads(pickle.dumps(wrapper)).id == user.id


def test_exports():
    import korva.django.drf as package

    namespace: dict = {}
    exec("from korva.django.drf import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(package.__all__)
    assert len(package.__all__) == 19
    assert package.HasPermission is perms.HasPermission
    for name in ["KORVAUser", "ApiKeyIdentityUser", "KORVAOrOAuth2Authentication"]:
        assert not hasattr(package, name)


# ------------------------------------------------------------------ end to end


def test_api_client_end_to_end(world):
    set_iam_gateway(world.keyed_gateway)
    reader, token = world.user(permissions=["doc:read"])
    _, stranger = world.user()
    key_id, report_key = world.api_key(["report:*"])
    client = APIClient()
    client.credentials(HTTP_AUTHORIZATION=f"Bearer {token}", HTTP_X_ORGANIZATION_ID=world.org)
    assert client.get("/api/documents/").json() == {"user": reader.id, "email": reader.email}
    client.credentials(HTTP_AUTHORIZATION=f"Bearer {stranger}", HTTP_X_ORGANIZATION_ID=world.org)
    assert client.get("/api/documents/").status_code == 403
    (event,) = world.denials()
    assert (event.details["permission"], event.organization_id) == ("doc:read", world.org)
    client.credentials(HTTP_X_API_KEY=report_key)
    assert client.get("/api/reports/").json() == {"key": key_id}
    owner, owner_token = world.user()
    agent_id, delegation = world.agent_token(owner, owner_token, ["mail:read"])
    client.credentials(HTTP_X_DELEGATION_TOKEN=delegation)
    assert client.get("/api/inbox/").json() == {"agent": agent_id, "acting_for": owner.id}


def test_user_rate_throttle(world):
    """The stock throttle keys its count on `request.user.pk`: the identity's id for a session
    user, the key's id for an API key, the agent's id for a delegation token; each has a count
    of its own (two a minute here)."""
    set_iam_gateway(world.keyed_gateway)
    first, first_token = world.user()
    second, second_token = world.user()
    key_id, key = world.api_key(["doc:read"])
    agent_id, delegation = world.agent_token(first, first_token, ["doc:read"])

    def answers(**credentials):
        client = APIClient()
        client.credentials(**credentials)
        responses = [client.get("/api/throttled/") for _ in range(3)]
        return [r.status_code for r in responses], responses[0].json()

    def bearer(token):
        return {"HTTP_AUTHORIZATION": f"Bearer {token}", "HTTP_X_ORGANIZATION_ID": world.org}

    assert answers(**bearer(first_token)) == ([200, 200, 429], {"pk": first.id, "id": first.id})
    assert answers(**bearer(second_token)) == ([200, 200, 429], {"pk": second.id, "id": second.id})
    assert answers(HTTP_X_API_KEY=key) == ([200, 200, 429], {"pk": key_id, "id": key_id})
    assert answers(HTTP_X_DELEGATION_TOKEN=delegation) == (
        [200, 200, 429],
        {"pk": agent_id, "id": agent_id},
    )
