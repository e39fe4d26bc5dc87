"""Contract of the session and token lifecycle."""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

from korva.core.types.auth import AuthToken, SessionInfo
from korva.core.types.user import User

__all__ = ["SessionProvider"]


@runtime_checkable
class SessionProvider(Protocol):
    """Creates, validates, refreshes, revokes and lists sessions of authenticated users."""

    async def create_session(
        self,
        user: User,
        organization_id: str,
        metadata: dict[str, Any] | None = None,
        dpop_thumbprint: str | None = None,
    ) -> AuthToken:
        """Create a session and return its tokens.

        With `dpop_thumbprint` a binding provider issues a token carrying `cnf.jkt` and of
        type "DPoP"; without it the token is an ordinary "Bearer" token.
        """
        ...

    async def validate_session(self, access_token: str, organization_id: str) -> User | None:
        """The user of a valid session, None for any token that is not one."""
        ...

    async def refresh_session(self, refresh_token: str, organization_id: str) -> AuthToken | None:
        """New tokens when the refresh token is accepted, None otherwise."""
        ...

    async def revoke_session(self, access_token: str, organization_id: str) -> bool:
        """End the session of the access token; True when it was revoked."""
        ...

    async def revoke_all_sessions(self, user_id: str, organization_id: str) -> int:
        """End every session of the user in the organization; return how many ended."""
        ...

    async def get_active_sessions(self, user_id: str, organization_id: str) -> list[SessionInfo]:
        """Summaries of the user's active sessions in the organization."""
        ...

    async def health_check(self) -> bool:
        """True when the provider is available."""
        ...
