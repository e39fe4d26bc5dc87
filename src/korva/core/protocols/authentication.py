"""Contract of sign-in, token validation and multi-factor authentication."""

from __future__ import annotations

from typing import Protocol, runtime_checkable

from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import Credentials
from korva.core.types.mfa import MFAEnrollment, MFAMethod

__all__ = ["AuthenticationProvider"]


@runtime_checkable
class AuthenticationProvider(Protocol):
    """Proves who a user is: credentials, tokens and MFA, scoped by organization.

    The multi-factor operations take their arguments by position only: the names below say
    what each argument is, and a provider may name its own parameters otherwise (the native
    provider's placeholders do), so a call by keyword would not reach every provider.
    """

    @property
    def provider_type(self) -> str:
        """Type identifier of the provider ("postgresql", "keycloak", "stackauth", ...)."""
        ...

    @property
    def provider_id(self) -> str:
        """Unique identifier of this provider instance."""
        ...

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        """Verify the credentials and return the identity the back end asserts.

        Never returns None: raises AuthenticationError, InvalidCredentialsError or
        ProviderUnavailableError instead.
        """
        ...

    async def validate_token(self, token: str, organization_id: str) -> ExternalIdentity | None:
        """Return the identity a valid token stands for, None for a token that is not valid."""
        ...

    async def revoke_token(self, token: str, organization_id: str) -> bool:
        """Revoke the token; True when it was revoked."""
        ...

    async def is_mfa_required(self, user_id: str, organization_id: str, /) -> bool:
        """Whether the user must pass MFA to sign in."""
        ...

    async def is_mfa_enabled(self, user_id: str, organization_id: str, /) -> bool:
        """Whether the user has MFA enabled."""
        ...

    async def get_mfa_enrollments(
        self, user_id: str, organization_id: str, /
    ) -> list[MFAEnrollment]:
        """All MFA enrollments of the user."""
        ...

    async def enroll_mfa(
        self, user_id: str, method: MFAMethod, organization_id: str, /
    ) -> MFAEnrollment:
        """Start an (unverified) enrollment in the method and return it."""
        ...

    async def verify_mfa_enrollment(self, enrollment_id: str, code: str, /) -> bool:
        """Complete a pending enrollment; True when the code was accepted."""
        ...

    async def remove_mfa_enrollment(self, enrollment_id: str, /) -> bool:
        """Remove the enrollment; True when it was removed."""
        ...

    async def create_mfa_challenge(
        self, user_id: str, organization_id: str, method: MFAMethod | None = None, /
    ) -> str:
        """Open a challenge and return its identifier; None leaves the method to the provider."""
        ...

    async def verify_mfa_challenge(self, challenge_id: str, code: str, /) -> bool:
        """Check the code for the challenge (in constant time); True when accepted."""
        ...

    async def generate_backup_codes(
        self, user_id: str, organization_id: str, count: int = 10, /
    ) -> list[str]:
        """Create `count` backup codes for the user and return them."""
        ...

    async def verify_backup_code(self, user_id: str, code: str, organization_id: str, /) -> bool:
        """Check and consume a backup code; True only for a valid, unused code."""
        ...

    async def health_check(self) -> bool:
        """True when the provider is available."""
        ...
