"""Stack Auth provider: a Stack Auth project as the gateway's full-stack identity provider.

The agent classes build on the native PostgreSQL agent store and load only when first asked
for, so that an installation without the database stack can still use `StackAuthProvider`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from korva.providers.stackauth.client import StackAuthClient
from korva.providers.stackauth.config import StackAuthAccessType, StackAuthConfig
from korva.providers.stackauth.mappers import (
    create_auth_token_from_stack_auth,
    map_stack_auth_permission_to_permission,
    map_stack_auth_permission_to_role,
    map_stack_auth_team_to_organization,
    map_stack_auth_user_to_external_identity,
    map_stack_auth_user_to_user,
)
from korva.providers.stackauth.provider import StackAuthProvider

if TYPE_CHECKING:
    # Served lazily by __getattr__ below; named here so type checkers see them too.
    from korva.providers.stackauth.agent_mixin import StackAuthAgentMixin
    from korva.providers.stackauth.agent_provider import StackAuthAgentProvider


def __getattr__(name: str) -> Any:
    if name == "StackAuthAgentMixin":
        from korva.providers.stackauth.agent_mixin import StackAuthAgentMixin

        return StackAuthAgentMixin
    if name == "StackAuthAgentProvider":
        from korva.providers.stackauth.agent_provider import StackAuthAgentProvider

        return StackAuthAgentProvider
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "StackAuthProvider",
    "StackAuthConfig",
    "StackAuthAccessType",
    "StackAuthClient",
    "StackAuthAgentMixin",
    "StackAuthAgentProvider",
    "map_stack_auth_user_to_user",
    "map_stack_auth_user_to_external_identity",
    "map_stack_auth_team_to_organization",
    "map_stack_auth_permission_to_role",
    "map_stack_auth_permission_to_permission",
    "create_auth_token_from_stack_auth",
]
