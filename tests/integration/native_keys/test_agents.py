"""The agent registry, its status lifecycle and delegation tokens."""

from __future__ import annotations

import asyncio
import base64
import json
import uuid
from datetime import UTC, datetime, timedelta

import pytest
from korva._engine import jwt_encode
from sqlalchemy import text
from support.native_keys import execute, insert_org, insert_user, row
from support.shifted_clock import unstamped
from support.waiting import HANG_SECONDS, until

from korva.core.delegation_utils import encode_delegation_jwt, mint_principal_jwt
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from korva.core.types.delegation import DelegationChain, DelegationScope, TaskContext
from korva.core.types.result import ErrorCode, Result
from korva.providers.native.mixins.agent import NativeAgentMixin, PostgreSQLAgentMixin

SECRET = "delegation-test-secret-0123456789abcdef"
TASK = TaskContext(id="t1", purpose="report", data_sensitivity="high")


def _registration(org: str, user: str, name: str = "Research Bot", **extra) -> AgentRegistration:
    return AgentRegistration(
        name=name, agent_type=AgentType.WORKER, owner_user_id=user, operator_org_id=org, **extra
    )


@pytest.mark.parametrize(
    ("name", "slug"),
    [
        ("Research Bot", "research-bot"),
        ("  Data_Agent 2.0! ", "data_agent-20"),
        ("! agent", "-agent"),
        ("...", ""),
        ("Écrit à Zürich", "écrit-à-zürich"),
    ],
)
def test_slugify(name: str, slug: str) -> None:
    assert NativeAgentMixin._slugify(name) == slug


async def test_registration(provider, engine, org, user) -> None:
    result = await provider.register_agent(
        _registration(org, user, allowed_scopes=["a:read"], metadata={"k": "ü"}, model="m")
    )
    agent = result.value
    assert agent.id == f"agent:{org}:research-bot" and agent.status is AgentStatus.ACTIVE
    assert agent.allowed_scopes == ["a:read"] and agent.metadata == {"k": "ü"}
    assert agent.created_at is not None and agent.created_at.tzinfo is UTC
    stored = await row(engine, "agents", agent.id)
    assert stored["metadata_json"] == '{"k": "\\u00fc"}'

    duplicate = await provider.register_agent(_registration(org, user))
    assert duplicate.error.code is ErrorCode.AGENT_ALREADY_EXISTS
    assert duplicate.error.message == f"Agent 'Research Bot' already exists in org '{org}'."
    # Same slug, other name: the primary key decides.
    clash = await provider.register_agent(_registration(org, user, name="research bot"))
    assert clash.error.code is ErrorCode.AGENT_ALREADY_EXISTS
    assert clash.error.message == "Agent 'research bot' conflicts with existing record."
    assert await provider.get_agent(f"agent:{org}:research-bot") == agent

    long_name = "x" * 70
    long = (await provider.register_agent(_registration(org, user, name=long_name))).value
    assert long.id == f"agent:{org}:{'x' * 60}" and long.name == long_name
    assert long.allowed_scopes == [] and long.metadata == {}
    # A name that leaves no slug gets no id (it would be "agent:<org>:" for every such name).
    for name in ("?!", "...", "  "):
        empty = await provider.register_agent(_registration(org, user, name=name))
        assert (empty.error.code, empty.error.details) == (
            ErrorCode.VALIDATION_ERROR,
            {"field": "name"},
        )
        assert empty.error.message.startswith("Cannot generate a valid agent id from the agent")
    assert await provider.get_agent(f"agent:{org}:") is None


async def test_registration_with_missing_references(provider, org, user) -> None:
    for registration in (_registration("no-org", user), _registration(org, "no-user")):
        result = await provider.register_agent(registration)
        assert result.error.code is ErrorCode.VALIDATION_ERROR
        assert result.error.message == (
            f"Cannot register agent 'Research Bot': owner_user_id '{registration.owner_user_id}' "
            f"or operator_org_id '{registration.operator_org_id}' does not reference an existing "
            "record."
        )
    assert await provider.list_agents(organization_id="no-org") == []


async def test_lookup_and_listing(provider, engine, org, user) -> None:
    other = await insert_org(engine)
    first = (await provider.register_agent(_registration(org, user, name="one"))).value
    second = (await provider.register_agent(_registration(other, user, name="one"))).value
    tool = (
        await provider.register_agent(
            AgentRegistration(
                name="tool",
                agent_type=AgentType.TOOL,
                owner_user_id=user,
                operator_org_id=org,
            )
        )
    ).value
    assert first.id != second.id
    assert await provider.get_agent(first.id, other) is None
    assert await provider.get_agent(first.id, "") is None
    await provider.suspend_agent(tool.id)
    await provider.revoke_agent(second.id)
    assert (await provider.get_agent(second.id)).status is AgentStatus.REVOKED

    assert [a.id for a in await provider.list_agents(organization_id=org)] == [first.id, tool.id]
    assert [a.id for a in await provider.list_agents(owner_user_id=user)] == [first.id, tool.id]
    listed = await provider.list_agents(owner_user_id=user, include_revoked=True)
    assert [a.id for a in listed] == [first.id, second.id, tool.id]
    assert [a.id for a in await provider.list_agents(org, agent_type=AgentType.TOOL)] == [tool.id]

    await execute(engine, "UPDATE agents SET status = 'lost' WHERE id = :i", i=tool.id)
    with pytest.raises(ValueError):
        await provider.list_agents(organization_id=org)
    await execute(engine, "UPDATE agents SET status = 'revoked' WHERE id = :i", i=tool.id)


async def test_status_lifecycle(provider, engine, org, user, monkeypatch) -> None:
    from korva.providers.native.mixins import agent as agent_module

    moments = iter(datetime(2030, 1, 1, 0, 0, s) for s in range(60))
    monkeypatch.setattr(agent_module, "_utcnow_naive", lambda: next(moments))
    agent = (await provider.register_agent(_registration(org, user))).value
    other = await insert_org(engine)

    assert (await provider.reactivate_agent(agent.id)).is_ok  # active: nothing written
    assert (await row(engine, "agents", agent.id))["updated_at"] is None
    assert (await provider.suspend_agent(agent.id, other)).error.code is ErrorCode.AGENT_NOT_FOUND
    missing = await provider.revoke_agent("agent:none")
    assert missing.error.message == "Agent 'agent:none' not found."

    assert (await provider.suspend_agent(agent.id)).is_ok
    assert (await provider.suspend_agent(agent.id)).is_ok
    stored = await row(engine, "agents", agent.id)
    assert stored["status"] == "suspended" and stored["updated_at"] == datetime(2030, 1, 1, 0, 0, 1)
    assert (await provider.reactivate_agent(agent.id, org)).is_ok
    assert (await row(engine, "agents", agent.id))["revoked_at"] is None

    assert (await provider.revoke_agent(agent.id)).is_ok
    revoked = await row(engine, "agents", agent.id)
    assert revoked["revoked_at"] == revoked["updated_at"] and revoked["status"] == "revoked"
    for operation, verb in (
        (provider.suspend_agent, "suspended"),
        (provider.reactivate_agent, "reactivated"),
    ):  # noqa: E501
        refused = await operation(agent.id)
        assert refused.error.code is ErrorCode.AGENT_REVOKED
        assert refused.error.message == f"Agent '{agent.id}' is revoked and cannot be {verb}."
    assert (await row(engine, "agents", agent.id)) == revoked
    assert (await provider.revoke_agent(agent.id)).is_ok
    again = await row(engine, "agents", agent.id)
    # The first revocation's time stands.
    assert again["revoked_at"] == revoked["revoked_at"] and again["status"] == "revoked"


async def test_revocation_is_final_against_a_concurrent_suspension(provider, engine, org, user):
    # The suspension has read the agent when a revocation comes: the revocation waits for the
    # suspension's write and then revokes, as when the two calls come one after the other.
    agent = (await provider.register_agent(_registration(org, user))).value
    revocation: asyncio.Task[Result[None]] | None = None

    async def revocation_waits() -> bool:
        async with engine.connect() as conn:
            waiting = await conn.execute(
                text(
                    "SELECT count(*) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND wait_event_type = 'Lock'"
                )
            )
            return waiting.scalar() > 0

    class RacingSession:
        """Starts a revocation between the suspension's read and its write."""

        def __init__(self, inner) -> None:
            self._inner = inner

        async def execute(self, statement, *args, **kwargs):
            nonlocal revocation
            if statement.is_dml and revocation is None:
                provider._session_factory = factory  # the revocation itself runs plainly
                revocation = asyncio.create_task(provider.revoke_agent(agent.id))

                async def through_or_waiting() -> bool:
                    return revocation.done() or await revocation_waits()

                await until(through_or_waiting, "the revocation through or waiting")
            return await self._inner.execute(statement, *args, **kwargs)

        def __getattr__(self, name):
            return getattr(self._inner, name)

    factory = provider._session_factory

    class Wrapped:
        def __init__(self) -> None:
            self._cm = factory()

        async def __aenter__(self):
            return RacingSession(await self._cm.__aenter__())

        async def __aexit__(self, *exc):
            return await self._cm.__aexit__(*exc)

    provider._session_factory = Wrapped
    try:
        result = await provider.suspend_agent(agent.id)
    finally:
        provider._session_factory = factory
    assert revocation is not None
    async with asyncio.timeout(HANG_SECONDS):
        revoked = await revocation
    assert result.is_ok and revoked.is_ok
    stored = await row(engine, "agents", agent.id)
    assert stored["status"] == "revoked" and stored["revoked_at"] is not None
    assert (await provider.reactivate_agent(agent.id)).error.code is ErrorCode.AGENT_REVOKED


# -- delegation ---------------------------------------------------------------------------------


@pytest.fixture
async def worker(provider, org, user) -> AgentIdentity:
    registration = _registration(org, user, allowed_scopes=["docs:read", "docs:write"])
    return (await provider.register_agent(registration)).value


def _user_token(agent: AgentIdentity, ttl: int = 600, **claims) -> str:
    """A principal token of the agent's owner (a user of the agent's organization)."""
    return mint_principal_jwt(agent.owner_user_id, SECRET, ttl_seconds=ttl, extra_claims=claims)


async def test_first_delegation_and_validation(provider, worker) -> None:
    scope = DelegationScope(scopes=["docs:read"], max_actions=5)
    minted = await provider.create_delegation_token(
        _user_token(worker), worker.id, TASK, scope, SECRET
    )
    token = minted.value
    assert [link.principal_id for link in token.chain.links] == [worker.owner_user_id, worker.id]
    assert token.chain.depth == 2 and token.chain.task_id == "t1"

    validated = (await provider.validate_delegation_token(token.token, SECRET)).value
    assert validated.agent_id == worker.id

    def links(chain: DelegationChain) -> list[tuple]:
        return [(k.principal_id, k.principal_type, k.scope.scopes) for k in chain.links]

    assert links(validated.chain) == links(token.chain)
    assert validated.scope.scopes == ["docs:read"] and validated.scope.max_actions == 5
    assert (validated.task.id, validated.task.purpose, validated.task.data_sensitivity) == (
        "t1",
        "report",
        "high",
    )
    assert validated.expires_at == token.expires_at.replace(microsecond=0)

    # A revoked agent's token stops at once, and no new one is minted.
    await provider.revoke_agent(worker.id)
    stopped = await provider.validate_delegation_token(token.token, SECRET)
    assert stopped.error.code is ErrorCode.AGENT_REVOKED
    refused = await provider.create_delegation_token(
        _user_token(worker), worker.id, TASK, scope, SECRET
    )
    assert refused.error.code is ErrorCode.AGENT_REVOKED
    assert refused.error.message == f"Agent '{worker.id}' has been revoked."


async def test_delegation_refusals(provider, worker) -> None:
    async def mint(scopes, principal=None, task=TASK, **kwargs) -> Result:
        return await provider.create_delegation_token(
            principal or _user_token(worker),
            worker.id,
            task,
            DelegationScope(scopes=scopes),
            SECRET,
            **kwargs,
        )

    ceiling = await mint(["docs:read", "mail:send", "x:y"])
    assert ceiling.error.code is ErrorCode.SCOPE_ESCALATION_DENIED
    assert ceiling.error.message == "Scope 'mail:send' exceeds agent's allowed_scopes ceiling."
    narrowed = await mint(["docs:write"], principal_scope=DelegationScope(scopes=["docs:read"]))
    assert narrowed.error.code is ErrorCode.SCOPE_ESCALATION_DENIED
    assert narrowed.error.details["denied_scopes"] == ["docs:write"]
    assert (await mint([])).is_ok

    expired = await mint(["docs:read"], principal=_user_token(worker, ttl=-10))
    assert expired.error.code is ErrorCode.DELEGATION_TOKEN_EXPIRED
    missing = await provider.create_delegation_token(
        _user_token(worker, ttl=-10), "agent:none", TASK, DelegationScope(scopes=[]), SECRET
    )
    assert missing.error.code is ErrorCode.DELEGATION_TOKEN_EXPIRED  # decoding comes first
    unknown = await provider.create_delegation_token(
        _user_token(worker), "agent:none", TASK, DelegationScope(scopes=[]), SECRET
    )
    assert unknown.error.code is ErrorCode.AGENT_NOT_FOUND
    assert unknown.error.message.startswith("Agent 'agent:none' not found. The target agent")

    mismatch = await mint([], agent=worker.model_copy(update={"id": "agent:other"}))
    assert mismatch.error.code is ErrorCode.CONFIGURATION_ERROR
    assert mismatch.error.message.startswith(
        f"agent_id='{worker.id}' does not match agent.id='agent:other'."
    )
    suspended = worker.model_copy(update={"status": AgentStatus.SUSPENDED})
    result = await mint([], agent=suspended)
    assert result.error.code is ErrorCode.AGENT_SUSPENDED
    assert result.error.message == f"Agent '{worker.id}' is suspended."


async def test_depth_task_binding_and_expiry(provider, worker) -> None:
    scope = DelegationScope(scopes=["docs:read"])
    second = await provider.create_delegation_token(
        _user_token(worker), worker.id, TASK, scope, SECRET
    )
    third = await provider.create_delegation_token(
        second.value.token, worker.id, TASK, scope, SECRET
    )
    assert third.value.chain.depth == 3
    fourth = await provider.create_delegation_token(
        third.value.token, worker.id, TASK, scope, SECRET
    )
    assert fourth.error.code is ErrorCode.DELEGATION_DEPTH_EXCEEDED
    assert fourth.error.message == "Delegation depth 4 exceeds agent max 3."

    other_task = TaskContext(id="t2", purpose="p")
    bound = await provider.create_delegation_token(
        second.value.token, worker.id, other_task, scope, SECRET
    )
    assert bound.error.code is ErrorCode.TASK_BINDING_VIOLATION
    assert bound.error.message == "Token bound to task 't1', cannot delegate for task 't2'."

    short = await provider.create_delegation_token(
        _user_token(worker, ttl=60), worker.id, TASK, DelegationScope(scopes=[]), SECRET
    )
    lifetime = short.value.expires_at - short.value.issued_at
    assert timedelta(seconds=55) < lifetime <= timedelta(seconds=60)
    unbounded = jwt_encode({"sub": worker.owner_user_id}, SECRET, "HS256")
    long = await provider.create_delegation_token(
        unbounded, worker.id, TASK, DelegationScope(scopes=[], expires_in_seconds=7200), SECRET
    )
    assert long.value.expires_at - long.value.issued_at == timedelta(seconds=7200)


@pytest.mark.parametrize("bad", ["\x00", "\ud800"], ids=["nul", "surrogate"])
@pytest.mark.parametrize(
    ("field", "sub_delegation"),
    [
        ("task.id", False),
        ("task.id", True),
        ("task.purpose", True),
        ("agent_id", False),
        ("scope.resource_constraints", False),
    ],
)
async def test_text_no_token_can_carry_names_the_field(
    provider, worker, field, sub_delegation, bad
):
    scope = DelegationScope(scopes=["docs:read"])
    principal = _user_token(worker)
    if sub_delegation:
        principal = (
            await provider.create_delegation_token(principal, worker.id, TASK, scope, SECRET)
        ).value.token
    task, agent_id = TASK, worker.id
    if field == "task.id":
        task = TASK.model_copy(update={"id": f"t1{bad}"})
    elif field == "task.purpose":
        task = TASK.model_copy(update={"purpose": f"report{bad}"})
    elif field == "agent_id":
        agent_id = f"{worker.id}{bad}"
    else:
        scope = DelegationScope(scopes=["docs:read"], resource_constraints={"folder": [bad]})
    result = await provider.create_delegation_token(principal, agent_id, task, scope, SECRET)
    assert result.error.code is ErrorCode.VALIDATION_ERROR
    assert result.error.message == f"{field} must not contain NUL or lone surrogate characters"
    assert result.error.details == {"field": field}


async def test_proof_bound_principal_cannot_mint_a_bearer_token(provider, worker) -> None:
    # The session token minted by the native provider carries its binding as cnf.jkt.
    claims = {"sub": worker.owner_user_id, "exp": int(datetime.now(UTC).timestamp()) + 600}
    bound = jwt_encode({**claims, "cnf": {"jkt": "thumbprint"}}, SECRET, "HS256")
    result = await provider.create_delegation_token(
        bound, worker.id, TASK, DelegationScope(scopes=[]), SECRET
    )
    assert result.error.code is ErrorCode.DPOP_REQUIRED
    assert (
        await provider.create_delegation_token(
            jwt_encode(claims, SECRET, "HS256"), worker.id, TASK, DelegationScope(scopes=[]), SECRET
        )
    ).is_ok


async def test_delegation_token_without_expiry_is_refused(provider, worker) -> None:
    chain = DelegationChain(links=[], task_id="t1")
    token = encode_delegation_jwt(
        chain,
        DelegationScope(scopes=[]),
        "t1",
        "p",
        "standard",
        worker.id,
        SECRET,
        datetime.now(UTC) + timedelta(hours=1),
    )
    header, payload, _ = token.split(".")
    claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    del claims["exp"]
    no_exp = jwt_encode(claims, SECRET, "HS256")

    class Lenient(type(provider)):
        def _decode_delegation_jwt(self, token, secret_key):  # noqa: ANN001, ANN202
            return Result.ok(claims)

    assert (await provider.validate_delegation_token(no_exp, SECRET)).error.code is (
        ErrorCode.DELEGATION_TOKEN_INVALID
    )
    lenient = Lenient(provider.config)
    try:
        result = await lenient.validate_delegation_token(no_exp, SECRET)
    finally:
        await lenient.close()
    assert result.error.code is ErrorCode.DELEGATION_TOKEN_INVALID


async def test_hooks_are_called_through_the_instance(provider, worker) -> None:
    calls: list[str] = []

    class Custom(type(provider)):
        def _decode_principal_token(self, token, secret_key, principal_scope=None):  # noqa: ANN001, ANN202
            calls.append("decode")
            return super()._decode_principal_token(_user_token(worker), secret_key, principal_scope)

        def _encode_delegation_jwt(self, **kwargs):  # noqa: ANN003, ANN202
            calls.append("encode")
            return super()._encode_delegation_jwt(**kwargs)

    custom = Custom(provider.config)
    try:
        result = await custom.create_delegation_token(
            "not-a-jwt", worker.id, TASK, DelegationScope(scopes=[]), SECRET
        )
    finally:
        await custom.close()
    assert result.is_ok and calls == ["decode", "encode"]
    assert PostgreSQLAgentMixin is NativeAgentMixin


EARLIER_HOOK_REFUSAL = (
    "Cannot mint a delegation token from a session: Earlier._encode_delegation_jwt does not take "
    "session_id, so the token would not end with the session. Accept the keyword arguments "
    "caller_agents, agent_registrations and session_id (or **kwargs) and pass them on to the "
    "encoder."
)


async def test_an_encode_hook_without_the_agent_options_keeps_working(provider, worker) -> None:
    plain = unstamped(type(provider))(provider.config)
    try:
        minted = await plain.create_delegation_token(
            _user_token(worker), worker.id, TASK, DelegationScope(scopes=[]), SECRET
        )
        assert minted.is_ok, minted.error
        assert "agent_registrations" not in _claims(minted.value.token)
        # Its agent is held to the time it joined the chain instead.
        assert (await plain.validate_delegation_token(minted.value.token, SECRET)).is_ok
    finally:
        await plain.close()


@pytest.mark.parametrize("key", ["", "korva-local-signing-phrase-swap-before-use"])
async def test_published_or_empty_key_neither_signs_nor_verifies_outside_development(
    provider, worker, monkeypatch, key
) -> None:
    monkeypatch.delenv("ENVIRONMENT", raising=False)
    monkeypatch.setenv("ENV", "production")
    scope = DelegationScope(scopes=["docs:read"])
    for result in (
        await provider.create_delegation_token(_user_token(worker), worker.id, TASK, scope, key),
        await provider.validate_delegation_token("a.b.c", key),
    ):
        assert result.error.code is ErrorCode.CONFIGURATION_ERROR
        assert "secret_key" in result.error.message


@pytest.fixture
async def chain(provider, engine, org, worker) -> dict[str, str]:
    """A chain root -> worker -> helper, rooted at a user who owns no agent."""
    helper = (
        await provider.register_agent(
            _registration(org, worker.owner_user_id, name="Helper", allowed_scopes=["docs:*"])
        )
    ).value
    root = await insert_user(engine, org)
    scope = DelegationScope(scopes=["docs:read"])
    principal = mint_principal_jwt(root, SECRET, ttl_seconds=600)
    via_worker = (
        await provider.create_delegation_token(principal, worker.id, TASK, scope, SECRET)
    ).value.token
    via_helper = (
        await provider.create_delegation_token(via_worker, helper.id, TASK, scope, SECRET)
    ).value.token
    return {
        "root": root,
        "owner": worker.owner_user_id,
        "worker": worker.id,
        "helper": helper.id,
        "token": via_helper,
    }


@pytest.mark.parametrize(
    ("statement", "code", "message"),
    [
        (
            "UPDATE agents SET status = 'suspended' WHERE id = :worker",
            "agent_suspended",
            "Agent '{worker}' is suspended.",
        ),
        (
            "UPDATE agents SET status = 'revoked' WHERE id = :worker",
            "agent_revoked",
            "Agent '{worker}' has been revoked.",
        ),
        (
            "UPDATE agents SET status = 'retired' WHERE id = :worker",
            "agent_suspended",
            "Agent '{worker}' is suspended.",
        ),
        ("DELETE FROM agents WHERE id = :worker", "agent_not_found", "Agent '{worker}' not found."),
        # The agents' owner deleted: its agents go with it (the foreign key cascades).
        ("DELETE FROM users WHERE id = :owner", "agent_not_found", "Agent '{worker}' not found."),
        (
            "UPDATE users SET is_active = false WHERE id = :root",
            "invalid_delegation_chain",
            "Delegating user '{root}' is inactive.",
        ),
        (
            "DELETE FROM users WHERE id = :root",
            "invalid_delegation_chain",
            "Delegating user '{root}' not found.",
        ),
    ],
)
async def test_a_chain_acts_only_while_every_agent_and_its_root_user_are_active(
    provider, engine, chain, statement, code, message
) -> None:
    token = chain["token"]
    assert (await provider.validate_delegation_token(token, SECRET)).is_ok
    await execute(engine, statement, **{k: v for k, v in chain.items() if f":{k}" in statement})
    onward = await provider.create_delegation_token(
        token, chain["helper"], TASK, DelegationScope(scopes=["docs:read"]), SECRET
    )
    for result in (await provider.validate_delegation_token(token, SECRET), onward):
        assert (result.error.code.value, result.error.message) == (code, message.format(**chain))


async def test_delegation_stays_in_the_principals_organization(provider, engine, org, worker):
    other = await insert_org(engine)
    foreign = (
        await provider.register_agent(_registration(other, worker.owner_user_id, name="Far"))
    ).value
    scope = DelegationScope(scopes=[])
    for agent in (None, foreign):  # looked up, and supplied by the caller
        refused = await provider.create_delegation_token(
            _user_token(worker), foreign.id, TASK, scope, SECRET, agent=agent
        )
        assert refused.error.code is ErrorCode.AGENT_NOT_FOUND
        assert refused.error.message.startswith(f"Agent '{foreign.id}' not found. The target")
    # A member of the other organization may hand work to its agents.
    await execute(
        engine,
        "INSERT INTO user_organizations (user_id, organization_id) VALUES (:u, :o)",
        u=worker.owner_user_id,
        o=other,
    )
    allowed = await provider.create_delegation_token(
        _user_token(worker), foreign.id, TASK, scope, SECRET
    )
    assert allowed.is_ok, allowed.error


async def test_delegation_stays_in_the_organization_of_a_registered_agent_supplied_elsewhere(
    provider, engine, org, worker
):
    other = await insert_org(engine)
    foreign = (
        await provider.register_agent(_registration(other, worker.owner_user_id, name="Far"))
    ).value
    # A copy that claims the principal's organization is still the other organization's agent.
    disguised = foreign.model_copy(update={"operator_org_id": org})
    refused = await provider.create_delegation_token(
        _user_token(worker), foreign.id, TASK, DelegationScope(scopes=[]), SECRET, agent=disguised
    )
    assert refused.error.code is ErrorCode.AGENT_NOT_FOUND


# -- agents of the caller's own catalogue ----------------------------------------------------------


def _outside_agent(org: str, owner: str, name: str) -> AgentIdentity:
    """An agent of the caller's catalogue, named as the registry would name it."""
    return AgentIdentity(
        id=f"agent:{org}:{NativeAgentMixin._slugify(name)}",
        name=name,
        agent_type=AgentType.WORKER,
        owner_user_id=owner,
        operator_org_id=org,
        status=AgentStatus.ACTIVE,
        allowed_scopes=["docs:*"],
        max_delegation_depth=5,
    )


def _claims(token: str) -> dict:
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


async def test_a_token_for_a_supplied_agent_validates_and_hands_on(provider, engine, org, worker):
    scope = DelegationScope(scopes=["docs:read"])
    root = await insert_user(engine, org)
    principal = mint_principal_jwt(root, SECRET, ttl_seconds=600)
    outside = _outside_agent(org, worker.owner_user_id, "Outside Bot")
    helper = _outside_agent(org, worker.owner_user_id, "Outside Helper")

    async def mint(parent: str, agent_id: str, agent: AgentIdentity | None = None) -> str:
        minted = await provider.create_delegation_token(
            parent, agent_id, TASK, scope, SECRET, agent=agent
        )
        assert minted.is_ok, minted.error
        return minted.value.token

    async def validates(token: str) -> Result:
        return await provider.validate_delegation_token(token, SECRET)

    via_outside = await mint(principal, outside.id, outside)
    to_registered = await mint(via_outside, worker.id)
    to_helper = await mint(via_outside, helper.id, helper)
    for token in (via_outside, to_registered, to_helper):
        assert (await validates(token)).is_ok
    # The supplied agents are named as the caller's, and the name is carried on; the registered
    # agent never is.
    assert _claims(via_outside)["caller_agents"] == [outside.id]
    assert _claims(to_registered)["caller_agents"] == [outside.id]
    assert _claims(to_helper)["caller_agents"] == [outside.id, helper.id]
    # A registered agent's row that goes with its owner does not become one of the caller's.
    await execute(engine, "DELETE FROM users WHERE id = :u", u=worker.owner_user_id)
    gone = await validates(to_registered)
    assert (gone.error.code, gone.error.message) == (
        ErrorCode.AGENT_NOT_FOUND,
        f"Agent '{worker.id}' not found.",
    )
    assert (await validates(via_outside)).is_ok and (await validates(to_helper)).is_ok
    # The root user's live checks hold for the caller's agents' chains too.
    await execute(engine, "UPDATE users SET is_active = false WHERE id = :u", u=root)
    assert (await validates(via_outside)).error.code is ErrorCode.INVALID_DELEGATION_CHAIN


async def test_a_supplied_agent_is_judged_by_the_registered_agent_of_its_id(
    provider, org, user, worker
):
    scope = DelegationScope(scopes=["docs:read"])
    principal = _user_token(worker)
    # A revoked agent cannot come back by being supplied.
    await provider.revoke_agent(worker.id)
    revived = worker.model_copy(update={"status": AgentStatus.ACTIVE})
    refused = await provider.create_delegation_token(
        principal, worker.id, TASK, scope, SECRET, agent=revived
    )
    assert (refused.error.code, refused.error.message) == (
        ErrorCode.AGENT_REVOKED,
        f"Agent '{worker.id}' has been revoked.",
    )
    # A supplied copy widens nothing of a registered agent: its ceiling and depth are the row's.
    active = (
        await provider.register_agent(
            _registration(org, user, name="Narrow Bot", allowed_scopes=["docs:read"])
        )
    ).value
    wider = active.model_copy(update={"allowed_scopes": ["*"], "max_delegation_depth": 10})
    beyond = await provider.create_delegation_token(
        principal, active.id, TASK, DelegationScope(scopes=["mail:send"]), SECRET, agent=wider
    )
    assert (beyond.error.code, beyond.error.message) == (
        ErrorCode.SCOPE_ESCALATION_DENIED,
        "Scope 'mail:send' exceeds agent's allowed_scopes ceiling.",
    )
    within = await provider.create_delegation_token(
        principal, active.id, TASK, scope, SECRET, agent=wider
    )
    assert within.is_ok, within.error
    assert "caller_agents" not in _claims(within.value.token)
    deeper = await provider.create_delegation_token(
        within.value.token, active.id, TASK, scope, SECRET, agent=wider
    )
    third = await provider.create_delegation_token(
        deeper.value.token, active.id, TASK, scope, SECRET, agent=wider
    )
    assert third.error.code is ErrorCode.DELEGATION_DEPTH_EXCEEDED


async def test_a_token_acts_only_as_the_agent_it_was_minted_for(provider, engine, org, user):
    scope = DelegationScope(scopes=["docs:read"])
    owner = await insert_user(engine, org)
    principal = mint_principal_jwt(user, SECRET, ttl_seconds=600)

    async def mint(agent_id: str, agent: AgentIdentity | None = None) -> str:
        minted = await provider.create_delegation_token(
            principal, agent_id, TASK, scope, SECRET, agent=agent
        )
        assert minted.is_ok, minted.error
        return minted.value.token

    async def refusal(token: str) -> tuple | None:
        result = await provider.validate_delegation_token(token, SECRET)
        return None if result.is_ok else (result.error.code, result.error.message)

    def later(agent_id: str) -> tuple:
        return (
            ErrorCode.AGENT_NOT_FOUND,
            f"Agent '{agent_id}' not found: its id now names a later registration.",
        )

    # A caller's agent whose id someone registers later: the token is not that agent's.
    future = _outside_agent(org, user, "Future Bot")
    pre_minted = await mint(future.id, future)
    untouched = _outside_agent(org, user, "Never Registered")
    still_callers = await mint(untouched.id, untouched)
    taken = (
        await provider.register_agent(
            _registration(org, owner, name="Future Bot", allowed_scopes=["docs:*"])
        )
    ).value
    assert taken.id == future.id
    assert await refusal(pre_minted) == later(future.id)
    assert await refusal(still_callers) is None
    # Nor can it hand on to (or through) that agent.
    onward = await provider.create_delegation_token(pre_minted, taken.id, TASK, scope, SECRET)
    assert (onward.error.code, onward.error.message) == later(future.id)
    # A token minted after the registration is that agent's.
    assert await refusal(await mint(taken.id)) is None
    assert await refusal(await mint(taken.id, future)) is None

    # A registered agent's id reused after its row went with its owner: the old token stays
    # refused, and a token for the new registration works.
    reused = (
        await provider.register_agent(
            _registration(org, owner, name="Reused Bot", allowed_scopes=["docs:*"])
        )
    ).value
    before = await mint(reused.id)
    assert await refusal(before) is None
    await execute(engine, "DELETE FROM users WHERE id = :u", u=owner)
    assert await refusal(before) == (ErrorCode.AGENT_NOT_FOUND, f"Agent '{reused.id}' not found.")
    again = (
        await provider.register_agent(
            _registration(org, user, name="Reused Bot", allowed_scopes=["docs:*"])
        )
    ).value
    assert again.id == reused.id and again.created_at != reused.created_at
    assert await refusal(before) == later(reused.id)
    assert await refusal(await mint(again.id)) is None


async def test_a_token_without_registration_stamps_is_held_to_the_hop_time(provider, org, user):
    # Tokens minted before agents were bound to their registrations carry no stamps: a
    # registration younger than the agent's hop is a later one.
    agent = (await provider.register_agent(_registration(org, user, name="Dated Bot"))).value
    principal = mint_principal_jwt(user, SECRET, ttl_seconds=600)
    minted = await provider.create_delegation_token(
        principal, agent.id, TASK, DelegationScope(scopes=[]), SECRET
    )
    claims = _claims(minted.value.token)
    assert claims["agent_registrations"] == {
        agent.id: agent.created_at.isoformat(timespec="microseconds")
    }
    del claims["agent_registrations"]
    for entry, shift, ok in ((1, timedelta(seconds=5), True), (1, timedelta(seconds=-5), False)):
        chain = [dict(link) for link in claims["delegation_chain"]]
        chain[entry]["delegated_at"] = (agent.created_at + shift).isoformat()
        legacy = jwt_encode({**claims, "delegation_chain": chain}, SECRET, "HS256")
        result = await provider.validate_delegation_token(legacy, SECRET)
        assert result.is_ok is ok, result


async def test_only_a_delegation_token_names_the_callers_agents(provider, worker) -> None:
    scope = DelegationScope(scopes=[])
    outside = _outside_agent(worker.operator_org_id, worker.owner_user_id, "Outside Bot")
    now = int(datetime.now(UTC).timestamp())
    # A principal token (signed with the key) that names an agent as the caller's mints nothing.
    carrying = jwt_encode(
        {"sub": worker.owner_user_id, "exp": now + 600, "caller_agents": [worker.id]},
        SECRET,
        "HS256",
    )
    refused = await provider.create_delegation_token(carrying, worker.id, TASK, scope, SECRET)
    assert refused.error.code is ErrorCode.DELEGATION_TOKEN_INVALID
    # A delegation token whose claim is not a list of ids does not validate.
    token = (
        await provider.create_delegation_token(
            _user_token(worker), outside.id, TASK, scope, SECRET, agent=outside
        )
    ).value.token
    malformed = jwt_encode({**_claims(token), "caller_agents": outside.id}, SECRET, "HS256")
    result = await provider.validate_delegation_token(malformed, SECRET)
    assert (result.error.code, result.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        "Invalid delegation token: malformed caller_agents claim",
    )


# -- a membership and a session end the chains that stand on them -------------------------------


async def test_a_chain_stops_when_its_root_user_leaves_the_agents_organization(
    provider, engine, org, worker
) -> None:
    # A user of another organization, a member of the agents' one through a membership row.
    root = await insert_user(engine, await insert_org(engine))
    membership = {"u": root, "o": org}
    await execute(
        engine,
        "INSERT INTO user_organizations (user_id, organization_id) VALUES (:u, :o)",
        **membership,
    )
    helper = (
        await provider.register_agent(
            _registration(org, worker.owner_user_id, name="Helper", allowed_scopes=["docs:*"])
        )
    ).value
    scope = DelegationScope(scopes=["docs:read"])
    principal = mint_principal_jwt(root, SECRET, ttl_seconds=600)
    token = (
        await provider.create_delegation_token(principal, worker.id, TASK, scope, SECRET)
    ).value.token
    assert (await provider.validate_delegation_token(token, SECRET)).is_ok

    await execute(
        engine,
        "DELETE FROM user_organizations WHERE user_id = :u AND organization_id = :o",
        **membership,
    )
    onward = await provider.create_delegation_token(token, helper.id, TASK, scope, SECRET)
    for result in (await provider.validate_delegation_token(token, SECRET), onward):
        assert (result.error.code, result.error.message) == (
            ErrorCode.INVALID_DELEGATION_CHAIN,
            f"Delegating user '{root}' is not a member of organization '{org}'.",
        )
    # Minting anew is refused as before: the agent is not one of the user's organizations.
    again = await provider.create_delegation_token(principal, worker.id, TASK, scope, SECRET)
    assert again.error.code is ErrorCode.AGENT_NOT_FOUND


@pytest.fixture
async def session_chain(provider, engine, org, worker) -> dict[str, str]:
    """A chain started from a session of the worker's owner: the session row's id, the token
    minted from its session token, that token handed on, and a token minted from a principal
    token of the same user."""
    from korva.providers.native.utils import create_access_token

    session_id = str(uuid.uuid4())
    await execute(
        engine,
        "INSERT INTO sessions (id, user_id, expires_at, is_revoked, created_at)"
        " VALUES (:id, :u, (now() AT TIME ZONE 'UTC') + interval '1 hour', false, now())",
        id=session_id,
        u=worker.owner_user_id,
    )
    session_token = create_access_token(
        {"sub": worker.owner_user_id, "jti": session_id, "org_id": org, "type": "access"},
        SECRET,
        expires_delta=timedelta(hours=1),
    )
    helper = (
        await provider.register_agent(
            _registration(org, worker.owner_user_id, name="Helper", allowed_scopes=["docs:*"])
        )
    ).value
    scope = DelegationScope(scopes=["docs:read"])

    async def mint(parent: str, agent_id: str) -> str:
        minted = await provider.create_delegation_token(parent, agent_id, TASK, scope, SECRET)
        assert minted.is_ok, minted.error
        return minted.value.token

    from_session = await mint(session_token, worker.id)
    return {
        "session": session_id,
        "session_token": session_token,
        "helper": helper.id,
        "from_session": from_session,
        "handed_on": await mint(from_session, helper.id),
        "from_principal": await mint(_user_token(worker), worker.id),
    }


@pytest.mark.parametrize(
    "statement",
    [
        "UPDATE sessions SET is_revoked = true, revoked_at = now() WHERE id = :session",
        "UPDATE sessions SET expires_at = (now() AT TIME ZONE 'UTC') - interval '1 second'"
        " WHERE id = :session",
        "DELETE FROM sessions WHERE id = :session",
    ],
    ids=["revoked", "expired", "gone"],
)
async def test_a_token_stops_with_the_session_it_was_minted_from(
    provider, engine, session_chain, statement
) -> None:
    c = session_chain
    # The token and every token handed on from it name the session; others name none.
    assert _claims(c["from_session"])["sid"] == c["session"]
    assert _claims(c["handed_on"])["sid"] == c["session"]
    assert "sid" not in _claims(c["from_principal"])
    # Minted by an earlier version: the same token without the claim.
    legacy = jwt_encode(
        {k: v for k, v in _claims(c["from_session"]).items() if k != "sid"}, SECRET, "HS256"
    )
    tokens = ("from_session", "handed_on", "from_principal")
    for name in tokens:
        assert (await provider.validate_delegation_token(c[name], SECRET)).is_ok, name

    await execute(engine, statement, session=c["session"])
    for name in tokens:
        result = await provider.validate_delegation_token(c[name], SECRET)
        if name == "from_principal":
            assert result.is_ok
            continue
        assert (result.error.code, result.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Principal session is no longer valid.",
        ), name
    assert (await provider.validate_delegation_token(legacy, SECRET)).is_ok
    onward = await provider.create_delegation_token(
        c["from_session"], c["helper"], TASK, DelegationScope(scopes=["docs:read"]), SECRET
    )
    assert onward.error.message == "Principal session is no longer valid."


async def test_an_encode_hook_without_the_session_option_mints_nothing_from_a_session(
    provider, session_chain
) -> None:
    """Such a hook would drop the session: the token would outlive a sign-out."""
    c = session_chain
    earlier = unstamped(type(provider))(provider.config)
    scope = DelegationScope(scopes=["docs:read"])
    try:
        for parent in (c["session_token"], c["from_session"]):
            refused = await earlier.create_delegation_token(
                parent, c["helper"], TASK, scope, SECRET
            )
            assert (refused.error.code, refused.error.message) == (
                ErrorCode.CONFIGURATION_ERROR,
                EARLIER_HOOK_REFUSAL,
            )
        # A chain that names no session is minted, and handed on, as before.
        onward = await earlier.create_delegation_token(
            c["from_principal"], c["helper"], TASK, scope, SECRET
        )
        assert (await earlier.validate_delegation_token(onward.unwrap().token, SECRET)).is_ok
    finally:
        await earlier.close()


async def test_a_session_claim_that_names_no_session_is_refused(provider, session_chain) -> None:
    claims = _claims(session_chain["from_session"])
    for value in (7, "", ["x"]):
        token = jwt_encode({**claims, "sid": value}, SECRET, "HS256")
        result = await provider.validate_delegation_token(token, SECRET)
        assert (result.error.code, result.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Invalid delegation token: malformed sid claim",
        )
    # Another user's session, or none the store holds, is a session that has ended.
    for value in (str(uuid.uuid4()), "x" * 300, "nul\x00"):
        token = jwt_encode({**claims, "sid": value}, SECRET, "HS256")
        result = await provider.validate_delegation_token(token, SECRET)
        assert result.error.message == "Principal session is no longer valid."
