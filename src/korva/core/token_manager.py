"""Keeps a long-running agent's access token fresh.

The manager never mints, signs or extends a credential: every token it serves came from the
gateway's session refresh or from a caller-supplied refresh callback. On top of whatever the
source returns it enforces the same invariants for both sources: a refreshed token never widens
authority, a revoked or suspended agent never gets a fresh token, every failed check is an error
result, and every denial and failed refresh is audited. Token strings never reach logs or audit
details.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
from collections.abc import AsyncIterator, Awaitable, Callable
from dataclasses import dataclass
from datetime import UTC, datetime
from enum import Enum
from typing import TYPE_CHECKING, Any

from pydantic import ConfigDict, Field

from korva.core._record import Record
from korva.core.scope_utils import is_permitted
from korva.core.types.agent import AgentStatus
from korva.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from korva.core.types.auth import AuthToken
from korva.core.types.result import Error, ErrorCode, Result

if TYPE_CHECKING:
    from korva.core.gateway import IAMGateway

__all__ = [
    "AuditCallback",
    "Clock",
    "ManagedToken",
    "RefreshCallback",
    "RefreshStrategy",
    "TokenManager",
    "TokenManagerConfig",
]

logger = logging.getLogger(__name__)

RefreshCallback = Callable[[str, AuthToken | None], Awaitable[Result[AuthToken]]]
AuditCallback = Callable[[AuditEvent], None]
Clock = Callable[[], datetime]

_NON_RETRYABLE_ERRORS: frozenset[ErrorCode] = frozenset(
    {
        ErrorCode.ACCOUNT_LOCKED,
        ErrorCode.AGENT_NOT_FOUND,
        ErrorCode.AGENT_REVOKED,
        ErrorCode.AGENT_SUSPENDED,
        ErrorCode.CONFIGURATION_ERROR,
        ErrorCode.INVALID_CREDENTIALS,
        ErrorCode.INVALID_TOKEN,
        ErrorCode.NO_AUTH_PROVIDER,
        ErrorCode.NO_SESSION_PROVIDER,
        ErrorCode.PERMISSION_DENIED,
        ErrorCode.SCOPE_ESCALATION_DENIED,
        ErrorCode.SESSION_EXPIRED,
        ErrorCode.SESSION_NOT_FOUND,
    }
)

_TERMINAL_ERRORS: frozenset[ErrorCode] = frozenset(
    {ErrorCode.AGENT_REVOKED, ErrorCode.SCOPE_ESCALATION_DENIED}
)


class RefreshStrategy(str, Enum):  # noqa: UP042 - members format as qualified names
    """Which automatic refreshes the manager may perform."""

    ON_DEMAND = "on_demand"
    BACKGROUND = "background"
    DISABLED = "disabled"


class TokenManagerConfig(Record):
    """Refresh policy of a `TokenManager`; fixed once built."""

    model_config = ConfigDict(frozen=True)

    refresh_threshold_ratio: float = Field(
        default=0.25,
        gt=0.0,
        lt=1.0,
        description="Fraction of the lifetime left at which the token enters the refresh zone",
    )
    check_interval_seconds: float = Field(
        default=30.0, gt=0.0, description="Sleep of the background loop between checks"
    )
    max_retry_attempts: int = Field(
        default=3, ge=1, le=10, description="Attempts per refresh, the first included"
    )
    retry_delay_seconds: float = Field(
        default=5.0, ge=0.0, description="Base delay between refresh attempts"
    )
    retry_backoff_multiplier: float = Field(
        default=2.0, ge=1.0, description="Factor applied to the delay per further attempt"
    )
    refresh_strategy: RefreshStrategy = Field(
        default=RefreshStrategy.ON_DEMAND, description="Which automatic refreshes are permitted"
    )
    max_scopes: list[str] | None = Field(
        default=None,
        description="Authority ceiling; when unset, the initial token's scopes are the ceiling",
    )


def _as_aware(value: datetime | None) -> datetime | None:
    if value is None:
        return None
    if value.tzinfo is None:
        return value.replace(tzinfo=UTC)
    return value


def _parse_scopes(token: AuthToken) -> set[str] | None:
    # None means "declares nothing", which is not the same as an empty scope string.
    if token.scope is None:
        return None
    return set(token.scope.split())


def _utc_now() -> datetime:
    return datetime.now(UTC)


@dataclass(frozen=True)
class ManagedToken:
    """Immutable snapshot of the token a manager owns; replaced whole on every install."""

    auth_token: AuthToken
    acquired_at: datetime
    generation: int

    @property
    def expires_at(self) -> datetime | None:
        return _as_aware(self.auth_token.expires_at)

    def lifetime_seconds(self) -> float | None:
        expires_at = self.expires_at
        if expires_at is None:
            return None
        acquired_at = _as_aware(self.acquired_at)
        assert acquired_at is not None
        return (expires_at - acquired_at).total_seconds()

    def seconds_remaining(self, now: datetime) -> float | None:
        expires_at = self.expires_at
        if expires_at is None:
            return None
        return (expires_at - now).total_seconds()

    def is_expired(self, now: datetime) -> bool:
        remaining = self.seconds_remaining(now)
        if remaining is None:
            return False
        return remaining <= 0


class TokenManager:
    """Serves a valid access token to an agent, refreshing it through the gateway or a callback."""

    def __init__(
        self,
        gateway: IAMGateway,
        organization_id: str,
        initial_token: AuthToken | None = None,
        config: TokenManagerConfig | None = None,
        refresh_callback: RefreshCallback | None = None,
        audit_callback: AuditCallback | None = None,
        agent_id: str | None = None,
        user_id: str | None = None,
        clock: Clock | None = None,
    ) -> None:
        if not organization_id or not organization_id.strip():
            raise ValueError(
                "organization_id is required: refreshes are always organization-scoped"
            )
        self._gateway = gateway
        self._organization_id = organization_id
        self._config = config if config is not None else TokenManagerConfig()
        self._refresh_callback = refresh_callback
        self._audit_callback = audit_callback
        self._agent_id = agent_id
        self._user_id = user_id
        self._now: Clock = clock if clock is not None else _utc_now

        self._current: ManagedToken | None = None
        if initial_token is not None:
            self._current = ManagedToken(
                auth_token=initial_token, acquired_at=self._now(), generation=0
            )

        self._scope_ceiling: set[str] | None
        if self._config.max_scopes is not None:
            self._scope_ceiling = set(self._config.max_scopes)
        elif initial_token is not None:
            self._scope_ceiling = _parse_scopes(initial_token)
        else:
            self._scope_ceiling = None

        self._lock = asyncio.Lock()
        self._generation = 0
        self._refresh_count = 0
        self._last_error: Error | None = None
        self._denial: Error | None = None
        self._terminal = False
        self._background_task: asyncio.Task[None] | None = None
        self._background_depth = 0

    # -- properties -------------------------------------------------------------------------

    @property
    def organization_id(self) -> str:
        return self._organization_id

    @property
    def config(self) -> TokenManagerConfig:
        return self._config

    @property
    def current_token(self) -> ManagedToken | None:
        return self._current

    @property
    def refresh_count(self) -> int:
        return self._refresh_count

    @property
    def last_error(self) -> Error | None:
        return self._last_error

    @property
    def is_background_refresh_running(self) -> bool:
        return self._background_task is not None and not self._background_task.done()

    @property
    def scope_ceiling(self) -> set[str] | None:
        if self._scope_ceiling is None:
            return None
        return set(self._scope_ceiling)

    # -- serving ----------------------------------------------------------------------------

    async def get_valid_token(self) -> Result[AuthToken]:
        if self._terminal and self._denial is not None:
            return Result.err(self._denial)
        observed_generation = self._generation
        current = self._current
        if self._denial is None and current is not None and not self._should_refresh(current):
            return Result.ok(current.auth_token)
        if self._config.refresh_strategy == RefreshStrategy.DISABLED:
            return self._serve_without_refresh(current)
        return await self._refresh(force=False, observed_generation=observed_generation)

    async def get_headers(self) -> Result[dict[str, str]]:
        result = await self.get_valid_token()
        if result.is_err:
            return Result.err(result.error)
        token = result.value
        token_type = token.token_type if isinstance(token.token_type, str) else ""
        if not token_type:
            token_type = "Bearer"
        return Result.ok({"Authorization": f"{token_type} {token.access_token}"})

    async def force_refresh(self) -> Result[AuthToken]:
        if self._terminal and self._denial is not None:
            return Result.err(self._denial)
        return await self._refresh(force=True, observed_generation=self._generation)

    # -- background refresh -----------------------------------------------------------------

    @contextlib.asynccontextmanager
    async def auto_refresh_context(self) -> AsyncIterator[TokenManager]:
        self._start_background_refresh()
        try:
            yield self
        except asyncio.CancelledError:
            # Stopping re-raises a cancellation of this task; the block's own cancellation is
            # already on its way out and is the one to report, unchanged.
            with contextlib.suppress(asyncio.CancelledError):
                await self._stop_background_refresh()
            raise
        except BaseException:
            await self._stop_background_refresh()
            raise
        else:
            await self._stop_background_refresh()

    def _start_background_refresh(self) -> None:
        self._background_depth += 1
        strategy = self._config.refresh_strategy
        if strategy != RefreshStrategy.BACKGROUND:
            if strategy == RefreshStrategy.DISABLED:
                logger.warning("auto_refresh_context is a no-op: refresh_strategy is DISABLED")
            return
        if self.is_background_refresh_running:
            return
        self._background_task = asyncio.get_running_loop().create_task(self._background_loop())

    async def _stop_background_refresh(self) -> None:
        self._background_depth = max(0, self._background_depth - 1)
        if self._background_depth > 0:
            return
        task, self._background_task = self._background_task, None
        if task is None or task.done():
            return
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            # The loop ends with the cancellation requested above; but when this task is being
            # cancelled itself, that cancellation belongs to the caller and must go on.
            current = asyncio.current_task()
            if current is not None and current.cancelling():
                raise

    async def _background_loop(self) -> None:
        while True:
            try:
                await asyncio.sleep(self._config.check_interval_seconds)
                if self._terminal:
                    logger.warning(
                        "Background refresh stopping: token manager is in a terminal denied state"
                    )
                    return
                current = self._current
                if current is None or self._should_refresh(current) or self._denial is not None:
                    result = await self._refresh(force=False, observed_generation=self._generation)
                    if result.is_err:
                        logger.warning("Background refresh failed: %s", result.error.message)
            except Exception:
                logger.exception("Unexpected error in background refresh loop; continuing")

    # -- refresh pipeline -------------------------------------------------------------------

    def _should_refresh(self, token: ManagedToken) -> bool:
        remaining = token.seconds_remaining(self._now())
        if remaining is None:
            return False
        if remaining <= 0:
            return True
        lifetime = token.lifetime_seconds()
        if lifetime is None or lifetime <= 0:
            return True
        return remaining <= lifetime * self._config.refresh_threshold_ratio

    def _serve_without_refresh(self, current: ManagedToken | None) -> Result[AuthToken]:
        if self._denial is not None:
            return Result.err(self._denial)
        if current is not None and not current.is_expired(self._now()):
            return Result.ok(current.auth_token)
        return Result.err_from_code(
            ErrorCode.SESSION_EXPIRED,
            "Token needs refreshing but refresh_strategy is DISABLED; call force_refresh()",
        )

    async def _refresh(self, *, force: bool, observed_generation: int) -> Result[AuthToken]:
        async with self._lock:
            if self._terminal and self._denial is not None:
                return Result.err(self._denial)
            adopted = self._adopt_peer_refresh(observed_generation)
            if adopted is not None:
                return adopted
            previous = self._current
            denial = await self._check_principal_active()
            if denial is not None:
                return self._latch_denial(denial)
            self._denial = None
            return await self._perform_refresh(previous, force=force)

    def _adopt_peer_refresh(self, observed_generation: int) -> Result[AuthToken] | None:
        if self._generation == observed_generation or self._denial is not None:
            return None
        current = self._current
        if current is None or current.is_expired(self._now()):
            return None
        return Result.ok(current.auth_token)

    async def _check_principal_active(self) -> Error | None:
        agent_id = self._agent_id
        if agent_id is None:
            return None
        provider = self._gateway.agent_provider
        if provider is None:
            return Error.from_code(
                ErrorCode.NO_AGENT_PROVIDER,
                f"agent_id '{agent_id}' was supplied but the gateway has no agent provider to "
                "verify its status against; refusing to refresh",
            )
        try:
            agent = await provider.get_agent(agent_id, self._organization_id)
        except Exception as exc:
            return Error.from_exception(exc, ErrorCode.PROVIDER_ERROR, {"agent_id": agent_id})
        if agent is None:
            return Error.from_code(
                ErrorCode.AGENT_NOT_FOUND,
                f"Agent '{agent_id}' no longer exists; refusing to refresh",
            )
        status = agent.status
        if status == AgentStatus.REVOKED:
            return Error.from_code(
                ErrorCode.AGENT_REVOKED, f"Agent '{agent_id}' is revoked; refusing to refresh"
            )
        if status == AgentStatus.SUSPENDED:
            return Error.from_code(
                ErrorCode.AGENT_SUSPENDED, f"Agent '{agent_id}' is suspended; refusing to refresh"
            )
        if status != AgentStatus.ACTIVE:
            shown = status.value if isinstance(status, Enum) else status
            return Error.from_code(
                ErrorCode.INVALID_STATE,
                f"Agent '{agent_id}' is not active (status={shown}); refusing to refresh",
            )
        return None

    async def _perform_refresh(
        self, previous: ManagedToken | None, *, force: bool
    ) -> Result[AuthToken]:
        config = self._config
        max_attempts = config.max_retry_attempts
        error: Error | None = None
        attempts = 0
        for attempt in range(1, max_attempts + 1):
            attempts = attempt
            result = await self._invoke_refresh_source(previous)
            if result.is_ok:
                candidate = result.value
                violation = self._validate_candidate(candidate)
                if violation is None:
                    return self._install(candidate, forced=force)
                if violation.code in _TERMINAL_ERRORS:
                    return self._latch_denial(violation)
                # A rejected token is never retried: the source would hand out the same one.
                error = violation
                break
            error = result.error
            if error.code in _NON_RETRYABLE_ERRORS or attempt == max_attempts:
                break
            delay = config.retry_delay_seconds * config.retry_backoff_multiplier ** (attempt - 1)
            logger.warning(
                "Token refresh attempt %d/%d failed (%s); retrying in %.1fs",
                attempt,
                max_attempts,
                error.code.value,
                delay,
            )
            await asyncio.sleep(delay)

        assert error is not None
        self._last_error = error
        self._emit_failure(error, attempts=attempts)
        current = self._current
        if not force and current is not None and not current.is_expired(self._now()):
            return Result.ok(current.auth_token)
        return Result.err(error)

    async def _invoke_refresh_source(self, previous: ManagedToken | None) -> Result[AuthToken]:
        previous_token = previous.auth_token if previous is not None else None
        if self._refresh_callback is not None:
            try:
                return await self._refresh_callback(self._organization_id, previous_token)
            except Exception as exc:
                return Result.err_from_exception(exc, ErrorCode.PROVIDER_ERROR)
        if previous_token is None or not previous_token.refresh_token:
            return Result.err_from_code(ErrorCode.INVALID_TOKEN, "No refresh token available")
        refresh_expires_at = _as_aware(previous_token.refresh_expires_at)
        if refresh_expires_at is not None and refresh_expires_at <= self._now():
            return Result.err_from_code(
                ErrorCode.SESSION_EXPIRED,
                "Refresh token has expired; re-authentication is required",
            )
        try:
            return await self._gateway.refresh_session(
                previous_token.refresh_token, self._organization_id
            )
        except Exception as exc:
            return Result.err_from_exception(exc, ErrorCode.PROVIDER_ERROR)

    def _validate_candidate(self, candidate: AuthToken) -> Error | None:
        if not candidate.access_token or not candidate.access_token.strip():
            return Error.from_code(
                ErrorCode.INVALID_TOKEN, "Refresh source returned an empty access token"
            )
        expires_at = _as_aware(candidate.expires_at)
        if expires_at is not None and expires_at <= self._now():
            return Error.from_code(
                ErrorCode.SESSION_EXPIRED,
                "Refresh source returned a token that is already expired",
            )
        return self._validate_scopes(candidate)

    def _validate_scopes(self, candidate: AuthToken) -> Error | None:
        granted = _parse_scopes(candidate)
        if granted is None:
            return None
        ceiling = self._scope_ceiling
        if ceiling is None:
            # Without a ceiling nothing proves the token did not widen, so it is refused.
            return Error.from_code(
                ErrorCode.SCOPE_ESCALATION_DENIED,
                "Refreshed token declares scopes but no authority ceiling is known; set "
                "TokenManagerConfig.max_scopes to declare the scopes this token may ever hold",
                {"refreshed_scopes": sorted(granted)},
            )
        widened = sorted(scope for scope in granted if not is_permitted(ceiling, scope))
        if not widened:
            return None
        return Error.from_code(
            ErrorCode.SCOPE_ESCALATION_DENIED,
            "Refreshed token widens authority with scopes not permitted by the ceiling: "
            + ", ".join(widened),
            {"widened_scopes": widened, "scope_ceiling": sorted(ceiling)},
        )

    def _install(self, candidate: AuthToken, *, forced: bool) -> Result[AuthToken]:
        previous = self._current
        if (
            not candidate.refresh_token
            and previous is not None
            and previous.auth_token.refresh_token
        ):
            # A refresh may legitimately return no new refresh token; the one we hold stays
            # good, and dropping it would make the next refresh impossible.
            candidate = candidate.model_copy(
                update={
                    "refresh_token": previous.auth_token.refresh_token,
                    "refresh_expires_at": previous.auth_token.refresh_expires_at,
                }
            )
        granted = _parse_scopes(candidate)
        if granted is not None:
            # The ceiling only ratchets down: it becomes exactly what was granted.
            self._scope_ceiling = granted
        self._generation += 1
        self._refresh_count += 1
        self._current = ManagedToken(
            auth_token=candidate, acquired_at=self._now(), generation=self._generation
        )
        self._last_error = None
        self._emit(
            AuditEvent(
                event_type=AuditEventType.TOKEN_REFRESHED,
                severity=AuditSeverity.INFO,
                user_id=self._user_id,
                organization_id=self._organization_id,
                resource_id=self._agent_id,
                message="Access token refreshed",
                details=self._details(forced=forced, generation=self._generation),
            )
        )
        return Result.ok(candidate)

    # -- denial latching and audit ----------------------------------------------------------

    def _latch_denial(self, error: Error) -> Result[AuthToken]:
        self._denial = error
        self._last_error = error
        if error.code in _TERMINAL_ERRORS:
            self._terminal = True
        self._emit(
            AuditEvent(
                event_type=_denial_event_type(error.code),
                severity=AuditSeverity.WARNING,
                user_id=self._user_id,
                organization_id=self._organization_id,
                resource_id=self._agent_id,
                error_code=error.code.value,
                message=error.message,
                details=self._details(terminal=self._terminal, **error.details),
            )
        )
        return Result.err(error)

    def _emit_failure(self, error: Error, *, attempts: int) -> None:
        self._emit(
            AuditEvent(
                event_type=AuditEventType.TOKEN_VALIDATION_FAILED,
                severity=AuditSeverity.ERROR,
                user_id=self._user_id,
                organization_id=self._organization_id,
                resource_id=self._agent_id,
                error_code=error.code.value,
                message=f"Token refresh failed: {error.message}",
                details=self._details(attempts=attempts),
            )
        )

    def _details(self, **extra: Any) -> dict[str, Any]:
        details: dict[str, Any] = {
            "refresh_strategy": self._config.refresh_strategy.value,
            "refresh_count": self._refresh_count,
        }
        if self._agent_id is not None:
            details["agent_id"] = self._agent_id
        details.update(extra)
        return details

    def _emit(self, event: AuditEvent) -> None:
        callback = self._audit_callback
        if callback is None:
            return
        try:
            callback(event)
        except Exception:
            event_type = event.event_type
            logger.exception(
                "Audit callback raised while handling %s",
                event_type.value if isinstance(event_type, Enum) else event_type,
            )


def _denial_event_type(code: ErrorCode) -> AuditEventType:
    if code is ErrorCode.AGENT_REVOKED:
        return AuditEventType.AGENT_REVOKED
    if code is ErrorCode.AGENT_SUSPENDED:
        return AuditEventType.AGENT_SUSPENDED
    if code is ErrorCode.SCOPE_ESCALATION_DENIED:
        return AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED
    return AuditEventType.TOKEN_VALIDATION_FAILED
