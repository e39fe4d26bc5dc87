"""Input the database cannot take, through the gateway in front of the full native provider:
the answer names the field, or says in the system's own words what failed; database and driver
texts stay in the log."""

import logging

import pytest
from sqlalchemy import text

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

DEFAULT = "default"
PASSWORD = "Correct-Horse-Battery-9"
NO_SLUG = (
    "Cannot generate a valid agent id from the agent name: it holds no letter, digit or underscore"
)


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


@pytest.mark.parametrize(
    ("first_name", "reason"),
    [
        ("a" * 101, "first_name must be at most 100 characters"),
        ("nul\x00byte", "first_name contains characters that cannot be stored"),
        ("lone \udc80", "first_name contains characters that cannot be stored"),
    ],
)
async def test_user_writes_name_the_field_that_cannot_be_stored(
    gateway, user, unique, first_name, reason
):
    for result in (
        await gateway.create_user_with_password(
            UserCreateInput(email=f"new-{unique}@example.com", first_name=first_name),
            PASSWORD,
            DEFAULT,
        ),
        await gateway.create_user(
            UserCreateInput(email=f"other-{unique}@example.com", first_name=first_name), DEFAULT
        ),
        await gateway.update_user(user.id, UserUpdateInput(first_name=first_name), DEFAULT),
    ):
        assert result.error.code is ErrorCode.VALIDATION_ERROR
        assert (result.error.message, result.error.details) == (reason, {"field": "first_name"})
    assert (await gateway.get_user(user.id, DEFAULT)).value.first_name == user.first_name


@pytest.mark.parametrize(
    ("change", "field", "reason"),
    [
        ({"name": "n" * 256}, "name", "name must be at most 255 characters"),
        ({"name": "ok", "slug": "s" * 101}, "slug", "slug must be at most 100 characters"),
        # A slug made from a long name is as long as the name.
        ({"name": "n" * 101}, "slug", "slug must be at most 100 characters"),
        ({"name": "nul\x00"}, "name", "name contains characters that cannot be stored"),
    ],
)
async def test_organization_writes_name_the_field_that_cannot_be_stored(
    gateway, change, field, reason
):
    from korva.core.exceptions import ValidationError

    provider = gateway.organization_provider
    with pytest.raises(ValidationError) as refused:
        await provider.create_organization(change)
    assert (refused.value.message, refused.value.details) == (reason, {"field": field})
    if field in change:
        with pytest.raises(ValidationError) as refused:
            await provider.update_organization(DEFAULT, change)
        assert (refused.value.message, refused.value.details) == (reason, {"field": field})
    assert (await provider.get_organization(DEFAULT)).name != change["name"]


@pytest.fixture
async def failing_insert(gateway):
    """Any user row with the first name "boom" makes the database itself raise an error whose
    text quotes the row."""
    engine = gateway.user_store.engine
    async with engine.begin() as conn:
        await conn.execute(
            text(
                "CREATE OR REPLACE FUNCTION korva.boom() RETURNS trigger AS $$ BEGIN "
                "IF NEW.first_name = 'boom' THEN RAISE EXCEPTION 'boom for %', NEW.email; END IF; "
                "RETURN NEW; END $$ LANGUAGE plpgsql"
            )
        )
        await conn.execute(
            text(
                "CREATE TRIGGER boom BEFORE INSERT OR UPDATE ON korva.users "
                "FOR EACH ROW EXECUTE FUNCTION korva.boom()"
            )
        )
    yield
    async with engine.begin() as conn:
        await conn.execute(text("DROP TRIGGER boom ON korva.users"))
        await conn.execute(text("DROP FUNCTION korva.boom()"))


async def test_a_database_failure_answers_in_the_systems_own_words(
    gateway, user, unique, caplog, failing_insert
):
    caplog.set_level(logging.ERROR, logger="korva.core.gateway")
    email = f"new-{unique}@example.com"
    for result, failure in (
        (
            await gateway.create_user_with_password(
                UserCreateInput(email=email, first_name="boom"), PASSWORD, DEFAULT
            ),
            "Failed to create user",
        ),
        (
            await gateway.create_user(UserCreateInput(email=email, first_name="boom"), DEFAULT),
            "Failed to create user",
        ),
        (
            await gateway.update_user(user.id, UserUpdateInput(first_name="boom"), DEFAULT),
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
        # A name that leaves no slug would give the id "agent:default:".
        ("name", {"name": "?!"}, NO_SLUG),
        ("name", {"name": " \t "}, NO_SLUG),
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
