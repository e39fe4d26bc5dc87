"""Input the database cannot take, through the gateway in front of the full native provider:
the answer names the field, or says in the system's own words what failed; database and driver
texts stay in the log."""

import logging

import pytest

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

DEFAULT = "default"
PASSWORD = "Correct-Horse-Battery-9"


@pytest.fixture
async def gateway(config, closing):
    provider = closing(NativeProvider(config))
    gateway = IAMGateway.from_fullstack_provider(provider)
    await gateway.initialize()
    return gateway


@pytest.fixture
async def user(gateway, unique):
    created = await gateway.create_user_with_password(
        UserCreateInput(email=f"owner-{unique}@example.com"), PASSWORD, DEFAULT
    )
    return created.unwrap()


@pytest.mark.parametrize("first_name", ["a" * 101, "nul\x00byte", "lone \udc80"])
async def test_user_writes_answer_in_their_own_words(gateway, user, unique, caplog, first_name):
    caplog.set_level(logging.ERROR, logger="korva.core.gateway")
    for result, failure in (
        (
            await gateway.create_user_with_password(
                UserCreateInput(email=f"new-{unique}@example.com", first_name=first_name),
                PASSWORD,
                DEFAULT,
            ),
            "Failed to create user",
        ),
        (
            await gateway.create_user(
                UserCreateInput(email=f"other-{unique}@example.com", first_name=first_name),
                DEFAULT,
            ),
            "Failed to create user",
        ),
        (
            await gateway.update_user(user.id, UserUpdateInput(first_name=first_name), DEFAULT),
            "Failed to update user",
        ),
    ):
        assert result.error.code is ErrorCode.INTERNAL_ERROR
        assert result.error.message == failure
        assert result.error.cause is not None  # the database's error, for the application
    # The database's own text went to the log, never into a result.
    assert caplog.messages == ["Failed to create user"] * 2 + ["Failed to update user"]
    assert all(record.exc_info for record in caplog.records)


@pytest.mark.parametrize(
    ("field", "change", "reason"),
    [
        ("name", {"name": "n" * 300}, "name must be at most 255 characters"),
        ("model", {"model": "m" * 101}, "model must be at most 100 characters"),
        (
            "operator_org_id",
            {"operator_org_id": "o" * 37},
            "operator_org_id must be at most 36 characters",
        ),
        ("name", {"name": "nul\x00"}, "name contains characters that cannot be stored"),
    ],
)
async def test_agent_registration_names_the_field(gateway, user, field, change, reason):
    registration = AgentRegistration(
        name="helper",
        agent_type=AgentType.WORKER,
        owner_user_id=user.id,
        operator_org_id=DEFAULT,
    ).model_copy(update=change)
    result = await gateway.register_agent(registration)
    assert result.error.code is ErrorCode.VALIDATION_ERROR
    assert (result.error.message, result.error.details) == (reason, {"field": field})
    assert await gateway.agent_provider.list_agents(owner_user_id=user.id) == []


@pytest.mark.parametrize("seconds", [10**12, -(10**12), 3 * 10**11])
async def test_delegation_lifetime_beyond_any_time_names_the_field(gateway, user, unique, seconds):
    agent = (
        await gateway.register_agent(
            AgentRegistration(
                name=f"helper-{unique}",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=DEFAULT,
                allowed_scopes=["docs:*"],
            )
        )
    ).unwrap()
    principal = gateway.mint_principal_jwt(sub=user.id).unwrap()
    result = await gateway.delegate_to_agent(
        principal,
        agent.id,
        TaskContext(id="t", purpose="p"),
        DelegationScope(scopes=["docs:read"], expires_in_seconds=seconds),
    )
    assert result.error.code is ErrorCode.VALIDATION_ERROR
    assert result.error.message == "expires_in_seconds is out of range"
    assert result.error.details == {"field": "expires_in_seconds"}
