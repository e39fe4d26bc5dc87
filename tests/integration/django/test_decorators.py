"""The function-view gates, plain and coroutine views, against the request attributes the
middleware leaves."""

from __future__ import annotations

import asyncio
import gc
import json

import pytest
from django.http import JsonResponse
from django.test import AsyncRequestFactory, RequestFactory
from support.gateway_fakes import ORG, spy

from korva.core.exceptions import ProviderUnavailableError
from korva.core.roles.standard import StandardRole
from korva.core.scope_utils import is_permitted
from korva.core.types.agent import AgentType
from korva.core.types.user import User
from korva.django import agent_decorators as agents
from korva.django import decorators as gates
from korva.django.conf import set_iam_gateway
from korva.django.decorators import _forbidden_response

UNAUTHORIZED = {"error": "authentication_required", "message": "Authentication required"}


def person(**fields) -> User:
    return User(id="user-1", organization_id="org-own", **fields)


class Key:
    """An API key identity as the middleware leaves it."""

    def __init__(self, scopes, user_id=None):
        self.scopes, self.user_id = scopes, user_id
        self.api_key_id, self.organization_id = "key-1", "org-key"

    def has_scope(self, scope):
        return is_permitted(self.scopes, scope)


def call(decorator, is_async, **attributes):
    """Guard a view with `decorator`, call it with a request carrying `attributes`."""
    factory = AsyncRequestFactory() if is_async else RequestFactory()
    request = factory.get("/")
    for name, value in attributes.items():
        setattr(request, name, value)

    if is_async:

        async def view(request, *args, **kwargs):
            """The view."""
            return JsonResponse({"args": list(args), "kwargs": kwargs})

        guarded = decorator(view)
        assert asyncio.iscoroutinefunction(guarded)
        response = asyncio.run(guarded(request, 7, slug="s"))
    else:

        def view(request, *args, **kwargs):
            """The view."""
            return JsonResponse({"args": list(args), "kwargs": kwargs})

        guarded = decorator(view)
        assert not asyncio.iscoroutinefunction(guarded)
        response = guarded(request, 7, slug="s")
    assert (guarded.__name__, guarded.__doc__) == ("view", "The view.")
    return response.status_code, json.loads(response.content), response


def passed(body):
    return body == {"args": [7], "kwargs": {"slug": "s"}}


both = pytest.mark.parametrize("is_async", [False, True], ids=["plain", "async"])


@both
@pytest.mark.parametrize(
    "decorator",
    [
        gates.korva_login_required,
        gates.require_permission("doc:read"),
        gates.require_all_permissions("doc:read"),
        gates.require_role("admin"),
        gates.require_any_role("admin"),
        gates.require_org_admin(),
        gates.require_api_key_scope("doc:read"),
    ],
)
def test_unauthenticated(gateway, audit, decorator, is_async):
    status, body, response = call(decorator, is_async, korva_user=None)
    assert (status, body) == (401, UNAUTHORIZED)
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'
    assert audit.events == []


@both
@pytest.mark.parametrize(
    ("decorator", "user", "message", "label"),
    [
        (gates.korva_login_required, person(), None, None),
        (gates.require_permission("doc:read"), person(permissions=["doc:read"]), None, None),
        (
            gates.require_permission("doc:read"),
            person(),
            "Permission 'doc:read' required",
            "doc:read",
        ),
        (gates.require_all_permissions(), person(), None, None),
        (
            gates.require_all_permissions("a:x", "b:x", "c:x"),
            person(permissions=["a:x"]),
            "Permission 'b:x' required",
            "b:x",
        ),
        (gates.require_all_permissions(""), person(), "Permission '' required", ""),
        (gates.require_role("admin"), person(roles=["admin"]), None, None),
        (
            gates.require_role("admin"),
            person(roles=["Admin"]),
            "Role 'admin' required",
            "role:admin",
        ),
        (gates.require_any_role("admin", "mod"), person(roles=["mod"]), None, None),
        (
            gates.require_any_role("admin", "mod"),
            person(),
            "One of roles ('admin', 'mod') required",
            "role:any(admin|mod)",
        ),
        (
            gates.require_any_role("admin"),
            person(),
            "One of roles ('admin',) required",
            "role:any(admin)",
        ),
        (gates.require_any_role(), person(roles=["x"]), "One of roles () required", "role:any()"),
        (gates.require_org_admin(), person(roles=["platform_admin"]), None, None),
        (
            gates.require_org_admin(),
            person(roles=["member"]),
            "Standard role 'org_admin' required",
            "role:org_admin",
        ),
        (gates.require_org_member(), person(roles=["org_admin"]), None, None),
        (
            gates.require_standard_role(StandardRole.ORG_MEMBER, respect_hierarchy=False),
            person(roles=["org_admin"]),
            "Standard role 'org_member' required",
            "role:org_member",
        ),
        (
            gates.require_platform_admin(),
            person(roles=["org_admin"]),
            "Standard role 'platform_admin' required",
            "role:platform_admin",
        ),
    ],
)
def test_user_gates(gateway, audit, decorator, user, message, label, is_async):
    status, body, _ = call(decorator, is_async, korva_user=user, korva_organization_id=None)
    if message is None:
        assert status == 200 and passed(body)
        assert audit.events == []
        return
    assert (status, body) == (403, {"error": "permission_denied", "message": message})
    event = audit.only()
    # The request's organization (none here), never the user's own.
    assert (event.user_id, event.details["permission"], event.organization_id) == (
        "user-1",
        label,
        None,
    )


@both
@pytest.mark.parametrize(
    ("answer", "status"),
    # A check that failed judged nothing: the outage's 503, no refusal.
    [(True, 200), ("yes", 200), (False, 403), ("raise", 503), ("error", 403)],
)
def test_permission_falls_back_to_the_gateway(
    gateway, provider, audit, answer, status, is_async, caplog
):
    from korva.core.types.result import ErrorCode, Result

    if answer == "raise":
        check = spy(provider, "check_permission", raises=ValueError("down"))
    elif answer == "error":
        check = spy(provider, "check_permission", returns=None)
        gateway._user_store = None  # the gateway answers NO_USER_STORE
        assert ErrorCode.NO_USER_STORE and Result
    else:
        check = spy(provider, "check_permission", returns=answer)
    got, _, _ = call(
        gates.require_permission("doc:read"),
        is_async,
        korva_user=person(),
        korva_organization_id=ORG,
    )
    assert got == status
    if answer != "error":
        assert check.calls == [(("user-1", "doc:read", ORG, None), {})]
    if status == 403:
        assert audit.only().organization_id == ORG
    else:
        assert audit.events == []
    logged = [r.getMessage() for r in caplog.records if r.name.startswith("korva.django")]
    assert logged == (["Unexpected error during Korva permission check"] if status == 503 else [])


@both
@pytest.mark.parametrize("org", [None, ""])
def test_no_gateway_call_without_an_organization(gateway, provider, org, is_async):
    check = spy(provider, "check_permission", returns=True)
    status, _, _ = call(
        gates.require_permission("doc:read"),
        is_async,
        korva_user=person(),
        korva_organization_id=org,
    )
    assert status == 403 and check.calls == []


@both
def test_own_permission_needs_no_gateway(is_async):
    set_iam_gateway(None)  # type: ignore[arg-type]
    user = person(permissions=["doc:read"])
    assert call(gates.require_permission("doc:read"), is_async, korva_user=user)[0] == 200


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_the_sync_check_inside_a_loop_is_no_refusal(gateway, provider, monkeypatch):
    # The bridge refuses to run there: the permission was not judged.
    spy(provider, "check_permission", returns=True)
    monkeypatch.setattr(gates.logger, "disabled", True)  # no record to hold the refused call

    async def inside() -> bool:
        return bool(gates._check_permission_sync(person(), "doc:read", ORG))

    with pytest.raises(ProviderUnavailableError) as got:
        asyncio.run(inside())
    # The refused call, held by the error's traceback, goes here, not in a later test.
    del got
    gc.collect()


def test_forbidden_response_audits_only_with_actor_and_label(gateway, audit):
    assert _forbidden_response().status_code == 403
    _forbidden_response(user_id="u")
    _forbidden_response(permission="p")
    assert audit.events == []
    _forbidden_response("no", user_id="u", permission="", organization_id="o")
    assert (audit.only().user_id, audit.only().organization_id) == ("u", "o")


@both
@pytest.mark.parametrize(
    ("key", "status", "actor"),
    [
        (Key(["doc:*"]), 200, None),
        (Key(["*"]), 200, None),
        (Key(["doc:write"]), 403, "api_key:key-1"),
        (Key(["doc:write"], user_id="user-9"), 403, "user-9"),
    ],
)
def test_api_key_scope(gateway, audit, key, status, actor, is_async):
    got, body, _ = call(
        gates.require_api_key_scope("doc:read"),
        is_async,
        korva_api_key_identity=key,
        korva_organization_id="org-request",
    )
    assert got == status
    if status == 403:
        assert body["message"] == "API key scope 'doc:read' required"
        event = audit.only()
        assert (event.user_id, event.details["permission"], event.organization_id) == (
            actor,
            "scope:doc:read",
            "org-key",
        )


# ------------------------------------------------------------------ agents


class Chain:
    def __init__(self, scopes):
        self.scopes = set(scopes)

    def effective_scopes(self):
        return set(self.scopes)


class Scope:
    def __init__(self, constraints):
        self.resource_constraints = constraints


class Token:
    def __init__(self, scopes=(), constraints=None):
        self.chain = Chain(scopes)
        self.scope = Scope(constraints or {})


class Agent:
    def __init__(self, agent_type):
        self.agent_type = agent_type


NO_TOKEN = {"error": "delegation_token_required", "message": "Delegation token required"}
UNKNOWN_TYPE = {
    "error": "agent_type_unknown",
    "message": "Agent type unknown: the agent is not in the registry",
}


@both
@pytest.mark.parametrize(
    "decorator",
    [
        agents.require_agent_scope("mail:read"),
        agents.require_delegation_chain,
        agents.require_agent_type(AgentType.WORKER),
        agents.require_resource_constraint("folder", "inbox"),
    ],
)
def test_agent_gates_without_delegation(decorator, is_async):
    status, body, response = call(decorator, is_async)
    assert (status, body) == (401, NO_TOKEN)
    assert response["WWW-Authenticate"] == "X-Delegation-Token"


@both
def test_an_agent_outside_the_registry_has_no_type_to_check(is_async):
    """A valid token without a registry agent (one of the caller's own catalogue) is refused by
    the agent-type gate, which says why."""
    gate = agents.require_agent_type(AgentType.WORKER)
    status, body, response = call(gate, is_async, korva_delegation_token=Token(["*"]))
    assert (status, body) == (401, UNKNOWN_TYPE)
    assert response["WWW-Authenticate"] == "X-Delegation-Token"


@both
@pytest.mark.parametrize(
    ("decorator", "attributes", "message"),
    [
        (
            agents.require_agent_scope("mail:read"),
            {"korva_delegation_token": Token(["mail:*"])},
            None,
        ),
        (agents.require_agent_scope("mail:read"), {"korva_delegation_token": Token(["*"])}, None),
        (
            agents.require_agent_scope("mail:send"),
            {"korva_delegation_token": Token(["mail:read", "cal:read"])},
            "Agent scope 'mail:send' required. Effective: ['cal:read', 'mail:read']",
        ),
        (
            agents.require_agent_scope("mail:send"),
            {"korva_delegation_token": Token()},
            "Agent scope 'mail:send' required. Effective: []",
        ),
        (agents.require_delegation_chain, {"korva_delegation_chain": Chain([])}, None),
        (agents.require_agent_type("worker"), {"korva_agent": Agent(AgentType.WORKER)}, None),
        (
            agents.require_agent_type(AgentType.ORCHESTRATOR),
            {"korva_agent": Agent(AgentType.WORKER)},
            "Agent type 'orchestrator' required, got 'worker'",
        ),
        (
            agents.require_agent_type("orchestrator"),
            {"korva_agent": Agent(AgentType.WORKER)},
            "Agent type 'orchestrator' required, got 'worker'",
        ),
        (
            agents.require_resource_constraint("folder", "inbox"),
            {"korva_delegation_token": Token(constraints={"folder": "inbox"})},
            None,
        ),
        (
            agents.require_resource_constraint("folder", "inbox"),
            {"korva_delegation_token": Token()},
            "Resource constraint 'folder' required but not present.",
        ),
        (
            agents.require_resource_constraint("limit", 5),
            {"korva_delegation_token": Token(constraints={"limit": "5"})},
            "Resource constraint 'limit' mismatch: expected '5', got '5'.",
        ),
    ],
)
def test_agent_gates(decorator, attributes, message, is_async):
    status, body, _ = call(decorator, is_async, **attributes)
    if message is None:
        assert status == 200 and passed(body)
    else:
        assert (status, body) == (403, {"error": "agent_permission_denied", "message": message})


def test_an_unknown_agent_type_is_refused_when_applied():
    with pytest.raises(ValueError):
        agents.require_agent_type("robot")
