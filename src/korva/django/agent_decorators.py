"""Decorators that guard Django function views called by AI agents with a delegation token.

They decide from what the delegation-token middleware left on the request: 401 when there is no
validated delegation (or, for the agent-type gate, no registry agent to read the type of), 403
when the delegation does not satisfy the gate. Nothing is audited. A token the middleware could
not check (the agent store could not answer) gets the outage's 503, not the 401.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from functools import wraps
from typing import TYPE_CHECKING, Any, TypeVar

from django.http import JsonResponse

from korva.django.utils import _AGENT, _unavailable_response, _unchecked

if TYPE_CHECKING:
    from django.http import HttpRequest

    from korva.core.types.agent import AgentType

F = TypeVar("F", bound=Callable[..., Any])


def _token(request: HttpRequest) -> Any:
    return getattr(request, "korva_delegation_token", None)


def _no_delegation_token_response() -> JsonResponse:
    response = JsonResponse(
        {"error": "delegation_token_required", "message": "Delegation token required"},
        status=401,
    )
    response["WWW-Authenticate"] = "X-Delegation-Token"
    return response


def _unknown_agent_type_response() -> JsonResponse:
    response = JsonResponse(
        {
            "error": "agent_type_unknown",
            "message": "Agent type unknown: the agent is not in the registry",
        },
        status=401,
    )
    response["WWW-Authenticate"] = "X-Delegation-Token"
    return response


def _agent_forbidden_response(message: str) -> JsonResponse:
    return JsonResponse({"error": "agent_permission_denied", "message": message}, status=403)


def _check_scope(delegation_token: Any, scope: str) -> JsonResponse | None:
    from korva.core.scope_utils import is_permitted

    if delegation_token is None:
        return _no_delegation_token_response()
    effective = delegation_token.chain.effective_scopes()
    if is_permitted(effective, scope):
        return None
    return _agent_forbidden_response(
        f"Agent scope '{scope}' required. Effective: {sorted(effective)}"
    )


def _check_agent_type(
    agent: Any, agent_type: AgentType, delegation_token: Any = None
) -> JsonResponse | None:
    if agent is None:
        # The middleware accepts a token without a registry agent only when the token names an
        # agent of the caller's own catalogue: the registry knows no type for it.
        if delegation_token is not None:
            return _unknown_agent_type_response()
        return _no_delegation_token_response()
    if agent.agent_type != agent_type:
        actual = getattr(agent.agent_type, "value", agent.agent_type)
        return _agent_forbidden_response(
            f"Agent type '{agent_type.value}' required, got '{actual}'"
        )
    return None


def _check_resource_constraint(
    delegation_token: Any, key: str, expected_value: Any
) -> JsonResponse | None:
    if delegation_token is None:
        return _no_delegation_token_response()
    constraints = delegation_token.scope.resource_constraints
    if key not in constraints:
        return _agent_forbidden_response(f"Resource constraint '{key}' required but not present.")
    actual = constraints[key]
    if actual != expected_value:
        return _agent_forbidden_response(
            f"Resource constraint '{key}' mismatch: expected '{expected_value}', got '{actual}'."
        )
    return None


def _gate(gate: Callable[[HttpRequest], JsonResponse | None]) -> Callable[[F], F]:
    def check(request: HttpRequest) -> JsonResponse | None:
        denial = gate(request)
        # No validated delegation because the agent store could not answer: the outage's 503.
        if denial is not None and denial.status_code == 401 and _unchecked(request, _AGENT):
            return _unavailable_response()
        return denial

    def decorator(view_func: F) -> F:
        @wraps(view_func)
        def _wrapped(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            denial = check(request)
            if denial is not None:
                return denial
            return view_func(request, *args, **kwargs)

        @wraps(view_func)
        async def _async_wrapped(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            denial = check(request)
            if denial is not None:
                return denial
            return await view_func(request, *args, **kwargs)

        if asyncio.iscoroutinefunction(view_func):
            return _async_wrapped  # type: ignore[return-value]
        return _wrapped  # type: ignore[return-value]

    return decorator


def require_agent_scope(scope: str) -> Callable[[F], F]:
    """Require the delegation chain's effective scopes to permit `scope` (wildcards apply)."""
    return _gate(lambda request: _check_scope(_token(request), scope))


def require_delegation_chain(view_func: F) -> F:  # noqa: UP047
    """Require a validated delegation chain on the request."""
    return _gate(
        lambda request: (
            _no_delegation_token_response()
            if getattr(request, "korva_delegation_chain", None) is None
            else None
        )
    )(view_func)


def require_agent_type(agent_type: AgentType | str) -> Callable[[F], F]:
    """Require an active agent of the registry of the given type; a type's text value is accepted
    too. An agent of the caller's own catalogue has no stored identity (`korva_agent` is None),
    so its type is unknown here: its valid token is refused with 401 saying so."""
    from korva.core.types.agent import AgentType

    required = agent_type if isinstance(agent_type, AgentType) else AgentType(agent_type)
    return _gate(
        lambda request: _check_agent_type(
            getattr(request, "korva_agent", None), required, _token(request)
        )
    )


def require_resource_constraint(key: str, expected_value: Any) -> Callable[[F], F]:
    """Require the token's scope to carry a resource constraint with exactly this value."""
    return _gate(lambda request: _check_resource_constraint(_token(request), key, expected_value))
