"""A write that the database refuses for a reason that is not the caller's input (a database that
takes reads only, as a hot standby does; a role whose grant was revoked; a full disk or no memory,
raised here by a trigger with the driver's own error; a table its owner has not made) is an
unavailable store, as a database out of reach is: the provider raises `ProviderUnavailableError`,
the gateway answers PROVIDER_UNAVAILABLE, and the log holds the refusal's kind and SQLSTATE, never
the statement's text nor a traceback. The server stays reachable throughout."""

from __future__ import annotations

import contextlib
import logging
import uuid
from collections.abc import Awaitable, Callable, Iterator
from typing import Any
from urllib.parse import urlsplit

import psycopg2
import pytest
from support.database_roles import role_without
from support.native import native_provider, private_database

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider
from korva.providers.native._db_errors import sqlstate_of

ORG = "default"
PASSWORD = "Refused-Passw0rd"
NEW_PASSWORD = "Refused-Passw0rd-2"
# The schema is there already; the refused connections could not bring it up to date.
REFUSED = {"auto_create_tables": False, "enable_audit_log": False}
USERS = "User store unavailable"


def _new_user() -> UserCreateInput:
    return UserCreateInput(email=f"new-{uuid.uuid4().hex[:10]}@example.com")


Call = Callable[[Any, Any], Awaitable[Any]]

# operation: (the privilege its write needs, which a revoked grant takes away, the gateway's call
# or None, the provider's call, the store's words). Each call gets (gateway or provider, the
# stored user).
OPERATIONS: dict[str, tuple[str, Call | None, Call, str]] = {
    "sign-in": (
        "INSERT ON korva.sessions",
        lambda g, u: g.authenticate(PasswordCredentials(email=u.email, password=PASSWORD), ORG),
        lambda p, u: p.create_session(u, ORG),
        "Session store unavailable",
    ),
    "sign-up": (
        "INSERT ON korva.users",
        lambda g, _: g.create_user_with_password(_new_user(), PASSWORD, ORG),
        lambda p, _: p.create_user_with_password(_new_user(), PASSWORD, ORG),
        USERS,
    ),
    "create_user": (
        "INSERT ON korva.users",
        lambda g, _: g.create_user(_new_user(), ORG),
        lambda p, _: p.create_user(_new_user(), ORG),
        USERS,
    ),
    "update_user": (
        "UPDATE ON korva.users",
        lambda g, u: g.update_user(u.id, UserUpdateInput(first_name="Ada"), ORG),
        lambda p, u: p.update_user(u.id, UserUpdateInput(first_name="Ada"), ORG),
        USERS,
    ),
    "set_user_password": (
        "UPDATE ON korva.local_credentials",
        lambda g, u: g.set_user_password(u.id, NEW_PASSWORD, ORG),
        lambda p, u: p.set_user_password(u.id, NEW_PASSWORD, ORG),
        USERS,
    ),
    "create_api_key": (
        "INSERT ON korva.api_keys",
        None,
        lambda p, _: p.create_api_key("refused", organization_id=ORG),
        "API key store unavailable",
    ),
}


@contextlib.contextmanager
def read_only(pg_url: str, url: str, _privilege: str) -> Iterator[None]:
    """New connections to the database of `url` take reads only (as on a hot standby)."""
    name = urlsplit(url).path.lstrip("/")
    admin = psycopg2.connect(pg_url)
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(f'ALTER DATABASE "{name}" SET default_transaction_read_only = on')
        yield
    finally:
        with admin.cursor() as cur:
            cur.execute(f'ALTER DATABASE "{name}" RESET default_transaction_read_only')
        admin.close()


@contextlib.contextmanager
def revoked(_pg_url: str, url: str, privilege: str) -> Iterator[None]:
    with role_without(url, privilege):
        yield


@contextlib.contextmanager
def schema_change(url: str, statements: list[str]) -> Iterator[None]:
    # The database is dropped after the test: nothing to undo.
    conn = psycopg2.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
    try:
        conn.autocommit = True
        with conn.cursor() as cur:
            for statement in statements:
                cur.execute(statement)
    finally:
        conn.close()
    yield


def raising(sqlstate: str) -> Callable[[str, str, str], contextlib.AbstractContextManager[None]]:
    """The write that `privilege` ("INSERT ON korva.sessions") allows fails with `sqlstate`: a
    trigger raises it, so the error is the driver's own (its class chosen by the SQLSTATE)."""

    def refused(_pg_url: str, url: str, privilege: str) -> contextlib.AbstractContextManager[None]:
        action, _, table = privilege.partition(" ON ")
        return schema_change(
            url,
            [
                "CREATE FUNCTION korva.refuse() RETURNS trigger LANGUAGE plpgsql AS "
                f"$$ BEGIN RAISE EXCEPTION 'refused' USING ERRCODE = '{sqlstate}'; END $$",
                f"CREATE TRIGGER refuse BEFORE {action} ON {table} "
                "FOR EACH ROW EXECUTE FUNCTION korva.refuse()",
            ],
        )

    return refused


def missing(_pg_url: str, url: str, privilege: str) -> contextlib.AbstractContextManager[None]:
    """The table that `privilege` names is not there (renamed, so its neighbours keep theirs)."""
    table = privilege.partition(" ON ")[2]
    return schema_change(url, [f"ALTER TABLE {table} RENAME TO gone"])


# refusal: (its SQLSTATE, what makes the database refuse the write `privilege` allows)
REFUSALS: dict[str, tuple[str, Callable[[str, str, str], Any]]] = {
    "read-only database": ("25006", read_only),
    "revoked grant": ("42501", revoked),
    "disk full": ("53100", raising("53100")),
    "out of memory": ("53200", raising("53200")),
    "missing table": ("42P01", missing),
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
@pytest.mark.parametrize("operation", list(OPERATIONS))
async def test_a_refused_write_is_an_unavailable_store(pg_url, operation, refusal, caplog):
    privilege, through_gateway, through_provider, message = OPERATIONS[operation]
    sqlstate, refused = REFUSALS[refusal]
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url) as owner:
            user = await owner.create_user_with_password(
                UserCreateInput(email=f"held-{uuid.uuid4().hex[:10]}@example.com"), PASSWORD, ORG
            )
        with refused(pg_url, url, privilege):
            async with native_provider(NativeProvider, url, **REFUSED) as provider:
                gateway = IAMGateway(
                    auth_provider=provider, user_store=provider, session_provider=provider
                )
                caplog.set_level(logging.DEBUG)
                if through_gateway is not None:
                    answer = await through_gateway(gateway, user)
                    # In the store's words (a sign-in on a read-only database is refused at
                    # its first write, the user's identity link).
                    assert answer.is_err and answer.error.code == ErrorCode.PROVIDER_UNAVAILABLE
                    assert answer.error.message in (message, USERS)
                with pytest.raises(ProviderUnavailableError) as raised:
                    await through_provider(provider, user)
    assert str(raised.value) == message
    assert sqlstate_of(raised.value.__cause__) == sqlstate
    logged = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert any(f"sqlstate={sqlstate}" in r.getMessage() for r in logged)
    assert not any("out of reach" in r.getMessage() for r in caplog.records)
    for record in caplog.records:
        assert record.exc_info is None and record.exc_text is None, record.getMessage()
        text = record.getMessage()
        assert not any(word in text for word in ("INSERT", "UPDATE", "SELECT", "[SQL")), text
