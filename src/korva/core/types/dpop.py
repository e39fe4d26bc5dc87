"""DPoP (RFC 9449) vocabulary: validation settings, validated proof claims, bound tokens, and the
shapes of a proof's raw key and payload.
"""

import logging
from datetime import UTC, datetime
from typing import Any, TypedDict

from pydantic import (
    ConfigDict,
    Field,
    ValidationError,
    computed_field,
    field_validator,
    model_validator,
)

from korva.core._record import Record

__all__ = ["DPoPProofClaims", "DPoPConfig", "DPoPBoundToken", "JWKDict", "DPoPRawClaims"]

logger = logging.getLogger(__name__)

# Proofs are signed with the client's private key; a shared-secret or unsigned algorithm would
# let anyone who sees the public JWK forge proofs.
_ASYMMETRIC_ALGORITHMS = frozenset(
    {"ES256", "ES384", "ES512", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512"}
)


class DPoPProofClaims(Record):
    """Claims of a proof that passed signature verification and validation."""

    jti: str
    htm: str
    htu: str
    iat: int
    ath: str | None = None
    nonce: str | None = None
    jwk_thumbprint: str


class DPoPConfig(Record):
    """Settings of proof validation. Validated on construction and on every assignment."""

    model_config = ConfigDict(validate_assignment=True)

    enabled: bool = Field(default=True, description="Whether DPoP is enabled")
    required: bool = Field(default=False, description="If True, reject non-DPoP requests")
    allowed_algorithms: list[str] = Field(
        default_factory=lambda: ["ES256", "ES384"], description="Allowed signing algorithms"
    )
    max_proof_age: int = Field(default=300, description="Maximum proof age in seconds")
    iat_leeway: int = Field(default=30, ge=0, description="Clock skew tolerance in seconds")
    nonce_enabled: bool = Field(default=True, description="Whether to use server nonces")
    nonce_lifetime: int = Field(default=900, description="Nonce validity in seconds")
    # The replay cache keeps each jti until its own proof's window closes, so this only has to
    # cover the accepted age of a proof.
    jti_cache_ttl: int = Field(default=600, description="Replay cache TTL in seconds")

    @field_validator("allowed_algorithms")
    @classmethod
    def _only_asymmetric_algorithms(cls, value: list[str]) -> list[str]:
        refused = [alg for alg in value if alg not in _ASYMMETRIC_ALGORITHMS]
        if refused:
            allowed = ", ".join(sorted(_ASYMMETRIC_ALGORITHMS))
            raise ValueError(
                f"allowed_algorithms accepts only asymmetric algorithms ({allowed}); "
                f"refused: {', '.join(repr(alg) for alg in refused)}"
            )
        return value

    @model_validator(mode="after")
    def validate_cache_ttl_covers_proof_window(self) -> "DPoPConfig":
        window = self.max_proof_age + self.iat_leeway
        if self.jti_cache_ttl < window:
            raise ValueError(
                f"jti_cache_ttl ({self.jti_cache_ttl}s) must be >= "
                f"max_proof_age + iat_leeway ({window}s) to prevent replay attacks"
            )
        return self

    def __setattr__(self, name: str, value: Any) -> None:
        # The record library writes the new value before the record-wide rule runs; restore
        # the previous state when the assignment is refused.
        saved = dict(self.__dict__)
        fields_set = set(self.__pydantic_fields_set__)
        try:
            super().__setattr__(name, value)
        except ValidationError:
            self.__dict__.clear()
            self.__dict__.update(saved)
            object.__setattr__(self, "__pydantic_fields_set__", fields_set)
            raise


def _passed(expires_at: datetime) -> bool:
    # A naive expiry is read as UTC rather than failing the comparison.
    if expires_at.tzinfo is None or expires_at.utcoffset() is None:
        expires_at = expires_at.replace(tzinfo=UTC)
    return datetime.now(UTC) > expires_at


class DPoPBoundToken(Record):
    """An access token bound to a DPoP key pair through its cnf.jkt thumbprint.

    The token texts are kept out of repr and str.
    """

    access_token: str = Field(repr=False)
    token_type: str = "DPoP"
    expires_at: datetime | None = None
    refresh_token: str | None = Field(default=None, repr=False)
    jkt: str
    nonce: str | None = None

    @computed_field  # type: ignore[prop-decorator]
    @property
    def is_expired(self) -> bool:
        if self.expires_at is None:
            return False
        return _passed(self.expires_at)


class JWKDict(TypedDict, total=False):
    """A proof's public JSON Web Key; `d` would mark a private key."""

    kty: str
    crv: str
    x: str
    y: str
    e: str
    n: str
    d: str


class DPoPRawClaims(TypedDict, total=False):
    """A proof's payload before validation."""

    jti: str
    htm: str
    htu: str
    iat: int
    ath: str
    nonce: str
