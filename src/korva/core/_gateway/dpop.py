"""Proof of possession: sessions and API keys bound to a client key, checked with DPoP proofs."""

from __future__ import annotations

import hmac
from typing import TYPE_CHECKING, Any

from korva.core._gateway._base import (
    NO_SESSION_PROVIDER,
    _require,
    log_unavailable,
    logger,
    provider_unavailable,
    reports_missing_provider,
)
from korva.core._token_claims import read_unverified_claims
from korva.core.types.api_key import KeyBindingMode
from korva.core.types.audit import AuditEvent, AuditEventType, AuditSeverity
from korva.core.types.result import ErrorCode, Result

if TYPE_CHECKING:
    from korva.core._gateway.sessions import Sessions
    from korva.core.gateway import IAMGateway
    from korva.core.types.api_key import ApiKeyIdentity
    from korva.core.types.auth import AuthToken
    from korva.core.types.dpop import DPoPProofClaims
    from korva.core.types.user import User

_NO_DPOP_PROVIDER = "No DPoP provider configured"
_KEY_MISMATCH = "DPoP key does not match API key binding"


class _ProofCheck:
    """One proof's check, recorded only after the credential it accompanies has held.

    A provider with `check_dpop_proof` and `record_dpop_proof` is asked to check first and to
    record (spend the nonce, remember the proof) last, so a request whose credential fails leaves
    nothing in its replay state. Any other provider validates and records in one call.
    """

    def __init__(self, provider: Any) -> None:
        self._provider = provider
        self._staged = callable(getattr(provider, "check_dpop_proof", None)) and callable(
            getattr(provider, "record_dpop_proof", None)
        )

    async def check(
        self, dpop_proof: str, http_method: str, http_uri: str, access_token: str
    ) -> Result[DPoPProofClaims]:
        validate = (
            self._provider.check_dpop_proof if self._staged else self._provider.validate_dpop_proof
        )
        return await validate(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_uri=http_uri,
            access_token=access_token,
        )

    async def record(self, claims: DPoPProofClaims) -> Result[DPoPProofClaims]:
        if not self._staged:
            return Result.ok(claims)
        return await self._provider.record_dpop_proof(claims)


def is_proof_bound_token(access_token: str) -> bool:
    """Whether a JWT access token declares a proof-of-possession key binding.

    Only the unverified payload is read: the answer can only refuse a token, never admit one.
    """
    if not isinstance(access_token, str) or access_token.count(".") != 2:
        return False
    claims = read_unverified_claims(access_token)
    if claims is None:
        return False
    cnf = claims.get("cnf")
    if isinstance(cnf, dict) and cnf.get("jkt"):
        return True
    token_type = claims.get("token_type")
    return isinstance(token_type, str) and token_type.lower() == "dpop"


class ProofOfPossession:
    """The gateway's DPoP-bound session and API key operations."""

    def __init__(self, gateway: IAMGateway, sessions: Sessions) -> None:
        self._gateway = gateway
        self._sessions = sessions

    @reports_missing_provider(Result)
    async def create_dpop_bound_session(
        self, user: User, organization_id: str, dpop_thumbprint: str
    ) -> Result[AuthToken]:
        provider = _require(
            self._gateway.session_provider, ErrorCode.NO_SESSION_PROVIDER, NO_SESSION_PROVIDER
        )
        try:
            token = await provider.create_session(
                user, organization_id=organization_id, dpop_thumbprint=dpop_thumbprint
            )
        except Exception as exc:
            # A provider fault is a failed result; the details go to the log.
            unavailable = provider_unavailable(exc, "Session store unavailable")
            if unavailable is not None:
                log_unavailable("Session store unavailable creating a DPoP-bound session", exc)
                return Result.err_from_exception(unavailable, ErrorCode.PROVIDER_UNAVAILABLE)
            logger.exception("Failed to create DPoP-bound session")
            return Result.err_from_exception(exc, ErrorCode.SESSION_ERROR)
        if token.token_type != "DPoP":
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                "Configured session provider does not support DPoP-bound tokens",
            )
        return Result.ok(token)

    @reports_missing_provider(Result)
    async def validate_session_with_dpop(
        self,
        access_token: str,
        organization_id: str,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
    ) -> Result[User]:
        dpop = _require(
            self._gateway.dpop_provider, ErrorCode.CONFIGURATION_ERROR, _NO_DPOP_PROVIDER
        )
        proof = _ProofCheck(dpop)
        proof_result = await proof.check(dpop_proof, http_method, http_uri, access_token)
        if proof_result.is_err:
            return Result.err(proof_result.error)
        claims = proof_result.value
        session_result = await self._sessions.validate_session_token(access_token, organization_id)
        if session_result.is_err:
            return session_result
        binding = await dpop.validate_token_binding(
            access_token=access_token, jwk_thumbprint=claims.jwk_thumbprint
        )
        if binding.is_err:
            return Result.err(binding.error)
        recorded = await proof.record(claims)
        if recorded.is_err:
            return Result.err(recorded.error)
        return session_result

    def _emit_api_key_event(
        self,
        event_type: AuditEventType,
        identity: ApiKeyIdentity | None = None,
        error_code: str | None = None,
        message: str | None = None,
    ) -> None:
        severity = (
            AuditSeverity.INFO
            if event_type == AuditEventType.API_KEY_VALIDATED
            else AuditSeverity.WARNING
        )
        self._gateway._emit_audit_event(
            AuditEvent(
                event_type=event_type,
                severity=severity,
                organization_id=identity.organization_id if identity is not None else None,
                user_id=identity.user_id if identity is not None else None,
                resource_id=identity.api_key_id if identity is not None else None,
                error_code=error_code,
                message=message,
            )
        )

    def _proof_rejected(
        self, identity: ApiKeyIdentity, rejected: Result[DPoPProofClaims]
    ) -> Result[ApiKeyIdentity]:
        error = rejected.error
        self._emit_api_key_event(
            AuditEventType.API_KEY_VALIDATION_FAILED,
            identity,
            error_code=getattr(error.code, "value", error.code),
            message="DPoP proof rejected",
        )
        return Result.err(error)

    @reports_missing_provider(Result)
    async def validate_api_key_with_proof(
        self, key: str, http_method: str, http_uri: str, dpop_proof: str | None
    ) -> Result[ApiKeyIdentity]:
        provider = _require(
            self._gateway.api_key_provider,
            ErrorCode.CONFIGURATION_ERROR,
            "No API key provider configured",
        )
        identity = await provider.validate_api_key(key)
        if identity is None:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                error_code="api_key_invalid",
                message="Invalid API key",
            )
            return Result.err_from_code(ErrorCode.API_KEY_INVALID, "Invalid API key")
        if identity.binding_mode == KeyBindingMode.BEARER:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATED, identity, message="API key validated"
            )
            return Result.ok(identity)
        if identity.binding_mode != KeyBindingMode.DPOP:
            mode = getattr(identity.binding_mode, "value", identity.binding_mode)
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, f"Binding mode '{mode}' is not yet supported"
            )
        dpop = _require(
            self._gateway.dpop_provider, ErrorCode.CONFIGURATION_ERROR, _NO_DPOP_PROVIDER
        )
        if not dpop_proof:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity,
                error_code="dpop_required",
                message="DPoP proof required for sender-constrained API key",
            )
            return Result.err_from_code(
                ErrorCode.DPOP_REQUIRED, "DPoP proof required for this API key"
            )
        proof = _ProofCheck(dpop)
        proof_result = await proof.check(dpop_proof, http_method, http_uri, key)
        if proof_result.is_err:
            return self._proof_rejected(identity, proof_result)
        thumbprint = proof_result.value.jwk_thumbprint
        bound = identity.bound_jkt
        if (
            not bound
            or not isinstance(thumbprint, str)
            or not hmac.compare_digest(thumbprint.encode("utf-8"), bound.encode("utf-8"))
        ):
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity,
                error_code="dpop_key_mismatch",
                message=_KEY_MISMATCH,
            )
            return Result.err_from_code(ErrorCode.DPOP_KEY_MISMATCH, _KEY_MISMATCH)
        recorded = await proof.record(proof_result.value)
        if recorded.is_err:
            return self._proof_rejected(identity, recorded)
        self._emit_api_key_event(
            AuditEventType.API_KEY_VALIDATED, identity, message="API key validated (DPoP)"
        )
        return Result.ok(identity)
