from datetime import UTC, datetime, timedelta, timezone

import pydantic
import pytest

from korva.core import token_manager as tm
from korva.core.token_manager import (
    ManagedToken,
    RefreshStrategy,
    TokenManager,
    TokenManagerConfig,
)
from korva.core.types.auth import AuthToken
from korva.core.types.result import ErrorCode

NOON = datetime(2025, 1, 1, 12, 0, 0, tzinfo=UTC)


def test_module_surface():
    assert tm.__all__ == [
        "AuditCallback",
        "Clock",
        "ManagedToken",
        "RefreshCallback",
        "RefreshStrategy",
        "TokenManager",
        "TokenManagerConfig",
    ]
    assert tm.logger.name == "korva.core.token_manager"
    assert len(tm._NON_RETRYABLE_ERRORS) == 13
    assert ErrorCode.PROVIDER_ERROR not in tm._NON_RETRYABLE_ERRORS
    assert tm._TERMINAL_ERRORS == {ErrorCode.AGENT_REVOKED, ErrorCode.SCOPE_ESCALATION_DENIED}
    assert [m.value for m in RefreshStrategy] == ["on_demand", "background", "disabled"]
    assert RefreshStrategy.BACKGROUND == "background"


def test_config_defaults_and_frozen():
    config = TokenManagerConfig()
    assert config.model_dump() == {
        "refresh_threshold_ratio": 0.25,
        "check_interval_seconds": 30.0,
        "max_retry_attempts": 3,
        "retry_delay_seconds": 5.0,
        "retry_backoff_multiplier": 2.0,
        "refresh_strategy": RefreshStrategy.ON_DEMAND,
        "max_scopes": None,
    }
    with pytest.raises(pydantic.ValidationError):
        config.max_retry_attempts = 5


@pytest.mark.parametrize(
    ("field", "value", "ok"),
    [
        ("max_retry_attempts", 10, True),
        ("max_retry_attempts", 0, False),
        ("max_retry_attempts", 11, False),
        ("refresh_threshold_ratio", 0.0, False),
        ("refresh_threshold_ratio", 1.0, False),
        ("refresh_threshold_ratio", 0.5, True),
        ("check_interval_seconds", 0.0, False),
        ("retry_delay_seconds", 0.0, True),
        ("retry_delay_seconds", -0.1, False),
        ("retry_backoff_multiplier", 1.0, True),
        ("retry_backoff_multiplier", 0.99, False),
    ],
)
def test_config_bounds(field, value, ok):
    if ok:
        assert getattr(TokenManagerConfig(**{field: value}), field) == value
    else:
        with pytest.raises(pydantic.ValidationError):
            TokenManagerConfig(**{field: value})


@pytest.mark.parametrize("org", ["", "   ", None])
def test_organization_id_required(gateway, org):
    with pytest.raises(ValueError, match="^organization_id is required: refreshes are always"):
        TokenManager(gateway, org)


def test_fresh_manager_state(gateway):
    manager = TokenManager(gateway, "  org  ")
    assert manager.organization_id == "  org  "
    assert manager.config == TokenManagerConfig()
    assert manager.current_token is None
    assert manager.refresh_count == 0
    assert manager.last_error is None
    assert manager.is_background_refresh_running is False
    assert manager.scope_ceiling is None


def test_initial_token_snapshot(gateway, clock, make_token):
    token = make_token(lifetime=-5)  # expired tokens are accepted as they are
    manager = TokenManager(gateway, "org", token, clock=clock)
    snapshot = manager.current_token
    assert snapshot.auth_token is token
    assert snapshot.acquired_at == clock.now
    assert snapshot.generation == 0
    assert manager.refresh_count == 0
    with pytest.raises(AttributeError):
        snapshot.generation = 3


def test_constructor_touches_nothing(gateway, source, events, make_token):
    TokenManager(
        gateway, "org", make_token(), refresh_callback=source, audit_callback=events.append
    )
    assert source.calls == [] and events == [] and gateway.refresh_calls == []
    assert gateway.agent_provider.calls == []


@pytest.mark.parametrize(
    ("scope", "max_scopes", "expected"),
    [
        ("a:read  b:write", None, {"a:read", "b:write"}),
        ("a:read\tb:write\n", None, {"a:read", "b:write"}),
        ("", None, set()),
        ("   ", None, set()),
        (None, None, None),
        ("a:read", ["*"], {"*"}),
        ("a:read", [], set()),
    ],
)
def test_scope_ceiling_at_construction(gateway, make_token, scope, max_scopes, expected):
    config = TokenManagerConfig(max_scopes=max_scopes)
    manager = TokenManager(gateway, "org", make_token(scope=scope), config)
    assert manager.scope_ceiling == expected


def test_scope_ceiling_is_a_copy(gateway, make_token):
    manager = TokenManager(gateway, "org", make_token(scope="a:read"))
    manager.scope_ceiling.add("b:write")
    assert manager.scope_ceiling == {"a:read"}


def _snapshot(expires_at, acquired_at=NOON - timedelta(hours=1)):
    return ManagedToken(
        auth_token=AuthToken(access_token="t", expires_at=expires_at),
        acquired_at=acquired_at,
        generation=0,
    )


@pytest.mark.parametrize(
    ("now", "remaining", "expired"),
    [
        (NOON - timedelta(seconds=30), 30.0, False),
        (NOON, 0.0, True),
        (NOON + timedelta(seconds=10), -10.0, True),
    ],
)
def test_snapshot_remaining_and_expiry(now, remaining, expired):
    snapshot = _snapshot(NOON)
    assert snapshot.seconds_remaining(now) == remaining
    assert snapshot.is_expired(now) is expired


def test_snapshot_without_expiry():
    snapshot = _snapshot(None)
    assert snapshot.expires_at is None
    assert snapshot.lifetime_seconds() is None
    assert snapshot.seconds_remaining(NOON) is None
    assert snapshot.is_expired(NOON + timedelta(days=3650)) is False


def test_snapshot_normalises_times():
    naive = _snapshot(datetime(2025, 1, 1, 12, 0, 0))
    assert naive.expires_at == NOON and naive.expires_at.tzinfo is not None
    plus_two = timezone(timedelta(hours=2))
    zoned = _snapshot(datetime(2025, 1, 1, 14, 0, 0, tzinfo=plus_two))
    assert zoned.expires_at.tzinfo is plus_two
    assert zoned.seconds_remaining(NOON) == 0.0
    assert _snapshot(NOON).lifetime_seconds() == 3600.0
    assert _snapshot(NOON, acquired_at=datetime(2025, 1, 1, 11, 0, 0)).lifetime_seconds() == 3600.0
    assert _snapshot(NOON, acquired_at=NOON + timedelta(seconds=1)).lifetime_seconds() == -1.0


def test_helpers():
    naive = datetime(2025, 1, 1, 12, 0, 0)
    assert tm._as_aware(None) is None
    assert tm._as_aware(naive) == NOON
    other = datetime(2025, 1, 1, 12, tzinfo=timezone(timedelta(hours=-5)))
    assert tm._as_aware(other) is other
    assert tm._utc_now().tzinfo is not None
    assert tm._parse_scopes(AuthToken(access_token="t")) is None
    assert tm._parse_scopes(AuthToken(access_token="t", scope=" a  b\tc ")) == {"a", "b", "c"}
