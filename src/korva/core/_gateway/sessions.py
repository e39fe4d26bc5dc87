"""Sessions: validating an access token (by the session provider or by the identity provider),
refreshing it, and logging out."""

from __future__ import annotations

from typing import TYPE_CHECKING

from korva.core._gateway._base import (
    NO_SESSION_PROVIDER,
    _require,
    log_unavailable,
    logger,
    provider_unavailable,
    reports_missing_provider,
    unavailable_result,
    unexpected_outage,
)
from korva.core._gateway.dpop import is_proof_bound_token
from korva.core.exceptions import (
    AuthenticationError,
    InvalidTokenError,
    KORVAError,
    ProviderUnavailableError,
)
from korva.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from korva.core.types.result import ErrorCode, Result

if TYPE_CHECKING:
    from korva.core._gateway.signin import SignIn
    from korva.core.gateway import IAMGateway
    from korva.core.types.auth import AuthToken
    from korva.core.types.user import User


_SESSION_STORE = "Session store unavailable"


def _unjudged(exc: Exception) -> ProviderUnavailableError:
    """The outage a session check that failed stands for: it judged nothing, so its caller must
    not take it for an ended session (and sign its client out). A store out of reach is logged
    in one line; any other fault with its traceback, being nobody's expected answer."""
    outage = provider_unavailable(exc, _SESSION_STORE)
    if outage is not None:
        log_unavailable("Session check failed: session store unavailable", exc)
        return outage
    return unexpected_outage(exc, logger, "session validation", _SESSION_STORE)


class Sessions:
    """The gateway's session operations."""

    def __init__(self, gateway: IAMGateway, sign_in: SignIn) -> None:
        self._gateway = gateway
        self._sign_in = sign_in

    @reports_missing_provider(Result)
    async def validate_session(self, access_token: str, organization_id: str) -> Result[User]:
        _require(self._gateway.session_provider, ErrorCode.NO_SESSION_PROVIDER, NO_SESSION_PROVIDER)
        if is_proof_bound_token(access_token):
            # A key-bound token presented without its proof is exactly what binding prevents.
            return Result.err_from_code(
                ErrorCode.DPOP_REQUIRED, "DPoP proof required for this session token"
            )
        return await self.validate_session_token(access_token, organization_id)

    @reports_missing_provider(Result)
    async def validate_session_token(self, access_token: str, organization_id: str) -> Result[User]:
        """The user of a session token, checked by the session provider alone."""
        provider = _require(
            self._gateway.session_provider, ErrorCode.NO_SESSION_PROVIDER, NO_SESSION_PROVIDER
        )
        try:
            user = await provider.validate_session(access_token, organization_id=organization_id)
        except KORVAError:
            raise
        except Exception as exc:
            raise _unjudged(exc) from exc
        if user is None:
            return Result.err_from_code(ErrorCode.SESSION_NOT_FOUND, "Session not found or invalid")
        return Result.ok(user)

    @reports_missing_provider(Result)
    async def validate_session_hybrid(
        self, access_token: str, organization_id: str
    ) -> Result[User]:
        auth = _require(
            self._gateway.auth_provider,
            ErrorCode.NO_AUTH_PROVIDER,
            "No auth provider configured for hybrid validation",
            warn=True,
        )
        _require(
            self._gateway.user_store,
            ErrorCode.NO_USER_STORE,
            "No user store configured for hybrid validation",
            warn=True,
        )
        try:
            external_identity = await auth.validate_token(
                access_token, organization_id=organization_id
            )
            if external_identity is None:
                logger.debug("Token validation failed - invalid or expired token")
                return Result.err_from_code(
                    ErrorCode.INVALID_TOKEN, "Token validation failed - invalid or expired token"
                )
            user = await self._sign_in.resolve_user(
                external_identity, organization_id=organization_id
            )
            if user is None:
                logger.debug("User not found and JIT provisioning disabled or failed")
                return Result.err_from_code(
                    ErrorCode.USER_NOT_FOUND,
                    "User not found and JIT provisioning disabled or failed",
                )
            return Result.ok(user)
        except InvalidTokenError as exc:
            logger.debug("Token validation failed - invalid token format or signature")
            return Result.err_from_exception(exc, ErrorCode.INVALID_TOKEN)
        except ProviderUnavailableError as exc:
            logger.error(
                "Auth provider unavailable during hybrid validation",
                extra={"error_type": type(exc).__name__},
            )
            raise
        except AuthenticationError as exc:
            logger.debug("Token validation failed - authentication error")
            return Result.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except Exception as exc:
            # Any other fault of the identity provider or the user store is a failed result.
            logger.exception("Unexpected error during hybrid session validation")
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

    @reports_missing_provider(Result)
    async def refresh_session(self, refresh_token: str, organization_id: str) -> Result[AuthToken]:
        provider = _require(
            self._gateway.session_provider, ErrorCode.NO_SESSION_PROVIDER, NO_SESSION_PROVIDER
        )
        try:
            token = await provider.refresh_session(refresh_token, organization_id=organization_id)
        except Exception as exc:
            # The refresh token was not judged: the client keeps it and may try again.
            outage = unavailable_result(
                exc, _SESSION_STORE, "Failed to refresh session: session store unavailable"
            )
            if outage is None:
                raise
            return outage
        if token is None:
            return Result.err_from_code(
                ErrorCode.INVALID_TOKEN, "Refresh token is invalid or expired"
            )
        return Result.ok(token)

    @reports_missing_provider(Result)
    async def logout(
        self,
        access_token: str,
        organization_id: str,
        user_id: str | None,
        ip_address: str | None,
        user_agent: str | None,
    ) -> Result[None]:
        provider = _require(
            self._gateway.session_provider, ErrorCode.NO_SESSION_PROVIDER, NO_SESSION_PROVIDER
        )
        try:
            revoked = await provider.revoke_session(access_token, organization_id=organization_id)
        except Exception as exc:
            # The session is not known to have ended: no logout is recorded.
            outage = unavailable_result(
                exc, _SESSION_STORE, "Failed to revoke session: session store unavailable"
            )
            if outage is None:
                raise
            return outage
        if revoked:
            self._gateway._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.LOGOUT,
                    severity=AuditSeverity.INFO,
                    user_id=user_id,
                    organization_id=organization_id,
                    ip_address=ip_address,
                    user_agent=user_agent,
                    message="User logged out",
                )
            )
            return Result.ok(None)
        return Result.err_from_code(ErrorCode.SESSION_ERROR, "Failed to revoke session")
