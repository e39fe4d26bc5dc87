"""Agents as Keycloak clients, and delegation tokens rooted in the library's own tokens or in
Keycloak access tokens.

The registry (agents as confidential clients of the realm, their status in client attributes)
lives in `_agent_registry`, the delegation tokens minted and checked over it in `_delegation`;
`KeycloakAgentMixin` is both, for a host that provides `_client` and `config`.
"""

from __future__ import annotations

from korva.providers.keycloak._agent_registry import agent_client_of
from korva.providers.keycloak._delegation import (
    _PRINCIPAL_TOKEN_REJECTED_MSG,
    KeycloakDelegationMixin,
    is_offline_token,
    keycloak_session_of,
)

__all__ = [
    "_PRINCIPAL_TOKEN_REJECTED_MSG",
    "KeycloakAgentMixin",
    "agent_client_of",
    "is_offline_token",
    "keycloak_session_of",
]


class KeycloakAgentMixin(KeycloakDelegationMixin):
    """Agent registry and delegation for a host that provides `_client` and `config`."""
