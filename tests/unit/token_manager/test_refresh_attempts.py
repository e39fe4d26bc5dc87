import logging
from datetime import datetime, timedelta

import pytest
from unit.token_manager._fakes import AGENT, ORG, failing

from korva.core.types.auth import AuthToken
from korva.core.types.result import ErrorCode, Result

LOGGER = "korva.core.token_manager"


def _warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


async def test_retryable_failures_back_off(
    make_manager, make_token, source, sleeper, events, caplog
):
    source.script = [
        failing(message="down 1"),
        failing(message="down 2"),
        failing(message="down 3"),
    ]
    manager = make_manager(initial_token=make_token(), refresh_callback=source)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await manager.force_refresh()
    assert result.error.message == "down 3"
    assert len(source.calls) == 3
    assert sleeper.delays == [5.0, 10.0]
    assert _warnings(caplog) == [
        "Token refresh attempt 1/3 failed (provider_error); retrying in 5.0s",
        "Token refresh attempt 2/3 failed (provider_error); retrying in 10.0s",
    ]
    assert manager.last_error is result.error
    (event,) = events
    assert event.details["attempts"] == 3


async def test_retry_then_success(make_manager, make_token, source, sleeper):
    source.script = [failing(ErrorCode.RATE_LIMITED)]
    manager = make_manager(
        initial_token=make_token(),
        refresh_callback=source,
        cfg={"retry_delay_seconds": 0.0, "retry_backoff_multiplier": 3.0},
    )
    result = await manager.force_refresh()
    assert result.value.access_token == "new-1"
    assert sleeper.delays == [0.0]  # a zero wait is still awaited
    assert manager.last_error is None


@pytest.mark.parametrize(
    ("cfg", "script"),
    [
        ({"max_retry_attempts": 1}, [failing()]),
        ({}, [failing(ErrorCode.INVALID_CREDENTIALS)]),
        ({}, [failing(ErrorCode.AGENT_REVOKED)]),
    ],
)
async def test_single_attempt_outcomes(
    make_manager, make_token, source, sleeper, events, caplog, cfg, script
):
    source.script = list(script)
    manager = make_manager(initial_token=make_token(), refresh_callback=source, cfg=cfg)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await manager.force_refresh()
    assert result.is_err
    assert len(source.calls) == 1 and sleeper.delays == []
    assert _warnings(caplog) == []
    assert [e.details["attempts"] for e in events] == [1]
    # A source error is never latched, whatever its code.
    assert manager._denial is None and manager._terminal is False


async def test_failed_refresh_falls_back_to_unexpired_cache(
    make_manager, make_token, source, clock, events
):
    source.script = [
        failing(ErrorCode.INVALID_TOKEN, "gone"),
        failing(ErrorCode.INVALID_TOKEN, "gone"),
    ]
    manager = make_manager(initial_token=make_token(), refresh_callback=source)
    clock.advance(3000)
    served = await manager.get_valid_token()
    assert served.value.access_token == "initial"
    assert manager.last_error.message == "gone"
    assert len(events) == 1
    forced = await manager.force_refresh()
    assert forced.error.message == "gone"


async def test_exception_becomes_provider_error(make_manager, make_token, source):
    boom = RuntimeError("callback exploded")
    source.script = [boom]
    manager = make_manager(
        initial_token=make_token(), refresh_callback=source, cfg={"max_retry_attempts": 1}
    )
    error = (await manager.force_refresh()).error
    assert (error.code, error.message, error.details, error.cause) == (
        ErrorCode.PROVIDER_ERROR,
        "callback exploded",
        {},
        boom,
    )


async def test_callback_arguments(make_manager, make_token, source):
    token = make_token()
    manager = make_manager(initial_token=token, refresh_callback=source)
    await manager.force_refresh()
    await make_manager(refresh_callback=source).force_refresh()
    assert source.calls[0] == (ORG, token)
    assert source.calls[1] == (ORG, None)


class TestGatewaySource:
    async def test_uses_refresh_token(self, make_manager, make_token, gateway):
        manager = make_manager(initial_token=make_token(refresh="r-0"))
        result = await manager.force_refresh()
        assert result.value.access_token == "gw-1"
        assert gateway.refresh_calls == [("r-0", ORG)]

    @pytest.mark.parametrize("refresh", [None, ""])
    async def test_no_refresh_token(self, make_manager, make_token, gateway, refresh):
        manager = make_manager(initial_token=make_token(refresh=refresh))
        error = (await manager.force_refresh()).error
        assert (error.code, error.message) == (
            ErrorCode.INVALID_TOKEN,
            "No refresh token available",
        )
        assert gateway.refresh_calls == []

    async def test_no_initial_token(self, make_manager):
        result = await make_manager().get_valid_token()
        assert result.error.message == "No refresh token available"

    @pytest.mark.parametrize("offset", [0, -1])
    async def test_expired_refresh_token(self, make_manager, make_token, gateway, clock, offset):
        naive_expiry = (clock.now + timedelta(seconds=offset)).replace(tzinfo=None)
        manager = make_manager(initial_token=make_token(refresh_expires_at=naive_expiry))
        error = (await manager.force_refresh()).error
        assert error.code is ErrorCode.SESSION_EXPIRED
        assert error.message == "Refresh token has expired; re-authentication is required"
        assert gateway.refresh_calls == []

    async def test_gateway_exception_retried(self, make_manager, make_token, gateway, sleeper):
        gateway.script = [ConnectionError("reset")]
        manager = make_manager(initial_token=make_token())
        assert (await manager.force_refresh()).value.access_token == "gw-1"
        assert len(gateway.refresh_calls) == 2 and sleeper.delays == [5.0]

    async def test_gateway_error_not_retried(self, make_manager, make_token, gateway):
        gateway.script = [
            Result.err_from_code(ErrorCode.INVALID_TOKEN, "Refresh token is invalid or expired")
        ]
        manager = make_manager(initial_token=make_token())
        assert (await manager.force_refresh()).error.code is ErrorCode.INVALID_TOKEN
        assert len(gateway.refresh_calls) == 1


class TestKeepsRefreshToken:
    @pytest.mark.parametrize("returned", [None, ""])
    async def test_missing_refresh_token_keeps_previous(
        self, make_manager, make_token, gateway, clock, returned
    ):
        refresh_expiry = clock.now + timedelta(days=7)
        gateway.script = [
            Result.ok(
                AuthToken(
                    access_token="a-1",
                    expires_at=clock.now + timedelta(hours=1),
                    refresh_token=returned,
                )
            )
        ]
        manager = make_manager(
            initial_token=make_token(refresh="r-0", refresh_expires_at=refresh_expiry)
        )
        result = await manager.force_refresh()
        installed = manager.current_token.auth_token
        assert result.value is installed
        assert (installed.access_token, installed.refresh_token) == ("a-1", "r-0")
        assert installed.refresh_expires_at == refresh_expiry
        # The kept refresh token drives the next refresh.
        await manager.force_refresh()
        assert [call[0] for call in gateway.refresh_calls] == ["r-0", "r-0"]

    async def test_new_refresh_token_replaces(self, make_manager, make_token, gateway, clock):
        manager = make_manager(
            initial_token=make_token(
                refresh="r-0", refresh_expires_at=clock.now + timedelta(days=7)
            )
        )
        await manager.force_refresh()
        installed = manager.current_token.auth_token
        assert installed.refresh_token == "gw-refresh-1"
        assert installed.refresh_expires_at is None
        await manager.force_refresh()
        assert [call[0] for call in gateway.refresh_calls] == ["r-0", "gw-refresh-1"]

    async def test_nothing_to_keep(self, make_manager, source, clock):
        source.script = [AuthToken(access_token="a-1", expires_at=clock.now + timedelta(hours=1))]
        manager = make_manager(refresh_callback=source)
        assert (await manager.get_valid_token()).value.refresh_token is None


class TestCandidateValidation:
    @pytest.mark.parametrize(
        ("token", "code", "message"),
        [
            (
                AuthToken(access_token=""),
                ErrorCode.INVALID_TOKEN,
                "Refresh source returned an empty access token",
            ),
            (
                AuthToken(access_token=" \t "),
                ErrorCode.INVALID_TOKEN,
                "Refresh source returned an empty access token",
            ),
            (
                AuthToken(access_token="x", expires_at=datetime(2025, 1, 1, 12, 0, 0)),
                ErrorCode.SESSION_EXPIRED,
                "Refresh source returned a token that is already expired",
            ),
        ],
    )
    async def test_rejected_and_not_retried(
        self, make_manager, make_token, source, events, token, code, message
    ):
        source.script = [token]
        manager = make_manager(initial_token=make_token(), refresh_callback=source)
        result = await manager.force_refresh()
        assert (result.error.code, result.error.message) == (code, message)
        assert len(source.calls) == 1
        assert manager.current_token.auth_token.access_token == "initial"
        assert manager._denial is None
        assert [(e.event_type, e.details["attempts"]) for e in events] == [
            ("token_validation_failed", 1)
        ]

    async def test_ceiling_narrows_then_denies(self, make_manager, make_token, source, events):
        source.script = [
            AuthToken(access_token="a", scope="calendar:read calendar:write"),
            AuthToken(access_token="b", scope="calendar:read calendar:delete"),
        ]
        manager = make_manager(
            initial_token=make_token(scope="calendar:*"), refresh_callback=source
        )
        assert (await manager.force_refresh()).is_ok
        assert manager.scope_ceiling == {"calendar:read", "calendar:write"}
        error = (await manager.force_refresh()).error
        assert error.code is ErrorCode.SCOPE_ESCALATION_DENIED
        assert error.message == (
            "Refreshed token widens authority with scopes not permitted by the ceiling: calendar:delete"
        )
        assert error.details == {
            "widened_scopes": ["calendar:delete"],
            "scope_ceiling": ["calendar:read", "calendar:write"],
        }
        assert manager._terminal is True
        assert manager.current_token.auth_token.access_token == "a"
        # Latched, not reported as a refresh failure.
        assert [e.event_type for e in events] == [
            "token_refreshed",
            "delegation_scope_escalation_denied",
        ]

    async def test_widened_scopes_sorted_in_message(self, make_manager, make_token, source):
        source.script = [AuthToken(access_token="a", scope="z:1 b:1 m:1 a:read")]
        manager = make_manager(initial_token=make_token(scope="a:read"), refresh_callback=source)
        assert (await manager.force_refresh()).error.message.endswith(": b:1, m:1, z:1")

    async def test_concrete_ceiling_refuses_wildcard(self, make_manager, make_token, source):
        source.script = [AuthToken(access_token="a", scope="*")]
        manager = make_manager(
            initial_token=make_token(scope="calendar:read"), refresh_callback=source
        )
        assert (await manager.force_refresh()).error.details["widened_scopes"] == ["*"]

    async def test_undeclared_scope_accepted(self, make_manager, make_token, source):
        source.script = [AuthToken(access_token="a")]
        manager = make_manager(
            initial_token=make_token(scope="calendar:read"), refresh_callback=source
        )
        assert (await manager.force_refresh()).is_ok
        assert manager.scope_ceiling == {"calendar:read"}

    async def test_empty_scope_with_ceiling_empties_it(self, make_manager, make_token, source):
        source.script = [
            AuthToken(access_token="a", scope=""),
            AuthToken(access_token="b", scope="calendar:read"),
        ]
        manager = make_manager(
            initial_token=make_token(scope="calendar:read"), refresh_callback=source
        )
        assert (await manager.force_refresh()).is_ok
        assert manager.scope_ceiling == set()
        assert (await manager.force_refresh()).error.code is ErrorCode.SCOPE_ESCALATION_DENIED

    @pytest.mark.parametrize(("scope", "declared"), [("", []), ("b:1 a:1", ["a:1", "b:1"])])
    async def test_no_ceiling_denies_declared_scopes(self, make_manager, source, scope, declared):
        source.script = [AuthToken(access_token="a", scope=scope)]
        manager = make_manager(refresh_callback=source)
        error = (await manager.get_valid_token()).error
        assert error.code is ErrorCode.SCOPE_ESCALATION_DENIED
        assert error.message == (
            "Refreshed token declares scopes but no authority ceiling is known; set "
            "TokenManagerConfig.max_scopes to declare the scopes this token may ever hold"
        )
        assert error.details == {"refreshed_scopes": declared}
        assert manager._terminal is True

    async def test_max_scopes_overrides_initial_scope(self, make_manager, make_token, source):
        source.script = [AuthToken(access_token="a", scope="docs:read")]
        manager = make_manager(
            initial_token=make_token(scope="calendar:read"),
            refresh_callback=source,
            cfg={"max_scopes": ["docs:*"]},
        )
        assert (await manager.force_refresh()).is_ok
        assert manager.scope_ceiling == {"docs:read"}


async def test_install_event_and_counters(make_manager, make_token, source, clock, events):
    manager = make_manager(
        initial_token=make_token(), refresh_callback=source, agent_id=AGENT, user_id="user-1"
    )
    await manager.get_valid_token()  # fresh: nothing happens
    await manager.force_refresh()
    clock.advance(3000)
    await manager.get_valid_token()
    assert manager.refresh_count == 2
    assert manager.current_token.generation == manager._generation == 2
    assert manager.current_token.acquired_at == clock.now
    first, second = events
    assert first.model_dump(
        include={
            "event_type",
            "severity",
            "user_id",
            "organization_id",
            "resource_id",
            "message",
            "error_code",
        }
    ) == {
        "event_type": "token_refreshed",
        "severity": "info",
        "user_id": "user-1",
        "organization_id": ORG,
        "resource_id": AGENT,
        "message": "Access token refreshed",
        "error_code": None,
    }
    assert first.details == {
        "refresh_strategy": "on_demand",
        "refresh_count": 1,
        "agent_id": AGENT,
        "forced": True,
        "generation": 1,
    }
    assert (
        second.details["forced"],
        second.details["generation"],
        second.details["refresh_count"],
    ) == (False, 2, 2)
