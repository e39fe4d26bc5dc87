"""Small fakes around `MemoryProvider` for the gateway's tests.

- `RecordingAuditHandler` / `FailingAuditHandler`: audit sinks that keep or refuse events.
- `spy`: replaces one coroutine operation of an instance with a recorder that delegates, answers
  a fixed value or raises.
- `FakeDPoPProvider` with `make_proof`: a stand-in for the DPoP provider. Proofs are plain JSON
  (no signature); the provider checks method, URI, `ath` and an optional nonce, and reads a
  token's binding with a lookup function (by default the `cnf.jkt` claim of a JWT).
- `JwtSessionProvider`: a `MemoryProvider` whose access tokens are JWTs that carry their DPoP
  binding, as the native provider's do.
- `AuditingMemoryProvider`, `LifecycleProvider`, `BareAuthProvider`, `PartnerRegistryStub`:
  providers with the optional capabilities (audit handler factory, initialize, close) or
  without the optional attributes.
- `OutsideProvider`: an identity provider that vouches for one outside identity, whatever the
  credentials (a sign-in that a local store resolves, or provisions just in time).
"""

from __future__ import annotations

import base64
import hashlib
import json
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import jwt

from korva.core.exceptions import InvalidCredentialsError
from korva.core.protocols.audit import AuditHandler
from korva.core.types.audit import AuditEvent
from korva.core.types.auth import AuthToken, ExternalIdentity
from korva.core.types.dpop import DPoPProofClaims
from korva.core.types.result import ErrorCode, Result
from korva.core.types.user import User
from support.memory_provider import MemoryProvider

URI = "https://api.example.test/resource"

_UNSET: Any = object()


# ---------------------------------------------------------------------------------- audit sinks


class RecordingAuditHandler(AuditHandler):
    def __init__(self) -> None:
        self.events: list[AuditEvent] = []

    def handle(self, event: AuditEvent) -> None:
        self.events.append(event)

    @property
    def types(self) -> list[str]:
        return [e.event_type for e in self.events]

    def only(self) -> AuditEvent:
        assert len(self.events) == 1, self.types
        return self.events[0]


class FailingAuditHandler(AuditHandler):
    def handle(self, event: AuditEvent) -> None:
        raise RuntimeError("audit sink down")


# ---------------------------------------------------------------------------------- spies


@dataclass
class Calls:
    calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = field(default_factory=list)

    @property
    def count(self) -> int:
        return len(self.calls)

    @property
    def last(self) -> tuple[tuple[Any, ...], dict[str, Any]]:
        return self.calls[-1]


def spy(
    obj: Any, name: str, *, returns: Any = _UNSET, raises: BaseException | None = None
) -> Calls:
    """Record the calls of the coroutine operation `name` of `obj`.

    The recorder raises `raises` when given, else answers `returns` when given, else awaits the
    original operation.
    """
    original = getattr(obj, name, None)
    record = Calls()

    async def recorder(*args: Any, **kwargs: Any) -> Any:
        record.calls.append((args, kwargs))
        if raises is not None:
            raise raises
        if returns is not _UNSET:
            return returns
        return await original(*args, **kwargs)

    setattr(obj, name, recorder)
    return record


# ---------------------------------------------------------------------------------- DPoP


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def ath_of(token: str) -> str:
    return _b64url(hashlib.sha256(token.encode()).digest())


def make_proof(
    jkt: str,
    *,
    access_token: str | None = None,
    method: str = "GET",
    uri: str = URI,
    nonce: str | None = None,
) -> str:
    """A proof that `FakeDPoPProvider` understands, signed (so to say) by the key `jkt`."""
    claims = {"jkt": jkt, "htm": method, "htu": uri, "jti": f"jti-{jkt}", "iat": 1}
    if access_token is not None:
        claims["ath"] = ath_of(access_token)
    if nonce is not None:
        claims["nonce"] = nonce
    return json.dumps(claims)


def jwt_binding(access_token: str) -> str | None:
    """The `cnf.jkt` claim of a JWT, read without verification."""
    claims = jwt.decode(access_token, options={"verify_signature": False})
    cnf = claims.get("cnf") or {}
    return cnf.get("jkt")


class FakeDPoPProvider:
    """Stands in for the DPoP provider (no health check, like a provider without one)."""

    def __init__(
        self,
        binding_of: Callable[[str], str | None] = jwt_binding,
        *,
        nonce: str | None = None,
    ) -> None:
        self.binding_of = binding_of
        self.nonce = nonce
        self.proof_calls: list[dict[str, Any]] = []
        self.binding_calls: list[dict[str, Any]] = []

    async def validate_dpop_proof(
        self,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
        access_token: str | None = None,
    ) -> Result[DPoPProofClaims]:
        self.proof_calls.append(
            {
                "dpop_proof": dpop_proof,
                "http_method": http_method,
                "http_uri": http_uri,
                "access_token": access_token,
            }
        )
        try:
            claims = json.loads(dpop_proof)
            jkt = claims["jkt"]
        except (ValueError, KeyError, TypeError):
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, "Malformed DPoP proof")
        if self.nonce is not None and claims.get("nonce") != self.nonce:
            return Result.err_from_code(ErrorCode.DPOP_NONCE_REQUIRED, "Server nonce required")
        if claims.get("htm") != http_method or claims.get("htu") != http_uri:
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, "htm or htu mismatch")
        if access_token is not None and claims.get("ath") != ath_of(access_token):
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, "ath mismatch")
        return Result.ok(
            DPoPProofClaims(
                jti=claims["jti"],
                htm=claims["htm"],
                htu=claims["htu"],
                iat=claims["iat"],
                ath=claims.get("ath"),
                nonce=claims.get("nonce"),
                jwk_thumbprint=jkt,
            )
        )

    async def validate_token_binding(self, access_token: str, jwk_thumbprint: str) -> Result[bool]:
        self.binding_calls.append({"access_token": access_token, "jwk_thumbprint": jwk_thumbprint})
        try:
            bound = self.binding_of(access_token)
        except Exception:
            return Result.err_from_code(ErrorCode.INVALID_DPOP_PROOF, "Unreadable access token")
        if bound != jwk_thumbprint:
            return Result.err_from_code(ErrorCode.DPOP_KEY_MISMATCH, "Token bound to another key")
        return Result.ok(True)


class JwtSessionProvider(MemoryProvider):
    """Access tokens are HS256 JWTs; a bound one carries the thumbprint as `cnf.jkt` or, with
    `binding_claim="token_type"`, only declares itself with a "token_type" claim "DPoP"."""

    def __init__(self, *args: Any, binding_claim: str = "cnf", **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.binding_claim = binding_claim

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        token = await super().create_session(user, organization_id, metadata, dpop_thumbprint)
        opaque = token.access_token
        session = self.sessions.pop(opaque)
        claims: dict[str, Any] = {"sub": user.id, "jti": opaque, "org_id": organization_id}
        if session.dpop_thumbprint:
            if self.binding_claim == "cnf":
                claims["cnf"] = {"jkt": session.dpop_thumbprint}
            else:
                claims["token_type"] = "DPoP"
        access = jwt.encode(claims, "memory-session-signing-key-0123456789", algorithm="HS256")
        self.sessions[access] = session
        self.refresh_index[session.refresh_token] = access
        return token.model_copy(update={"access_token": access})


# ---------------------------------------------------------------------------------- providers


class AuditingMemoryProvider(MemoryProvider):
    """A memory provider that offers an audit handler of its own."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.audit = RecordingAuditHandler()
        self.handler_requests = 0

    def create_audit_handler(self) -> AuditHandler | None:
        self.handler_requests += 1
        return self.audit


class LifecycleProvider:
    """A provider with health check, initialize, close and an audit handler factory.

    Every lifecycle call is appended to the shared `log` as (name, operation).
    """

    def __init__(
        self,
        name: str,
        log: list[tuple[str, str]] | None = None,
        *,
        healthy: bool = True,
        health_error: Exception | None = None,
        close_error: Exception | None = None,
        handler: AuditHandler | None = None,
        handler_error: Exception | None = None,
    ) -> None:
        self.name = name
        self.log = log if log is not None else []
        self.healthy = healthy
        self.health_error = health_error
        self.close_error = close_error
        self.handler = handler
        self.handler_error = handler_error

    async def health_check(self) -> bool:
        self.log.append((self.name, "health_check"))
        if self.health_error is not None:
            raise self.health_error
        return self.healthy

    async def initialize(self) -> None:
        self.log.append((self.name, "initialize"))

    async def close(self) -> None:
        self.log.append((self.name, "close"))
        if self.close_error is not None:
            raise self.close_error

    def create_audit_handler(self) -> AuditHandler | None:
        self.log.append((self.name, "create_audit_handler"))
        if self.handler_error is not None:
            raise self.handler_error
        return self.handler


class BareProvider:
    """A provider with a health check and nothing else: no initialize, close or handler."""

    def __init__(self, name: str = "bare", log: list[tuple[str, str]] | None = None) -> None:
        self.name = name
        self.log = log if log is not None else []

    async def health_check(self) -> bool:
        self.log.append((self.name, "health_check"))
        return True


class BareAuthProvider:
    """An authentication provider without `provider_type` and `provider_id` attributes."""

    async def authenticate(self, credentials: Any, organization_id: str) -> Any:
        raise InvalidCredentialsError()


class OutsideProvider:
    """An identity provider that vouches for one outside identity, whatever the credentials."""

    provider_type = "oidc"
    provider_id = "partner-idp"

    def __init__(self, **fields: Any) -> None:
        self.fields = fields

    async def authenticate(self, credentials: Any, organization_id: str) -> ExternalIdentity:
        return ExternalIdentity(
            provider_type=self.provider_type, provider_id=self.provider_id, **self.fields
        )

    async def is_mfa_required(self, user_id: str, organization_id: str) -> bool:
        return False


class PartnerRegistryStub:
    """Has every operation of the partner registry contract (none is called here)."""

    async def register_partner(self, *args: Any, **kwargs: Any) -> Any: ...
    async def get_partner_by_consumer_key(self, *args: Any, **kwargs: Any) -> Any: ...
    async def validate_partner_signature(self, *args: Any, **kwargs: Any) -> Any: ...
    async def update_partner(self, *args: Any, **kwargs: Any) -> Any: ...
    async def rotate_consumer_secret(self, *args: Any, **kwargs: Any) -> Any: ...
    async def deactivate_partner(self, *args: Any, **kwargs: Any) -> Any: ...
    async def reactivate_partner(self, *args: Any, **kwargs: Any) -> Any: ...
    async def list_partners(self, *args: Any, **kwargs: Any) -> Any: ...
    async def health_check(self) -> bool:
        return True


ORG = "org-1"
SECRET = "gateway-test-secret-0123456789abcdef"
