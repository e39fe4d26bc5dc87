"""A sign-out that cannot reach the session's row has not ended the session: the native provider
answers the outage (`ProviderUnavailableError`), so the gateway's logout is no refused sign-out,
records no logout, and the session is still there to end once the database is back."""

from __future__ import annotations

from collections.abc import Awaitable
from contextlib import AbstractContextManager
from typing import Any

import pytest
from support.database_roles import role_without
from support.native import TEST_SECRET_KEY, native_provider, private_database
from support.outages import database_down

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.audit import AuditEvent, AuditEventType
from korva.core.types.inputs import UserCreateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider
from korva.providers.native._db_errors import is_connectivity_error, sqlstate_of
from korva.providers.native.utils import create_access_token

ORG = "default"
# Connections made while the grant is revoked run as a role that may read sessions, not end them.
LIMITED = {"auto_create_tables": False, "enable_audit_log": False}


async def outage_of(answer: Awaitable[Any]) -> ProviderUnavailableError:
    """The outage a gateway operation reports: raised to its caller, or answered as a failed
    result (`PROVIDER_UNAVAILABLE`) that carries it."""
    try:
        result = await answer
    except ProviderUnavailableError as exc:
        return exc
    assert result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE, result
    assert isinstance(result.error.cause, ProviderUnavailableError)
    return result.error.cause


def _stop(how: str, pg_url: str, url: str) -> AbstractContextManager[Any]:
    if how == "down":
        return database_down(pg_url, url)
    return role_without(url, "UPDATE ON korva.sessions")


def _gateway(provider: NativeProvider, events: list[AuditEvent]) -> IAMGateway:
    return IAMGateway(
        user_store=provider,
        session_provider=provider,
        audit_config=AuditConfig(callback=events.append),
    )


@pytest.mark.parametrize("how", ["down", "grant"])
async def test_a_sign_out_during_an_outage_is_the_outage(pg_url, how):
    events: list[AuditEvent] = []
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, enable_audit_log=False) as owner:
            user = await owner.create_user(UserCreateInput(email="ada@example.com"), ORG)
            token = (await owner.create_session(user, ORG)).access_token
        with _stop(how, pg_url, url):
            async with native_provider(NativeProvider, url, **LIMITED) as provider:
                gateway = _gateway(provider, events)
                outage = await outage_of(gateway.logout(token, ORG, user_id=user.id))
        assert str(outage) == "Session store unavailable"
        cause = outage.__cause__
        if how == "down":
            assert is_connectivity_error(cause)
        else:
            assert sqlstate_of(cause) == "42501"
        assert AuditEventType.LOGOUT not in [e.event_type for e in events]
        # Not ended: the session still holds, and the next sign-out ends it.
        async with native_provider(NativeProvider, url, **LIMITED) as provider:
            gateway = _gateway(provider, events)
            assert (await gateway.validate_session(token, ORG)).is_ok
            assert (await gateway.logout(token, ORG, user_id=user.id)).is_ok
            assert (await gateway.validate_session(token, ORG)).is_err
        assert [e.event_type for e in events] == [AuditEventType.LOGOUT]


async def test_a_token_that_names_no_session_text_is_still_a_refused_sign_out(pg_url):
    # A jti no stored session can have (not text, or text a column cannot hold) is the answer of
    # a bad token, false, without asking the database.
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, enable_audit_log=False) as provider:
            for jti in (7, "nul\x00"):
                token = create_access_token(
                    {"sub": "u-1", "jti": jti, "org_id": ORG, "type": "access"}, TEST_SECRET_KEY
                )
                assert await provider.revoke_session(token, ORG) is False
