"""The authentication, organization, API key, require-authentication and agent middleware,
through Django's test clients and the project's real middleware chain."""

from __future__ import annotations

import gc
import logging
from concurrent.futures import ThreadPoolExecutor

import pytest
from django.test import AsyncClient, Client, override_settings
from support.gateway_fakes import ORG, spy

from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import KeyBindingMode
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync

MW = "korva.django.middleware."
DOCUMENTED_ORDER = [
    MW + "KORVAAuthenticationMiddleware",
    MW + "KORVAOrganizationMiddleware",
    MW + "KORVARequireAuthenticationMiddleware",
]
TASK = TaskContext(id="task-1", purpose="read the inbox")


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com")


@pytest.fixture
def token(provider, alice):
    return run_sync(provider.create_session(alice, ORG)).access_token


def whoami(client: Client, **headers: str) -> dict:
    response = client.get("/whoami/", headers=headers)
    assert response.status_code == 200
    return response.json()


# ------------------------------------------------------------------ authentication


@pytest.mark.parametrize(
    ("headers", "default_org", "user", "org"),
    [
        ({}, None, False, None),
        ({"Authorization": "Bearer {t}", "X-Organization-ID": ORG}, None, True, ORG),
        ({"Authorization": "Bearer {t}"}, ORG, True, ORG),
        ({"Authorization": "Bearer {t}"}, None, False, None),  # no organization resolvable
        ({"Authorization": "Bearer {t}", "X-Organization-ID": "org-2"}, None, False, "org-2"),
        ({"Authorization": "Bearer nope", "X-Organization-ID": ORG}, None, False, ORG),
        ({"Authorization": "Token {t}", "X-Organization-ID": ORG}, None, False, ORG),
    ],
)
def test_authentication(gateway, alice, token, caplog, headers, default_org, user, org):
    headers = {k: v.format(t=token) for k, v in headers.items()}
    with override_settings(KORVA={"DEFAULT_ORGANIZATION_ID": default_org}):
        from korva.django.conf import reload_settings

        reload_settings()
        set_iam_gateway(gateway)
        with caplog.at_level(logging.DEBUG, logger="korva.django"):
            state = whoami(Client(), **headers)
    assert state["user"] == (alice.id if user else None)
    # The organization middleware fills the organization of an unauthenticated request.
    assert state["organization"] == org
    assert caplog.records == []


def test_failures_are_logged_and_let_through(gateway, provider, token, caplog):
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": ORG}
    set_iam_gateway(None)  # type: ignore[arg-type]
    with caplog.at_level(logging.DEBUG, logger="korva.django.middleware"):
        assert whoami(Client(), **headers)["user"] is None
    assert [r.getMessage()[:29] for r in caplog.records] == ["Korva authentication failed: "]
    assert caplog.records[0].levelno == logging.DEBUG

    # A session check that failed judged nothing: an outage, never a signed-out client.
    set_iam_gateway(gateway)
    spy(provider, "validate_session", raises=RuntimeError("db down"))
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = Client().get("/whoami/", headers=headers)
    assert (response.status_code, response.json()["error"]) == (503, "provider_unavailable")
    (record,) = [
        r for r in caplog.records if r.name.startswith("korva") and r.levelno >= logging.ERROR
    ]
    assert (record.name, record.getMessage()) == (
        "korva.core.gateway",
        "Unexpected error during session validation",
    )
    assert record.exc_info is not None


def test_a_proof_bound_session_token_does_not_authenticate(gateway, provider, alice):
    from support.gateway_fakes import JwtSessionProvider

    jwt_provider = JwtSessionProvider()
    user = jwt_provider.add_user(ORG, "bound@example.com")
    from korva.core.gateway import IAMGateway

    set_iam_gateway(IAMGateway.from_fullstack_provider(jwt_provider))
    bound = run_sync(jwt_provider.create_session(user, ORG, dpop_thumbprint="thumb")).access_token
    plain = run_sync(jwt_provider.create_session(user, ORG)).access_token
    headers = {"X-Organization-ID": ORG}
    assert whoami(Client(), Authorization=f"Bearer {plain}", **headers)["user"] == user.id
    assert whoami(Client(), Authorization=f"Bearer {bound}", **headers)["user"] is None


def test_earlier_values_are_reset(gateway):
    from django.test import RequestFactory

    from korva.django.middleware import KORVAAuthenticationMiddleware

    request = RequestFactory().get("/")
    request.korva_user, request.korva_organization_id = "stale", "stale"
    KORVAAuthenticationMiddleware(lambda r: r)(request)
    assert (request.korva_user, request.korva_organization_id) == (None, None)


# ------------------------------------------------------------------ API keys


@pytest.fixture
def make_key(provider, alice):
    def make(**kwargs):
        kwargs.setdefault("organization_id", ORG)
        kwargs.setdefault("scopes", ["doc:read"])
        record, plain = run_sync(provider.create_api_key("k", **kwargs))
        return record, plain

    return make


def test_api_key(gateway, make_key, caplog):
    record, plain = make_key()
    with caplog.at_level(logging.DEBUG, logger="korva.django"):
        state = whoami(Client(), **{"X-API-Key": plain})
        assert whoami(Client(), **{"X-API-Key": "not-a-key"})["api_key"] is None
    assert state["api_key"] == record.id
    assert state["user"] is None
    assert caplog.records == []


@pytest.mark.parametrize("mode", [KeyBindingMode.DPOP, "missing"])
def test_a_dpop_bound_key_needs_a_proof(gateway, provider, make_key, mode):
    if mode == "missing":
        # An identity without the field is a bearer key.
        real = provider.validate_api_key

        async def without_field(key):
            identity = await real(key)
            return type("Identity", (), {"api_key_id": identity.api_key_id})()

        provider.validate_api_key = without_field
        _, plain = make_key()
        assert whoami(Client(), **{"X-API-Key": plain})["api_key"] is not None
        return
    _, plain = make_key(binding_mode=mode, bound_jkt="thumb")
    assert whoami(Client(), **{"X-API-Key": plain})["api_key"] is None


def test_api_key_provider_failures(gateway, provider, make_key, caplog):
    # A key check that failed judged nothing: the outage's 503, never an anonymous request.
    _, plain = make_key()
    spy(provider, "validate_api_key", raises=RuntimeError("db down"))
    with caplog.at_level(logging.DEBUG, logger="korva.django.middleware"):
        response = Client().get("/whoami/", headers={"X-API-Key": plain})
    assert (response.status_code, response.json()["error"]) == (503, "provider_unavailable")
    (record,) = [r for r in caplog.records if r.name == "korva.django.middleware"]
    assert (record.levelno, record.getMessage()) == (
        logging.ERROR,
        "Unexpected error during Korva API key authentication",
    )
    assert record.exc_info is not None


# ------------------------------------------------------------------ require authentication


@pytest.mark.parametrize(
    ("path", "exempt"),
    [("/health/", True), ("/health/live", True), ("/healthz", False), ("/whoami/", False)],
)
def test_require_authentication(gateway, token, path, exempt):
    with override_settings(
        MIDDLEWARE=DOCUMENTED_ORDER, KORVA={"AUTH_EXEMPT_PATHS": ["/health/", "/public/"]}
    ):
        response = Client().get(path)
        authed = Client().get(
            path, headers={"Authorization": f"Bearer {token}", "X-Organization-ID": ORG}
        )
    assert authed.status_code == 200
    if exempt:
        assert response.status_code == 200
        return
    assert response.status_code == 401
    assert response.json() == {
        "error": "authentication_required",
        "message": "Authentication required",
    }
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'


@pytest.mark.parametrize(
    ("exempt", "path", "status"),
    [
        # A prefix is matched as written: the path without its slash is not exempt, so the
        # answer is 401, not Django's redirect to the path with the slash.
        (["/login/", "/admin/"], "/admin", 401),
        (["/login/", "/admin/"], "/admin/", 404),
        (["/health/"], "/health", 401),
        (["/health"], "/health", 301),
        # A prefix without the slash covers every path that begins with it.
        (["/health"], "/healthz", 200),
    ],
)
def test_exempt_prefixes_and_the_trailing_slash(gateway, exempt, path, status):
    middleware = ["django.middleware.common.CommonMiddleware", *DOCUMENTED_ORDER]
    with override_settings(MIDDLEWARE=middleware, KORVA={"AUTH_EXEMPT_PATHS": exempt}):
        response = Client().get(path)
    assert response.status_code == status
    if status == 301:
        assert response["Location"] == path + "/"


def test_an_api_key_alone_is_not_authentication(gateway, make_key):
    _, plain = make_key()
    middleware = [*DOCUMENTED_ORDER, MW + "KORVAAPIKeyMiddleware"]
    with override_settings(MIDDLEWARE=middleware, KORVA={"AUTH_EXEMPT_PATHS": []}):
        assert Client().get("/whoami/", headers={"X-API-Key": plain}).status_code == 401
    with override_settings(MIDDLEWARE=middleware, KORVA={"AUTH_EXEMPT_PATHS": ["/"]}):
        assert Client().get("/whoami/", headers={"X-API-Key": plain}).status_code == 200


# ------------------------------------------------------------------ agents


@pytest.fixture
def delegate(gateway, provider, alice, token):
    def make(status: str = "active") -> tuple[str, str]:
        registration = AgentRegistration(
            name=f"agent-{status}",
            agent_type=AgentType.WORKER,
            owner_user_id=alice.id,
            operator_org_id=ORG,
            allowed_scopes=["mail:read"],
        )
        agent = run_sync(provider.register_agent(registration)).value
        result = run_sync(
            gateway.delegate_to_agent(token, agent.id, TASK, DelegationScope(scopes=["mail:read"]))
        )
        if status == "suspended":
            run_sync(provider.suspend_agent(agent.id))
        elif status == "revoked":
            run_sync(provider.revoke_agent(agent.id))
        elif status == "unknown":
            del provider.agents[agent.id]
        return agent.id, result.value.token

    return make


@pytest.mark.parametrize("status", ["active", "suspended", "revoked", "unknown"])
def test_agents(delegate, status, caplog):
    agent_id, delegation = delegate(status)
    with caplog.at_level(logging.DEBUG, logger="korva.django"):
        state = whoami(Client(), **{"X-Delegation-Token": delegation})
    active = status == "active"
    assert state["agent"] == (agent_id if active else None)
    assert state["delegation"] == (agent_id if active else None)
    assert state["chain"] is active
    assert caplog.records == []


@pytest.mark.parametrize("value", ["", "garbage", "Bearer {t}"])
def test_agent_tokens_refused(delegate, value):
    _, delegation = delegate()
    headers = {"X-Delegation-Token": value.format(t=delegation)} if value else {}
    state = whoami(Client(), **headers)
    assert (state["agent"], state["delegation"], state["chain"]) == (None, None, False)


def test_an_agent_lookup_failure_is_an_outage(delegate, provider, caplog):
    # A look-up that failed says nothing of the agent: the outage's 503, never a refusal.
    _, delegation = delegate()
    spy(provider, "get_agent", raises=RuntimeError("db down"))
    with caplog.at_level(logging.DEBUG, logger="korva.django.agent_middleware"):
        response = Client().get("/whoami/", headers={"X-Delegation-Token": delegation})
    assert (response.status_code, response.json()["error"]) == (503, "provider_unavailable")
    (record,) = [r for r in caplog.records if r.name == "korva.django.agent_middleware"]
    assert (record.levelno, record.getMessage()) == (
        logging.ERROR,
        "Unexpected error during Korva agent authentication",
    )


# ------------------------------------------------------------------ deployments


def test_concurrent_wsgi_threads(gateway, provider):
    users = [provider.add_user(ORG, f"user{i}@example.com") for i in range(12)]
    tokens = [run_sync(provider.create_session(u, ORG)).access_token for u in users]

    def call(i: int) -> str | None:
        headers = {"Authorization": f"Bearer {tokens[i]}", "X-Organization-ID": ORG}
        return whoami(Client(), **headers)["user"]

    with ThreadPoolExecutor(6) as pool:
        assert list(pool.map(call, [*range(12), *range(12)])) == [u.id for u in users] * 2


@pytest.mark.parametrize("path", ["/whoami/", "/awhoami/"])
def test_asgi_documented_order(gateway, alice, token, delegate, path):
    agent_id, delegation = delegate()
    headers = {
        "Authorization": f"Bearer {token}",
        "X-Organization-ID": ORG,
        "X-Delegation-Token": delegation,
    }
    with override_settings(
        MIDDLEWARE=[
            *DOCUMENTED_ORDER,
            MW + "KORVAAPIKeyMiddleware",
            "korva.django.agent_middleware.KORVAAgentMiddleware",
        ]
    ):
        client = AsyncClient()
        response = run_sync(client.get(path, headers=headers))
        refused = run_sync(client.get(path))
    assert response.status_code == 200
    assert (response.json()["user"], response.json()["agent"]) == (alice.id, agent_id)
    assert refused.status_code == 401


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited")
def test_a_sync_instance_inside_a_running_loop_answers_an_outage(gateway, token, caplog):
    import asyncio

    from django.test import RequestFactory

    from korva.django.middleware import KORVAAuthenticationMiddleware

    request = RequestFactory().get(
        "/", headers={"Authorization": f"Bearer {token}", "X-Organization-ID": ORG}
    )
    middleware = KORVAAuthenticationMiddleware(lambda r: "passed")

    async def inside():
        return middleware(request)

    with caplog.at_level(logging.WARNING, logger="korva.django.middleware"):
        response = asyncio.run(inside())
    # The bridge refuses to run there: the token was not judged, so it is no refusal.
    assert response.status_code == 503
    assert request.korva_user is None
    (record,) = caplog.records
    assert record.getMessage() == "Unexpected error during Korva authentication"
    assert str(record.exc_info[1]).startswith("Cannot call run_sync from async context")
    # The refused call, held by the logged traceback, goes here, not in a later test.
    del record
    caplog.clear()
    gc.collect()
