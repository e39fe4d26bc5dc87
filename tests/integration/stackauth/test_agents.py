"""StackAuthAgentProvider: Stack Auth users delegating to agents kept in PostgreSQL."""

from __future__ import annotations

import socket
from collections.abc import AsyncIterator, Callable
from datetime import UTC, datetime, timedelta
from typing import Any

import jwt
import pytest
from support.native import private_database
from support.outages import database_down
from support.stackauth_standin import StackAuthState
from support.standin_http import Reply, StandInServer

from korva.core.delegation_utils import encode_delegation_jwt
from korva.core.exceptions import ConfigurationError
from korva.core.gateway import IAMGateway
from korva.core.types import (
    AgentRegistration,
    AgentType,
    DelegationChain,
    DelegationLink,
    DelegationScope,
    ErrorCode,
    PrincipalType,
    TaskContext,
)
from korva.providers.native.models import OrganizationModel, UserModel
from korva.providers.stackauth import StackAuthConfig
from korva.providers.stackauth.agent_provider import StackAuthAgentProvider

KEY = "k" * 32
GUIDANCE = (
    "Token is not a valid Korva JWT. For StackAuth user tokens, use "
    "create_delegation_token_from_stackauth() or validate via StackAuth API before delegation."
)
TASK = TaskContext(id="task-1", purpose="summarise the quarterly report")
SCOPE_ALL = DelegationScope(scopes=["*"])


def _closed_port_url() -> str:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"postgresql+asyncpg://postgres@127.0.0.1:{port}/nowhere"


def _agent_config(config: StackAuthConfig, **changes: Any) -> StackAuthConfig:
    return config.model_copy(
        update={"database_url": _closed_port_url(), "secret_key": KEY, **changes}
    )


@pytest.fixture
async def offline(
    config: StackAuthConfig, sleeps: list[float]
) -> AsyncIterator[StackAuthAgentProvider]:
    """An agent provider whose database is never reached (token checks come first)."""
    p = StackAuthAgentProvider(_agent_config(config))
    try:
        yield p
    finally:
        await p.close()


@pytest.fixture
async def agents(
    pg_url: str, config: StackAuthConfig, stack_state: StackAuthState, sleeps: list[float]
) -> AsyncIterator[StackAuthAgentProvider]:
    """Migrated agent store in a private database, with the Stack Auth user "sa-owner" (token
    "tok-owner") whose user and organization rows the deployment has stored."""
    stack_state.add_user(
        {"id": "sa-owner", "primary_email": "owner@example.com", "selected_team_id": "team-1"},
        token="tok-owner",
    )
    stack_state.add_user({"id": "sa-only"}, token="tok-only")
    with private_database(pg_url) as url:
        p = StackAuthAgentProvider(
            config.model_copy(
                update={"database_url": url, "secret_key": KEY, "auto_create_tables": True}
            )
        )
        try:
            await p.initialize()
            async with p._session_factory() as session:
                session.add(OrganizationModel(id="team-1", name="Team One", slug="team-1"))
                await session.flush()
                session.add(
                    UserModel(
                        id="sa-owner",
                        username="owner",
                        email="owner@example.com",
                        organization_id="team-1",
                    )
                )
                await session.commit()
            yield p
        finally:
            await p.close()


# -- construction -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("changes", "starts"),
    [
        ({"database_url": ""}, "StackAuthAgentProvider requires config.database_url"),
        (
            {"database_url": None, "project_id": ""},
            "StackAuthAgentProvider requires config.database_url",
        ),
        ({"secret_key": None}, "StackAuthAgentProvider requires config.secret_key"),
        (
            {"secret_key": "k" * 31},
            "StackAuthAgentProvider secret_key must be at least 32 characters",
        ),
        ({"project_id": ""}, "Stack Auth project_id is required"),
    ],
)
def test_construction_checks(config: StackAuthConfig, changes: dict[str, Any], starts: str) -> None:
    with pytest.raises(ConfigurationError) as info:
        StackAuthAgentProvider(_agent_config(config, **changes))
    assert info.value.message.startswith(starts)


def test_derived_store_settings(config: StackAuthConfig, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENV", "production")
    bare = StackAuthAgentProvider._build_db_config(
        StackAuthConfig(project_id="p", publishable_client_key="k")
    )
    assert (bare.database_url, bare.secret_key) == ("", "")
    cfg = _agent_config(config, auto_create_tables=True, db_schema="other")
    provider = StackAuthAgentProvider(cfg)
    db = provider.db_config
    assert provider.config is cfg and provider.provider_id == "stackauth-proj-1"
    assert (db.database_url, db.secret_key, db.auto_create_tables) == (cfg.database_url, KEY, True)
    switches = (
        "enable_auth_hosting",
        "enable_api_key_provider",
        "enable_third_party_provider",
        "enable_partner_registry",
        "enable_audit_log",
        "auto_create_default_org",
        "auto_seed_standard_roles",
    )
    assert [getattr(db, name) for name in switches] == [False] * 7
    assert provider.engine is provider._db.engine


async def test_initialize_without_auto_create_contacts_nothing(
    offline: StackAuthAgentProvider, stack: StandInServer
) -> None:
    await offline.initialize()  # the database URL points at a closed port
    assert stack.log == []


# -- delegation ---------------------------------------------------------------------------------


async def test_register_and_delegate_from_a_stackauth_token(
    agents: StackAuthAgentProvider, stack: StandInServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    registered = await agents.register_agent(
        AgentRegistration(
            name="Report Bot",
            agent_type=AgentType.WORKER,
            owner_user_id="sa-owner",
            operator_org_id="team-1",
            allowed_scopes=["reports:read", "reports:write"],
        )
    )
    assert registered.is_ok, registered.error
    agent_id = registered.value.id

    principals: list[str] = []
    inherited = agents.create_delegation_token

    async def spy(**kwargs: Any) -> Any:
        principals.append(kwargs["principal_token"])
        assert kwargs["agent"] is None and "principal_scope" not in kwargs
        return await inherited(**kwargs)

    monkeypatch.setattr(agents, "create_delegation_token", spy)
    before = int(datetime.now(UTC).timestamp())
    result = await agents.create_delegation_token_from_stackauth(
        "tok-owner",
        agent_id,
        TASK,
        DelegationScope(scopes=["reports:read"], expires_in_seconds=3600),
        KEY,
    )
    assert result.is_ok, result.error
    token = result.value
    assert [(link.principal_id, link.principal_type) for link in token.chain.links] == [
        ("sa-owner", PrincipalType.USER),
        (agent_id, PrincipalType.AGENT),
    ]
    # Capped by the minted principal token's 60 seconds, not the requested hour.
    assert token.expires_at <= datetime.fromtimestamp(before + 61, UTC)

    claims = jwt.decode(principals[0], KEY, algorithms=["HS256"])
    assert list(claims) == ["sub", "iss", "iat", "exp"]
    assert claims["sub"] == "sa-owner" and claims["iss"] == "korva"
    assert claims["exp"] == claims["iat"] + 60

    validated = await agents.validate_delegation_token(token.token, KEY)
    assert validated.is_ok and validated.value.agent_id == agent_id

    short = await agents.create_delegation_token_from_stackauth(
        "tok-owner",
        agent_id,
        TASK,
        DelegationScope(scopes=["reports:read"], expires_in_seconds=30),
        KEY,
    )
    assert short.is_ok
    assert short.value.expires_at - short.value.issued_at <= timedelta(seconds=31)


async def test_owner_known_only_to_stackauth_is_a_validation_error(
    agents: StackAuthAgentProvider,
) -> None:
    result = await agents.register_agent(
        AgentRegistration(
            name="Orphan",
            agent_type=AgentType.TOOL,
            owner_user_id="sa-only",
            operator_org_id="team-1",
        )
    )
    assert result.error.code == ErrorCode.VALIDATION_ERROR


async def test_gateway_wires_the_provider_for_agents(agents: StackAuthAgentProvider) -> None:
    gateway = IAMGateway.from_fullstack_provider(agents)
    assert gateway.agent_provider is agents
    registered = await gateway.register_agent(
        AgentRegistration(
            name="Gateway Bot",
            agent_type=AgentType.WORKER,
            owner_user_id="sa-owner",
            operator_org_id="team-1",
        )
    )
    assert registered.is_ok, registered.error


def _product_jwt(key: str, exp_delta: int) -> str:
    now = int(datetime.now(UTC).timestamp())
    return jwt.encode(
        {"sub": "u", "iss": "korva", "iat": now, "exp": now + exp_delta}, key, algorithm="HS256"
    )


@pytest.mark.parametrize(
    ("principal", "code", "message"),
    [
        (lambda: "opaque-stackauth-access-token", ErrorCode.DELEGATION_TOKEN_INVALID, GUIDANCE),
        (
            lambda: _product_jwt("another-key-another-key-another-key", 60),
            ErrorCode.DELEGATION_TOKEN_INVALID,
            GUIDANCE,
        ),
        (
            lambda: _product_jwt(KEY, -120),
            ErrorCode.DELEGATION_TOKEN_EXPIRED,
            "Principal token expired.",
        ),
    ],
)
async def test_foreign_principal_tokens(
    principal: Callable[[], str],
    code: ErrorCode,
    message: str,
    offline: StackAuthAgentProvider,
    stack: StandInServer,
) -> None:
    result = await offline.create_delegation_token(
        principal(), "agent:x:y", TASK, DelegationScope(scopes=["a"]), KEY
    )
    assert (result.error.code, result.error.message) == (code, message)
    assert stack.log == []


async def test_a_token_naming_a_keycloak_session_is_refused_before_the_store(
    offline: StackAuthAgentProvider, stack: StandInServer
) -> None:
    # Minted by a Keycloak service sharing the secret: whether that Keycloak session lasts is
    # nothing the store can tell. The database is out of reach, so any read would be an outage.
    now = datetime.now(UTC)
    root = DelegationLink(
        principal_id="u", principal_type=PrincipalType.USER, delegated_at=now, scope=SCOPE_ALL
    )
    token = encode_delegation_jwt(
        DelegationChain(links=[root], task_id=""),
        SCOPE_ALL,
        TASK.id,
        TASK.purpose,
        "standard",
        "agent:x:y",
        KEY,
        now + timedelta(minutes=5),
        keycloak_session_id="kc-session-1",
    )
    unchecked = "minted from a Keycloak session, which this provider cannot check."
    checked = await offline.validate_delegation_token(token, KEY)
    onward = await offline.create_delegation_token(
        token, "agent:x:z", TASK, DelegationScope(scopes=["a"]), KEY
    )
    assert [(r.error.code, r.error.message) for r in (checked, onward)] == [
        (ErrorCode.DELEGATION_TOKEN_INVALID, f"Invalid delegation token: it was {unchecked}"),
        (ErrorCode.DELEGATION_TOKEN_INVALID, f"Principal token was {unchecked}"),
    ]
    assert stack.log == []


def test_own_principal_tokens_pass_unchanged(offline: StackAuthAgentProvider) -> None:
    decoded = offline._decode_principal_token(
        _product_jwt(KEY, 60), KEY, DelegationScope(scopes=["docs:read"])
    )
    assert decoded.is_ok and decoded.value["scope"].scopes == ["docs:read"]


INVALID = ErrorCode.DELEGATION_TOKEN_INVALID
UNCHECKED = (
    ErrorCode.PROVIDER_UNAVAILABLE,
    "Failed to check the StackAuth token: Stack Auth could not be asked.",
)
UNREADABLE = (
    ErrorCode.PROVIDER_UNAVAILABLE,
    "Failed to check the StackAuth token: Stack Auth answered a user that could not be read.",
)


@pytest.mark.parametrize(
    ("replies", "answer"),
    [
        ([Reply(401)], (INVALID, "StackAuth token is invalid or expired.")),
        ([Reply(403)], (INVALID, "StackAuth token is invalid or expired.")),
        # A user Stack Auth answered without its id, or with fields of other types: Stack
        # Auth's fault, not the token's.
        ([Reply(200, {})], UNREADABLE),
        ([Reply(200, {"id": ""})], UNREADABLE),
        ([Reply(200, {"id": ["u1"]})], UNREADABLE),
        ([Reply(200, {"id": "u1", "selected_team": "t1"})], UNREADABLE),
        # Stack Auth could not judge the token: no refusal the caller would drop it for.
        ([Reply(500)], UNCHECKED),
        ([Reply(429)], UNCHECKED),
        ([Reply(503)] * 4, UNCHECKED),
        ([Reply(drop=True)] * 4, UNCHECKED),
        ([Reply(200, "<html>proxy</html>")], UNCHECKED),
    ],
)
async def test_stackauth_token_refusals(
    replies: list[Reply],
    answer: tuple[ErrorCode, str],
    offline: StackAuthAgentProvider,
    stack: StandInServer,
) -> None:
    stack.script("GET", "/api/v1/users/me", *replies)
    result = await offline.create_delegation_token_from_stackauth(
        "tok", "agent:x:y", TASK, DelegationScope(scopes=["a"]), KEY
    )
    assert (result.error.code, result.error.message) == answer
    assert len(stack.log) == len(replies)


# -- health and close ---------------------------------------------------------------------------


async def test_health_is_false_while_the_agent_store_is_down(
    agents: StackAuthAgentProvider, stack: StandInServer, pg_url: str
) -> None:
    assert await agents.health_check() is True
    with database_down(pg_url, agents.db_config.database_url):
        assert await agents.health_check() is False
    assert await agents.health_check() is True
    # Stack Auth answered each time: only the database failed.
    assert [r.path for r in stack.log] == ["/api/v1"] * 3


async def test_health_and_close(
    agents: StackAuthAgentProvider, stack: StandInServer, monkeypatch: pytest.MonkeyPatch
) -> None:
    assert await agents.health_check() is True
    probes: list[bool] = []
    db_check = agents._db.health_check

    async def probe() -> bool:
        probes.append(await db_check())
        return probes[-1]

    monkeypatch.setattr(agents._db, "health_check", probe)
    stack.script("GET", "/api/v1", Reply(503))
    assert await agents.health_check() is False
    assert probes == [True]  # the database was still probed

    order: list[str] = []
    http_close, db_close = agents._client.close, agents._db.close

    async def closing_http() -> None:
        order.append("http")
        await http_close()

    async def closing_db() -> None:
        order.append("db")
        await db_close()

    monkeypatch.setattr(agents._client, "close", closing_http)
    monkeypatch.setattr(agents._db, "close", closing_db)
    await agents.close()
    assert order == ["http", "db"]
