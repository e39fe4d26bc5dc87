import logging

import pydantic
import pytest
from support.gateway_fakes import ORG, FailingAuditHandler, spy
from support.results import err

from korva.core._gateway.users import _strip_reserved_metadata
from korva.core.exceptions import (
    InvalidCredentialsError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.gateway import AuditConfig
from korva.core.roles.standard import StandardRole
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode

NO_STORE = (ErrorCode.NO_USER_STORE, "User store not configured")


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com", display_name="Alice")


def _pydantic_error():
    try:
        UserCreateInput(email="not-an-address")
    except pydantic.ValidationError as exc:
        return exc


# ------------------------------------------------------------------------ no user store


@pytest.mark.parametrize(
    ("operation", "args"),
    [
        ("get_user", ("u", ORG)),
        ("get_user_by_email", ("a@example.com", ORG)),
        ("update_user", ("u", UserUpdateInput(metadata={"is_platform_admin": True}), ORG)),
        ("create_user", (UserCreateInput(email="a@example.com"), ORG)),
        ("create_user_with_password", (UserCreateInput(email="a@example.com"), "pw", ORG)),
        ("set_user_password", ("u", "pw", ORG)),
        ("check_permission", ("u", "users:read", ORG)),
        ("get_user_roles", ("u", ORG)),
        ("get_user_permissions", ("u", ORG)),
    ],
)
async def test_no_user_store(make_gateway, provider, audit, caplog, operation, args):
    gateway = make_gateway(auth_provider=provider, session_provider=provider)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await getattr(gateway, operation)(*args)
    assert err(result) == NO_STORE
    assert audit.events == [] and caplog.records == []


# ------------------------------------------------------------------------ reads


async def test_get_user(gateway, provider, alice, audit):
    found = await gateway.get_user(alice.id, ORG)
    assert found.value.id == alice.id
    by_email = await gateway.get_user_by_email("alice@example.com", ORG)
    assert by_email.value.id == alice.id
    assert audit.events == []


async def test_get_user_not_found(gateway, caplog):
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await gateway.get_user("user-x", ORG)
    assert err(result) == (ErrorCode.USER_NOT_FOUND, "User not found")
    [record] = caplog.records
    assert (record.levelname, record.getMessage()) == ("WARNING", "User not found")
    assert (record.user_id, record.organization_id) == ("user-x", ORG)


async def test_get_user_by_email_not_found(gateway, caplog):
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await gateway.get_user_by_email("nobody@example.com", ORG)
    assert err(result) == (ErrorCode.USER_NOT_FOUND, "User not found")
    [record] = caplog.records
    assert (record.levelname, record.getMessage()) == ("WARNING", "User not found by email")
    assert record.organization_id == ORG
    assert "nobody@example.com" not in caplog.text


# ------------------------------------------------------------------------ writes


async def test_create_user(gateway, provider, audit):
    data = UserCreateInput(email="bob@example.com", metadata={"team": "blue"})
    create = spy(provider, "create_user")
    result = await gateway.create_user(data, ORG)
    user = result.value
    assert user.email == "bob@example.com" and user.metadata == {"team": "blue"}
    assert create.last == ((data,), {"organization_id": ORG})  # the very input object
    event = audit.only()
    assert (event.event_type, event.severity, event.message) == (
        "user_created",
        "info",
        f"User created: {user.id}",
    )
    assert (event.user_id, event.organization_id, event.details) == (user.id, ORG, {})


async def test_create_user_with_password(gateway, provider, audit):
    password = "a long enough password"
    result = await gateway.create_user_with_password(
        UserCreateInput(email="bob@example.com"), password, ORG
    )
    user = result.value
    assert await provider.verify_user_password(user.id, password, ORG)
    event = audit.only()
    assert (event.event_type, event.message, event.user_id, event.organization_id) == (
        "user_created",
        "User created with password",
        user.id,
        ORG,
    )
    assert password not in event.model_dump_json()


async def test_update_user(gateway, provider, alice, audit):
    result = await gateway.update_user(alice.id, UserUpdateInput(display_name="Al"), ORG)
    assert result.value.display_name == "Al"
    event = audit.only()
    assert (event.event_type, event.severity, event.message) == (
        "user_updated",
        "info",
        f"User updated: {alice.id}",
    )
    assert (event.user_id, event.organization_id) == (alice.id, ORG)
    assert event.details == {"updated_fields": ["display_name"]}


async def test_set_user_password(gateway, provider, alice, audit):
    password = "another long password"
    result = await gateway.set_user_password(alice.id, password, ORG)
    assert result.is_ok and result.value is None
    assert await provider.verify_user_password(alice.id, password, ORG)
    event = audit.only()
    assert (event.event_type, event.message, event.user_id, event.organization_id) == (
        "credential_password_updated",
        "User password updated",
        alice.id,
        ORG,
    )
    assert password not in event.model_dump_json()


@pytest.mark.parametrize("answer", [False, None, 0])
async def test_set_user_password_falsy_answer(gateway, provider, alice, audit, answer):
    spy(provider, "set_user_password", returns=answer)
    result = await gateway.set_user_password(alice.id, "pw", ORG)
    assert err(result) == (
        ErrorCode.INTERNAL_ERROR,
        f"Failed to set password for user '{alice.id}'.",
    )
    assert audit.events == []


WRITES = {
    "create_user": ("create_user", lambda alice: (UserCreateInput(email="b@example.com"), ORG)),
    "create_user_with_password": (
        "create_user",
        lambda alice: (UserCreateInput(email="b@example.com"), "long password", ORG),
    ),
    "update_user": ("update_user", lambda alice: (alice.id, UserUpdateInput(username="al"), ORG)),
    "set_user_password": ("set_user_password", lambda alice: (alice.id, "long password", ORG)),
}


@pytest.mark.parametrize(
    ("operation", "exc", "code"),
    [
        ("create_user", UserAlreadyExistsError(), ErrorCode.USER_ALREADY_EXISTS),
        ("create_user", ValidationError("bad data"), ErrorCode.VALIDATION_ERROR),
        ("create_user", _pydantic_error(), ErrorCode.INTERNAL_ERROR),
        ("create_user", ProviderUnavailableError(), ErrorCode.PROVIDER_UNAVAILABLE),
        ("create_user_with_password", UserAlreadyExistsError(), ErrorCode.USER_ALREADY_EXISTS),
        ("create_user_with_password", ValidationError("bad"), ErrorCode.VALIDATION_ERROR),
        ("create_user_with_password", InvalidCredentialsError("weak"), ErrorCode.VALIDATION_ERROR),
        ("create_user_with_password", RuntimeError("db"), ErrorCode.INTERNAL_ERROR),
        ("create_user_with_password", ProviderUnavailableError(), ErrorCode.PROVIDER_UNAVAILABLE),
        ("update_user", UserNotFoundError(user_id="u"), ErrorCode.USER_NOT_FOUND),
        ("update_user", UserAlreadyExistsError(), ErrorCode.USER_ALREADY_EXISTS),
        ("update_user", ValidationError("bad"), ErrorCode.VALIDATION_ERROR),
        ("update_user", ProviderUnavailableError(), ErrorCode.PROVIDER_UNAVAILABLE),
        ("set_user_password", UserNotFoundError(), ErrorCode.USER_NOT_FOUND),
        ("set_user_password", InvalidCredentialsError("too weak"), ErrorCode.VALIDATION_ERROR),
        ("set_user_password", ValidationError("too short"), ErrorCode.VALIDATION_ERROR),
        ("set_user_password", RuntimeError("db"), ErrorCode.INTERNAL_ERROR),
        ("set_user_password", ProviderUnavailableError(), ErrorCode.PROVIDER_UNAVAILABLE),
    ],
)
async def test_write_failures(gateway, provider, alice, audit, operation, exc, code):
    provider_operation, args = WRITES[operation]
    spy(provider, provider_operation, raises=exc)
    result = await getattr(gateway, operation)(*args(alice))
    assert err(result) == (code, str(exc))
    assert result.error.cause is exc and result.error.details == {}
    assert audit.events == []


def _unreachable() -> list[Exception]:
    """What a store's driver raises when its database cannot be reached."""
    from sqlalchemy import exc as sa_exc

    refused = ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)")
    return [
        refused,
        TimeoutError(),
        sa_exc.OperationalError("UPDATE korva.users SET x = $1", {"x": "secret"}, refused),
        sa_exc.InterfaceError("SELECT 1", {}, Exception("connection is closed")),
        sa_exc.TimeoutError("QueuePool limit of size 5 overflow 10 reached"),
    ]


@pytest.mark.parametrize("operation", list(WRITES))
@pytest.mark.parametrize("error", _unreachable(), ids=lambda e: type(e).__name__)
async def test_a_write_that_cannot_reach_the_database(
    gateway, provider, alice, audit, caplog, operation, error
):
    provider_operation, args = WRITES[operation]
    spy(provider, provider_operation, raises=error)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await getattr(gateway, operation)(*args(alice))
    # The store's own words, never the driver's (they name the server, or quote the statement).
    assert err(result) == (ErrorCode.PROVIDER_UNAVAILABLE, "User store unavailable")
    assert isinstance(result.error.cause, ProviderUnavailableError)
    assert result.error.cause.__cause__ is error
    assert audit.events == []
    (record,) = caplog.records
    assert record.getMessage().endswith(": user store unavailable")
    assert record.exc_info is None and record.error_type == type(error).__name__
    assert "secret" not in caplog.text and "5432" not in caplog.text


async def test_duplicate_user_with_the_real_store(gateway, alice, audit):
    result = await gateway.create_user_with_password(
        UserCreateInput(email="alice@example.com"), "long password", ORG
    )
    assert err(result) == (ErrorCode.USER_ALREADY_EXISTS, "User already exists")
    assert audit.events == []


async def test_weak_password_with_the_real_store(gateway, alice):
    result = await gateway.set_user_password(alice.id, "short", ORG)
    assert err(result) == (ErrorCode.VALIDATION_ERROR, "Password must be at least 8 characters")


async def test_audit_failure_inside_a_write_does_not_fail_it(make_gateway, provider, alice):
    gateway = make_gateway(
        user_store=provider, audit_config=AuditConfig(handlers=[FailingAuditHandler()])
    )
    assert (await gateway.update_user(alice.id, UserUpdateInput(username="al"), ORG)).is_ok


# ------------------------------------------------------------------------ RBAC


async def test_rbac_lookups(gateway, provider, alice, audit):
    provider.user_roles[(ORG, alice.id)] = ["viewer"]
    provider.set_role_permissions("viewer", ["reports:read"])
    provider.grant_permission(alice.id, "users:read", ORG)
    assert (await gateway.get_user_roles(alice.id, ORG)).value == ["viewer"]
    assert (await gateway.get_user_permissions(alice.id, ORG)).value == [
        "users:read",
        "reports:read",
    ]
    allowed = await gateway.check_permission(alice.id, "users:read", ORG)
    assert allowed.is_ok and allowed.value is True
    # A denial is a successful answer, not an error.
    denied = await gateway.check_permission(alice.id, "users:write", ORG)
    assert denied.is_ok and denied.value is False
    assert audit.events == []


async def test_check_permission_passes_the_resource(gateway, provider, alice):
    check = spy(provider, "check_permission")
    await gateway.check_permission(alice.id, "docs:read", ORG)
    await gateway.check_permission(alice.id, "docs:read", ORG, "doc-7")
    assert [c[0] for c in check.calls] == [
        (alice.id, "docs:read", ORG, None),
        (alice.id, "docs:read", ORG, "doc-7"),
    ]


# (the gateway's operation, the store's, its arguments)
READS = [
    ("get_user", "get_user_by_id", ("u", ORG)),
    ("get_user_by_email", "get_user_by_email", ("u@example.com", ORG)),
    ("check_permission", "check_permission", ("u", "p", ORG)),
    ("get_user_roles", "get_user_roles", ("u", ORG)),
    ("get_user_permissions", "get_user_permissions", ("u", ORG)),
]
READ_IDS = [operation for operation, *_ in READS]


@pytest.mark.parametrize(("operation", "store_operation", "args"), READS, ids=READ_IDS)
@pytest.mark.parametrize(
    "error",
    [ProviderUnavailableError("User store unavailable"), *_unreachable()],
    ids=lambda e: type(e).__name__,
)
async def test_a_read_of_a_store_that_could_not_answer_is_an_outage(
    gateway, provider, audit, caplog, operation, store_operation, args, error
):
    # Never "no such user" nor a denial (False): the question was not answered.
    spy(provider, store_operation, raises=error)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await getattr(gateway, operation)(*args)
    assert err(result) == (ErrorCode.PROVIDER_UNAVAILABLE, "User store unavailable")
    cause = result.error.cause
    assert isinstance(cause, ProviderUnavailableError) and error in (cause, cause.__cause__)
    assert audit.events == []
    (record,) = caplog.records
    assert record.getMessage() == (
        f"Failed to {operation.replace('_', ' ')}: user store unavailable"
    )
    assert record.exc_info is None and "secret" not in caplog.text


@pytest.mark.parametrize(("operation", "store_operation", "args"), READS, ids=READ_IDS)
async def test_other_read_errors_reach_the_caller(
    gateway, provider, operation, store_operation, args
):
    spy(provider, store_operation, raises=RuntimeError("bug"))
    with pytest.raises(RuntimeError, match="bug"):
        await getattr(gateway, operation)(*args)


# ------------------------------------------------------------------------ reserved metadata


async def test_create_strips_platform_admin(gateway, provider, caplog):
    data = UserCreateInput(
        email="eve@example.com", metadata={"is_platform_admin": True, "team": "red"}
    )
    create = spy(provider, "create_user")
    with caplog.at_level(logging.WARNING, logger="korva.core.gateway"):
        result = await gateway.create_user(data, ORG)
    [sent], _ = create.last
    assert sent.metadata == {"team": "red"}
    assert result.value.metadata == {"team": "red"}
    assert not result.value.has_standard_role(StandardRole.PLATFORM_ADMIN)
    # The caller's record is untouched.
    assert data.metadata == {"is_platform_admin": True, "team": "red"}
    [record] = caplog.records
    assert record.getMessage() == "Reserved metadata keys stripped from create_user"
    assert record.stripped_keys == ["is_platform_admin"]
    assert not hasattr(record, "user_id")


async def test_update_strips_everything_reserved(gateway, provider, alice, audit, caplog):
    update = spy(provider, "update_user")
    with caplog.at_level(logging.WARNING, logger="korva.core.gateway"):
        await gateway.update_user(alice.id, UserUpdateInput(metadata={"created_via": "cli"}), ORG)
    [_, sent], _ = update.last
    assert sent.metadata is None
    assert audit.only().details == {"updated_fields": []}
    [record] = caplog.records
    assert record.getMessage() == "Reserved metadata keys stripped from update_user"
    assert record.stripped_keys == ["created_via"] and record.user_id == alice.id


async def test_create_with_password_strips_both_keys(gateway, provider, caplog):
    data = UserCreateInput(
        email="eve@example.com", metadata={"created_via": "x", "is_platform_admin": 1}
    )
    create = spy(provider, "create_user_with_password")
    with caplog.at_level(logging.WARNING, logger="korva.core.gateway"):
        await gateway.create_user_with_password(data, "long password", ORG)
    [sent, _], _ = create.last
    assert sent.metadata is None
    [record] = caplog.records
    assert record.getMessage() == "Reserved metadata keys stripped from create_user_with_password"
    assert sorted(record.stripped_keys) == ["created_via", "is_platform_admin"]


@pytest.mark.parametrize(
    "data",
    [
        UserCreateInput(email="a@example.com"),
        UserCreateInput(email="a@example.com", metadata={"team": "x"}),
        UserUpdateInput(),
        UserUpdateInput(metadata={}),
        UserUpdateInput(metadata={"team": "x", "platform_admin": True}),
    ],
)
def test_strip_leaves_clean_input_alone(data, caplog):
    with caplog.at_level(logging.WARNING, logger="korva.core.gateway"):
        assert _strip_reserved_metadata(data, "op", "u") is data
    assert caplog.records == []


def test_strip_keeps_order_and_type():
    data = UserUpdateInput(metadata={"b": 1, "is_platform_admin": True, "a": 2}, username="x")
    stripped = _strip_reserved_metadata(data, "op")
    assert type(stripped) is UserUpdateInput
    assert list(stripped.metadata) == ["b", "a"] and stripped.username == "x"
