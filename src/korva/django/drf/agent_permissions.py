"""REST framework permission classes for views called by agents with a delegation token.

The token is the one `KORVAAgentAuthentication` took. On a view without that class it is the one
korva's agent middleware accepted on the request (as the API key classes read the key the key
middleware accepted), so a view needs no agent authentication class behind the middleware; a view
with it is judged by what its own authentication took, even where another of its classes
authenticated the request first.

Denials are neither audited nor logged; the REST framework answers them with `message`. A request
without a delegation token is refused, unless korva's agent middleware could not check the one it
carried (the agent store could not answer): that is the outage's 503.
"""

from __future__ import annotations

from typing import Any

try:
    from rest_framework import permissions
except ImportError as exc:
    raise ImportError(
        "Django REST Framework is required for this feature. Install with: pip install korva[drf]"
    ) from exc

from korva.core.types.agent import AgentIdentity
from korva.core.types.delegation import DelegationToken
from korva.django.drf._unavailable import ProviderUnavailable
from korva.django.drf.agent_authentication import KORVAAgentAuthentication, KORVAAgentUser
from korva.django.utils import _AGENT, _unchecked


def _delegation_token(request: Any) -> DelegationToken | None:
    """The request's delegation token: the agent authentication's, else, on a view without
    that class, the middleware's."""
    token = request.auth
    if isinstance(token, DelegationToken):
        return token
    if _authenticates_agents(request):
        return None
    token = getattr(request, "korva_delegation_token", None)
    return token if isinstance(token, DelegationToken) else None


def _authenticates_agents(request: Any) -> bool:
    """Whether the view authenticates agents itself: one of the authentication classes it ran
    the request through is `KORVAAgentAuthentication`."""
    return any(
        isinstance(authenticator, KORVAAgentAuthentication)
        for authenticator in getattr(request, "authenticators", None) or ()
    )


def _without_token(request: Any) -> bool:
    """The answer to a request without a delegation token: refused (False), or the outage's 503
    raised when korva's agent middleware could not check the one it carried."""
    if _unchecked(request, _AGENT):
        raise ProviderUnavailable()
    return False


class HasAgentScope(permissions.BasePermission):
    """The token's effective delegated scopes permit `scope` (wildcards of the grant apply)."""

    scope: str = ""
    message = "Agent scope required."

    @classmethod
    def with_scope(cls, scope: str) -> type[HasAgentScope]:
        return type(f"HasAgentScope_{scope}", (cls,), {"scope": scope})

    def has_permission(self, request: Any, view: Any) -> bool:
        from korva.core.scope_utils import is_permitted

        token = _delegation_token(request)
        if token is None:
            return _without_token(request)
        return is_permitted(token.chain.effective_scopes(), self.scope)


class HasDelegationChain(permissions.BasePermission):
    message = "Delegation chain required."

    def has_permission(self, request: Any, view: Any) -> bool:
        return _delegation_token(request) is not None or _without_token(request)


class HasAgentType(permissions.BasePermission):
    agent_type: Any = None
    message = "Agent type required."

    @classmethod
    def with_type(cls, agent_type: Any) -> type[HasAgentType]:
        return type(f"HasAgentType_{agent_type.value}", (cls,), {"agent_type": agent_type})

    def has_permission(self, request: Any, view: Any) -> bool:
        user = request.user
        agent: AgentIdentity | None
        if isinstance(user, KORVAAgentUser):
            agent = user.agent
        elif _delegation_token(request) is not None:
            # The middleware's token, with the agent it accepted it for.
            agent = getattr(request, "korva_agent", None)
        else:
            return _without_token(request)
        # An agent of the caller's own catalogue has no stored identity, so no known type.
        return agent is not None and agent.agent_type == self.agent_type


class HasResourceConstraint(permissions.BasePermission):
    constraint_key: str = ""
    constraint_value: Any = None
    message = "Resource constraint required."

    @classmethod
    def with_constraint(cls, key: str, value: Any) -> type[HasResourceConstraint]:
        return type(
            f"HasResourceConstraint_{key}",
            (cls,),
            {"constraint_key": key, "constraint_value": value},
        )

    def has_permission(self, request: Any, view: Any) -> bool:
        token = _delegation_token(request)
        if token is None:
            return _without_token(request)
        constraints = token.scope.resource_constraints
        if self.constraint_key not in constraints:
            return False
        return constraints[self.constraint_key] == self.constraint_value
