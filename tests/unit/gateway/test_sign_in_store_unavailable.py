"""A user store that cannot answer during sign-in (it says it is unavailable, its database fails,
a transaction conflict outlasting its retries included, or it cannot be reached) makes a failed
sign-in result that says so (`PROVIDER_UNAVAILABLE`), as an unavailable identity provider does:
never an exception, never "no such user" or a wrong password."""

import logging

import pytest
from sqlalchemy import exc as sa_exc
from support.gateway_fakes import ORG, spy
from support.memory_provider import MemoryProvider

from korva.core.exceptions import ProviderUnavailableError, UserAlreadyExistsError
from korva.core.types.inputs import PasswordCredentials
from korva.core.types.mfa import MFAMethod
from korva.core.types.result import ErrorCode

PASSWORD = "correct horse battery"
SECRET = "s3cret-parameter"


class Conflict(Exception):
    """A driver's serialization failure."""

    sqlstate = "40001"


def conflict() -> Exception:
    # SQLAlchemy's asyncpg adapter reports it as an OperationalError quoting the statement.
    return sa_exc.OperationalError("UPDATE t SET x = $1", {"x": SECRET}, Conflict(SECRET))


ERRORS = {
    "unavailable": lambda: ProviderUnavailableError("Store down"),
    "conflict": conflict,
    "refused connection": lambda: ConnectionRefusedError(111, "Connect call failed"),
}


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com", password=PASSWORD)


@pytest.fixture
def idp():
    idp = MemoryProvider("oidc", "oidc-main")
    idp.add_user(ORG, "carol@example.com", password=PASSWORD, username="carol")
    return idp


def assert_unavailable(
    result, error, audit, caplog, logged="User store unavailable during sign-in"
):
    assert result.is_err and not result.requires_mfa
    assert result.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    unavailable = result.error.cause
    assert isinstance(unavailable, ProviderUnavailableError)
    assert unavailable is error or unavailable.__cause__ is error
    assert result.error.message == str(unavailable)
    assert [(e.event_type, e.error_code) for e in audit.events] == [
        ("login_error", "provider_unavailable")
    ]
    [record] = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert record.getMessage() == logged
    assert record.error_type == type(error).__name__ and record.exc_info is None
    assert SECRET not in caplog.text


@pytest.mark.parametrize("kind", list(ERRORS))
@pytest.mark.parametrize("step", ["get_user_by_external_identity", "link_external_identity"])
async def test_resolving_the_user(gateway, provider, alice, audit, caplog, step, kind):
    error = ERRORS[kind]()
    spy(provider, step, raises=error)
    with caplog.at_level(logging.INFO, logger="korva.core.gateway"):
        result = await gateway.authenticate(
            PasswordCredentials(email=alice.email, password=PASSWORD), ORG
        )
    assert_unavailable(result, error, audit, caplog)
    if kind != "unavailable":
        assert result.error.message == "User store unavailable"


@pytest.mark.parametrize("kind", list(ERRORS))
@pytest.mark.parametrize("step", ["create_user", "link_external_identity"])
async def test_provisioning_the_user(make_gateway, idp, audit, caplog, step, kind):
    store = MemoryProvider()
    gateway = make_gateway(
        auth_provider=idp, user_store=store, session_provider=store, enable_jit_provisioning=True
    )
    error = ERRORS[kind]()
    spy(store, step, raises=error)
    with caplog.at_level(logging.INFO, logger="korva.core.gateway"):
        result = await gateway.authenticate(
            PasswordCredentials(email="carol@example.com", password=PASSWORD), ORG
        )
    assert_unavailable(result, error, audit, caplog)
    assert store.users == {}  # a user created before the link failed is removed


@pytest.mark.parametrize("kind", list(ERRORS))
async def test_reading_the_user_of_a_parallel_provisioning(make_gateway, idp, audit, caplog, kind):
    # The creation lost to a parallel sign-in's (the address is taken); the store then fails
    # while the winner's user is read.
    store = MemoryProvider()
    gateway = make_gateway(
        auth_provider=idp, user_store=store, session_provider=store, enable_jit_provisioning=True
    )
    error = ERRORS[kind]()
    lost = spy(store, "create_user", raises=UserAlreadyExistsError())
    read = store.get_user_by_external_identity

    async def read_after_the_lost_race(*args, **kwargs):
        if lost.calls:
            raise error
        return await read(*args, **kwargs)

    store.get_user_by_external_identity = read_after_the_lost_race
    with caplog.at_level(logging.INFO, logger="korva.core.gateway"):
        result = await gateway.authenticate(
            PasswordCredentials(email="carol@example.com", password=PASSWORD), ORG
        )
    assert_unavailable(result, error, audit, caplog)
    assert len(lost.calls) == 1


@pytest.mark.parametrize("kind", list(ERRORS))
async def test_creating_the_session(gateway, provider, alice, audit, caplog, kind):
    # The password was right, the session could not be stored: no wrong password either.
    error = ERRORS[kind]()
    spy(provider, "create_session", raises=error)
    with caplog.at_level(logging.INFO, logger="korva.core.gateway"):
        result = await gateway.authenticate(
            PasswordCredentials(email=alice.email, password=PASSWORD), ORG
        )
    assert_unavailable(result, error, audit, caplog, "Session store unavailable during sign-in")
    if kind != "unavailable":
        assert result.error.message == "Session store unavailable"


async def test_completing_mfa(gateway, provider, alice):
    # The hand-off's identity is bound to the challenge; the user store then fails.
    provider.mfa_required_users.add(alice.id)
    enrollment = await provider.enroll_mfa(alice.id, MFAMethod.TOTP, ORG)
    assert await provider.verify_mfa_enrollment(enrollment.id, provider.mfa_outbox[enrollment.id])
    pending = await gateway.authenticate(
        PasswordCredentials(email=alice.email, password=PASSWORD), ORG
    )
    assert pending.requires_mfa
    error = conflict()
    spy(provider, "get_user_by_external_identity", raises=error)
    spy(provider, "verify_mfa_challenge", returns=True)
    result = await gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, "123456", ORG, pending.external_identity
    )
    assert (result.error.code, result.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "User store unavailable",
    )
    assert result.error.cause.__cause__ is error
