import logging
from datetime import UTC, datetime, timedelta

import pytest
from support.gateway_fakes import ORG, SECRET, spy
from support.results import err

from korva.core._signing_keys import _DEFAULT_DEV_SECRET_KEY as DEV_KEY
from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import AuditConfig
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.result import ErrorCode, Result

NO_SECRET = (
    "No secret_key configured. Provide secret_key to IAMGateway, or use a session/agent "
    "provider whose config exposes secret_key."
)
TASK = TaskContext(id="task-1", purpose="summarise the inbox")


def registration(owner, name="mailer", **kwargs):
    kwargs.setdefault("allowed_scopes", ["mail:read", "mail:send"])
    return AgentRegistration(
        name=name, agent_type=AgentType.WORKER, owner_user_id=owner, operator_org_id=ORG, **kwargs
    )


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com")


@pytest.fixture
async def user_token(provider, alice):
    return (await provider.create_session(alice, ORG)).access_token


@pytest.fixture
async def agent(provider, alice):
    return (await provider.register_agent(registration(alice.id))).value


@pytest.fixture
def quiet(make_gateway, provider):
    """A gateway with auditing off."""
    return make_gateway(agent_provider=provider, audit_config=AuditConfig(handlers=[]))


# ------------------------------------------------------------------------ no agent provider


@pytest.mark.parametrize(
    ("operation", "args", "message"),
    [
        ("register_agent", ("reg",), "No agent provider configured. Cannot register agents."),
        (
            "delegate_to_agent",
            ("tok", "agent:x", TASK, DelegationScope(scopes=["a:b"])),
            "No agent provider configured. Cannot create delegation tokens.",
        ),
        (
            "validate_delegation_token",
            ("tok",),
            "No agent provider configured. Cannot validate delegation tokens.",
        ),
        ("revoke_agent", ("agent:x",), "No agent provider configured."),
        ("suspend_agent", ("agent:x", ORG), "No agent provider configured."),
        ("reactivate_agent", ("agent:x",), "No agent provider configured."),
    ],
)
@pytest.mark.parametrize("secret", [None, SECRET])
async def test_no_agent_provider(make_gateway, provider, audit, operation, args, message, secret):
    gateway = make_gateway(user_store=provider, secret_key=secret)
    result = await getattr(gateway, operation)(*args)
    assert err(result) == (ErrorCode.NO_AGENT_PROVIDER, message)
    assert audit.events == []


async def test_list_agents_without_provider(make_gateway, provider):
    assert await make_gateway(user_store=provider).list_agents(ORG) == []


# ------------------------------------------------------------------------ registration


async def test_register_agent(gateway, provider, alice, audit):
    register = spy(provider, "register_agent")
    data = registration(alice.id)
    result = await gateway.register_agent(data)
    agent = result.value
    assert agent.id.startswith("agent:")
    assert register.last == ((data,), {})
    event = audit.only()
    assert (event.event_type, event.severity) == ("agent_registered", "info")
    assert (event.user_id, event.organization_id, event.resource_id) == (alice.id, ORG, agent.id)
    assert event.message == f"Agent 'mailer' ({agent.id}) registered by user {alice.id}"
    assert event.details == {"agent_name": "mailer", "owner_user_id": alice.id}


async def test_failed_registration_emits_nothing(gateway, audit):
    result = await gateway.register_agent(registration("user-missing"))
    assert result.error.code == ErrorCode.VALIDATION_ERROR
    assert audit.events == []


# ------------------------------------------------------------------------ delegation


async def test_delegation_to_an_agent(gateway, provider, alice, agent, user_token, audit):
    create = spy(provider, "create_delegation_token")
    scope = DelegationScope(scopes=["mail:read"])
    result = await gateway.delegate_to_agent(user_token, agent.id, TASK, scope)
    assert result.is_ok
    assert [link.principal_id for link in result.value.chain.links] == [alice.id, agent.id]
    assert create.last == (
        (),
        {
            "principal_token": user_token,
            "agent_id": agent.id,
            "task": TASK,
            "scope": scope,
            "secret_key": SECRET,
            "resource_constraint_validator": None,
            "principal_scope": None,
            "agent": None,
        },
    )
    event = audit.only()
    assert (event.event_type, event.severity) == ("delegation_created", "info")
    assert (event.user_id, event.resource_id, event.organization_id) == (alice.id, agent.id, None)
    assert event.message == f"Delegation created: {alice.id} -> {agent.id} for task task-1"
    assert event.details == {"agent_id": agent.id, "task_id": "task-1", "scopes": ["mail:read"]}
    # The token validates with the same secret.
    assert (await gateway.validate_delegation_token(result.value.token)).is_ok


async def test_sub_delegation_reports_the_parent_agent(
    gateway, provider, alice, agent, user_token, audit
):
    child = (
        await provider.register_agent(registration(alice.id, "child", allowed_scopes=["mail:read"]))
    ).value
    scope = DelegationScope(scopes=["mail:read"])
    parent = (await gateway.delegate_to_agent(user_token, agent.id, TASK, scope)).value
    audit.events.clear()
    result = await gateway.delegate_to_agent(parent.token, child.id, TASK, scope)
    assert len(result.value.chain.links) == 3
    assert audit.only().user_id == agent.id


async def test_single_link_chain_reports_unknown_principal(
    gateway, provider, agent, user_token, audit
):
    real = (
        await provider.create_delegation_token(
            user_token, agent.id, TASK, DelegationScope(scopes=["mail:read"]), SECRET
        )
    ).value
    chain = real.chain.model_copy(update={"links": real.chain.links[-1:]})
    spy(
        provider,
        "create_delegation_token",
        returns=Result.ok(real.model_copy(update={"chain": chain})),
    )
    result = await gateway.delegate_to_agent(user_token, agent.id, TASK, DelegationScope(scopes=[]))
    assert result.is_ok
    event = audit.only()
    assert event.user_id == "unknown"
    assert event.details == {"agent_id": agent.id, "task_id": "task-1"}  # no empty scope list


async def test_principal_scope_validator_and_agent_are_handed_on(
    make_gateway, provider, alice, agent, user_token
):
    seen = []

    def validator(parent, child):
        seen.append((parent, child))
        return Result.ok(None)

    gateway = make_gateway(agent_provider=provider, resource_constraint_validator=validator)
    principal_scope = DelegationScope(scopes=["mail:*"], resource_constraints={"folder": "inbox"})
    scope = DelegationScope(scopes=["mail:read"], resource_constraints={"folder": "inbox"})
    result = await gateway.delegate_to_agent(
        user_token, agent.id, TASK, scope, principal_scope, agent=agent
    )
    assert result.is_ok
    assert seen == [({"folder": "inbox"}, {"folder": "inbox"})]


@pytest.mark.parametrize(
    ("case", "code", "event_type"),
    [
        ("escalation", ErrorCode.SCOPE_ESCALATION_DENIED, "delegation_scope_escalation_denied"),
        (
            "constraints",
            ErrorCode.RESOURCE_CONSTRAINT_VIOLATION,
            "delegation_resource_constraint_denied",
        ),
        ("depth", ErrorCode.DELEGATION_DEPTH_EXCEEDED, "delegation_depth_exceeded"),
        ("unknown agent", ErrorCode.AGENT_NOT_FOUND, "delegation_denied"),
        ("suspended", ErrorCode.AGENT_SUSPENDED, "delegation_denied"),
        ("bad principal", ErrorCode.DELEGATION_TOKEN_INVALID, "delegation_denied"),
    ],
)
async def test_denied_delegations(
    gateway, provider, alice, agent, user_token, audit, case, code, event_type
):
    agent_id, principal, principal_scope = agent.id, user_token, None
    scope = DelegationScope(scopes=["mail:read"])
    if case == "escalation":
        scope = DelegationScope(scopes=["calendar:write"])
    elif case == "constraints":
        principal_scope = DelegationScope(scopes=["*"], resource_constraints={"folder": "inbox"})
    elif case == "depth":
        shallow = (
            await provider.register_agent(registration(alice.id, "shallow", max_delegation_depth=1))
        ).value
        agent_id = shallow.id
    elif case == "unknown agent":
        agent_id = "agent:missing"
    elif case == "suspended":
        await provider.suspend_agent(agent.id)
    elif case == "bad principal":
        principal = "not-a-token"
    result = await gateway.delegate_to_agent(principal, agent_id, TASK, scope, principal_scope)
    assert result.error.code == code
    event = audit.only()
    assert (event.event_type, event.severity, event.error_code) == (event_type, "warning", code)
    assert event.message == f"Delegation denied: {result.error.message}"
    assert (event.resource_id, event.user_id, event.organization_id) == (agent_id, None, None)
    assert event.details == {"agent_id": agent_id, "task_id": "task-1"}


@pytest.mark.parametrize(
    ("field", "agent_id", "task", "scope"),
    [
        ("task.id", None, TaskContext(id="task-\ud800", purpose="x"), ["mail:read"]),
        ("task.purpose", None, TaskContext(id="task-1", purpose="x\x00"), ["mail:read"]),
        ("agent_id", "agent:acme:\udfff", TASK, ["mail:read"]),
        ("scope.scopes", None, TASK, ["mail:\ud800"]),
    ],
)
async def test_text_no_token_can_carry_is_refused_before_any_provider(
    gateway, provider, agent, user_token, audit, field, agent_id, task, scope
):
    create = spy(provider, "create_delegation_token")
    agent_id = agent_id or agent.id
    result = await gateway.delegate_to_agent(
        user_token, agent_id, task, DelegationScope(scopes=scope)
    )
    message = f"{field} must not contain NUL or lone surrogate characters"
    assert err(result) == (ErrorCode.VALIDATION_ERROR, message)
    assert result.error.details == {"field": field}
    assert create.count == 0
    # Audited as any refused delegation (the audit trail stores the text escaped).
    event = audit.only()
    assert (event.event_type, event.error_code) == ("delegation_denied", "validation_error")
    assert event.message == f"Delegation denied: {message}"
    assert event.details == {"agent_id": agent_id, "task_id": task.id}


async def test_missing_secret(make_gateway, provider, user_token, agent):
    create = spy(provider, "create_delegation_token")
    validate = spy(provider, "validate_delegation_token")
    gateway = make_gateway(agent_provider=provider, secret_key=None)
    scope = DelegationScope(scopes=["mail:read"])
    for result in (
        await gateway.delegate_to_agent(user_token, agent.id, TASK, scope),
        await gateway.validate_delegation_token("tok"),
        gateway.mint_principal_jwt("user:alice"),
    ):
        assert err(result) == (ErrorCode.CONFIGURATION_ERROR, NO_SECRET)
    assert create.count == 0 and validate.count == 0


@pytest.mark.parametrize(
    ("env", "key", "refused"),
    [
        ("production", DEV_KEY, True),
        ("staging", DEV_KEY, True),
        ("development", DEV_KEY, False),
        ("test", DEV_KEY, False),
        ("production", SECRET, False),
    ],
)
async def test_published_key_signs_nothing_outside_development(
    monkeypatch, make_gateway, provider, env, key, refused
):
    monkeypatch.delenv("ENVIRONMENT", raising=False)
    monkeypatch.setenv("ENV", env)
    for gateway in (
        make_gateway(agent_provider=provider, secret_key=key),
        # The key the provider's own settings carry is held to the same rule.
        make_gateway(agent_provider=_WithConfig(provider, key), secret_key=None),
    ):
        result = gateway.mint_principal_jwt("user:alice")
        if refused:
            code, message = err(result)
            assert code == ErrorCode.CONFIGURATION_ERROR
            assert "secret_key" in message and DEV_KEY not in message
        else:
            assert result.is_ok


class _WithConfig:
    def __init__(self, provider, secret_key):
        self._provider = provider
        self.config = type("Config", (), {"secret_key": secret_key})()

    def __getattr__(self, name):
        return getattr(self._provider, name)


@pytest.mark.parametrize(
    "error",
    [
        ProviderUnavailableError("Agent store unavailable"),
        ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)"),
    ],
    ids=lambda e: type(e).__name__,
)
async def test_a_delegation_the_store_could_not_judge_is_an_outage(
    gateway, provider, agent, user_token, audit, caplog, error
):
    # No token, and no denial in the audit trail: nothing was refused.
    spy(provider, "create_delegation_token", raises=error)
    audit.events.clear()
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await gateway.delegate_to_agent(
            user_token, agent.id, TASK, DelegationScope(scopes=["mail:read"])
        )
    assert err(result) == (ErrorCode.PROVIDER_UNAVAILABLE, "Agent store unavailable")
    cause = result.error.cause
    assert isinstance(cause, ProviderUnavailableError) and error in (cause, cause.__cause__)
    assert audit.events == []
    (record,) = caplog.records
    assert record.getMessage() == (
        f"Failed to delegate to agent '{agent.id}': agent store unavailable"
    )
    assert record.exc_info is None and "5432" not in caplog.text


async def test_a_delegation_a_provider_answers_unavailable_is_no_denial(
    gateway, provider, agent, user_token, audit
):
    answer = Result.err_from_code(ErrorCode.PROVIDER_UNAVAILABLE, "Agent store unavailable")
    spy(provider, "create_delegation_token", returns=answer)
    audit.events.clear()
    result = await gateway.delegate_to_agent(
        user_token, agent.id, TASK, DelegationScope(scopes=["mail:read"])
    )
    assert result is answer
    assert audit.events == []


async def test_other_agent_provider_errors_reach_the_delegating_caller(
    gateway, provider, agent, user_token
):
    spy(provider, "create_delegation_token", raises=RuntimeError("bug"))
    with pytest.raises(RuntimeError, match="bug"):
        await gateway.delegate_to_agent(
            user_token, agent.id, TASK, DelegationScope(scopes=["mail:read"])
        )


# ------------------------------------------------------------------------ validation


async def test_validate_delegation_token(gateway, provider, agent, user_token, audit):
    token = (
        await gateway.delegate_to_agent(
            user_token, agent.id, TASK, DelegationScope(scopes=["mail:read"])
        )
    ).value.token
    audit.events.clear()
    validate = spy(provider, "validate_delegation_token")
    result = await gateway.validate_delegation_token(token)
    assert result.is_ok and result.value.agent_id == agent.id
    assert validate.last == ((token, SECRET), {})
    assert audit.events == []
    # Expired: the provider's code travels in the event.
    provider.delegations[token][0].expires_at = datetime.now(UTC) - timedelta(seconds=1)
    expired = await gateway.validate_delegation_token(token)
    assert expired.error.code == ErrorCode.DELEGATION_TOKEN_EXPIRED
    event = audit.only()
    assert (event.event_type, event.severity, event.error_code) == (
        "delegation_validation_failed",
        "warning",
        ErrorCode.DELEGATION_TOKEN_EXPIRED,
    )
    assert event.message == f"Delegation token validation failed: {expired.error.message}"
    assert (event.resource_id, event.details) == (None, {})


# ------------------------------------------------------------------------ lifecycle


@pytest.mark.parametrize(
    ("operation", "event_type", "severity", "message"),
    [
        ("revoke_agent", "agent_revoked", "warning", "Agent {} revoked (kill switch)"),
        ("suspend_agent", "agent_suspended", "warning", "Agent {} suspended"),
        ("reactivate_agent", "agent_reactivated", "info", "Agent {} reactivated"),
    ],
)
async def test_lifecycle(gateway, provider, agent, audit, operation, event_type, severity, message):
    call = spy(provider, operation)
    result = await getattr(gateway, operation)(agent.id, ORG)
    assert result.is_ok and result.value is None
    assert call.last == ((agent.id, ORG), {})
    event = audit.only()
    assert (event.event_type, event.severity, event.message) == (
        event_type,
        severity,
        message.format(agent.id),
    )
    assert (event.resource_id, event.organization_id, event.user_id) == (agent.id, None, None)


async def test_lifecycle_failures_emit_nothing(gateway, provider, agent, audit):
    assert (await gateway.revoke_agent("agent:missing")).error.code == ErrorCode.AGENT_NOT_FOUND
    assert (await gateway.revoke_agent(agent.id)).is_ok
    audit.events.clear()
    assert (await gateway.reactivate_agent(agent.id)).error.code == ErrorCode.AGENT_REVOKED
    assert audit.events == []


UNREACHABLE = {
    "unavailable": lambda: ProviderUnavailableError("Agent store unavailable"),
    "refused connection": lambda: ConnectionRefusedError(111, "Connect call failed"),
}


@pytest.mark.parametrize("kind", list(UNREACHABLE))
@pytest.mark.parametrize(
    "operation", ["register_agent", "revoke_agent", "suspend_agent", "reactivate_agent"]
)
async def test_an_unavailable_agent_store_is_a_result(
    gateway, provider, alice, agent, audit, caplog, operation, kind
):
    # The registry is not known to have changed: the change may be tried again.
    error = UNREACHABLE[kind]()
    spy(provider, operation, raises=error)
    argument = registration(alice.id, "new") if operation == "register_agent" else agent.id
    audit.events.clear()
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await getattr(gateway, operation)(argument)
    assert err(result) == (ErrorCode.PROVIDER_UNAVAILABLE, "Agent store unavailable")
    cause = result.error.cause
    assert isinstance(cause, ProviderUnavailableError) and error in (cause, cause.__cause__)
    assert audit.events == []
    (record,) = caplog.records
    assert record.getMessage().endswith("agent store unavailable") and record.exc_info is None


async def test_other_agent_store_errors_reach_the_caller(gateway, provider, agent):
    spy(provider, "revoke_agent", raises=RuntimeError("bug"))
    with pytest.raises(RuntimeError, match="bug"):
        await gateway.revoke_agent(agent.id)


async def test_lifecycle_defaults_to_no_organization(gateway, provider, agent):
    call = spy(provider, "suspend_agent")
    await gateway.suspend_agent(agent.id)
    assert call.last == ((agent.id, None), {})


async def test_list_agents(gateway, provider, alice, agent, audit):
    other = (await provider.register_agent(registration(alice.id, "other"))).value
    await provider.revoke_agent(other.id)
    listed = spy(provider, "list_agents")
    assert [a.id for a in await gateway.list_agents(ORG)] == [agent.id]
    assert listed.last == (
        (),
        {
            "organization_id": ORG,
            "owner_user_id": None,
            "agent_type": None,
            "include_revoked": False,
        },
    )
    everything = await gateway.list_agents(
        owner_user_id=alice.id, agent_type=AgentType.WORKER, include_revoked=True
    )
    assert {a.id for a in everything} == {agent.id, other.id}
    assert audit.events == []


# ------------------------------------------------------------------------ auditing off


async def test_without_handlers_results_pass_through_and_nothing_is_built(
    quiet, provider, alice, agent, user_token
):
    emitted = []
    quiet._emit_audit_event = emitted.append
    scope = DelegationScope(scopes=["mail:read"])
    outcomes = [
        await quiet.register_agent(registration(alice.id, "second")),
        await quiet.delegate_to_agent(user_token, agent.id, TASK, scope),
        await quiet.delegate_to_agent(user_token, "agent:missing", TASK, scope),
        await quiet.validate_delegation_token("bogus"),
        await quiet.suspend_agent(agent.id),
        await quiet.reactivate_agent(agent.id),
        await quiet.revoke_agent(agent.id),
    ]
    assert [o.is_ok for o in outcomes] == [True, True, False, False, True, True, True]
    assert emitted == []


async def test_provider_result_is_returned_unchanged(gateway, provider, agent, user_token):
    answer = Result.err_from_code(ErrorCode.TASK_BINDING_VIOLATION, "wrong task")
    spy(provider, "create_delegation_token", returns=answer)
    result = await gateway.delegate_to_agent(
        user_token, agent.id, TASK, DelegationScope(scopes=["x:y"])
    )
    assert result is answer
    spy(provider, "revoke_agent", returns=(ok := Result.ok(None)))
    assert await gateway.revoke_agent(agent.id) is ok
