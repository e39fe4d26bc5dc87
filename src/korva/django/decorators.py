"""Decorators that guard Django function views by the user, its permissions and roles, or the
request's API key scope.

Each decorator picks a plain or a coroutine wrapper once, when it is applied, by whether the view
is a coroutine function. They read what the middleware left on the request and answer 401 or 403
themselves; every 403 is recorded as a permission-denied audit event. A request whose credential
the middleware could not check (the store could not answer) gets the outage's 503, not the 401,
and so does a permission the store could not check, not the 403.
"""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Callable
from functools import wraps
from typing import TYPE_CHECKING, Any, TypeVar

from django.http import JsonResponse

from korva.core.exceptions import ProviderUnavailableError
from korva.django._audit import api_key_actor_id, api_key_organization_id, emit_permission_denied
from korva.django.conf import get_iam_gateway
from korva.django.utils import (
    _API_KEY,
    _SESSION,
    _agranted,
    _granted,
    _outage_response,
    _refused,
    _unavailable_response,
    _unchecked,
)

if TYPE_CHECKING:
    from django.http import HttpRequest

    from korva.core.roles.standard import StandardRole
    from korva.core.types.user import User

F = TypeVar("F", bound=Callable[..., Any])

logger = logging.getLogger(__name__)


def _get_korva_user(request: HttpRequest) -> User | None:
    return getattr(request, "korva_user", None)


def _get_organization_id(request: HttpRequest) -> str | None:
    return getattr(request, "korva_organization_id", None)


def _unauthorized_response() -> JsonResponse:
    response = JsonResponse(
        {"error": "authentication_required", "message": "Authentication required"}, status=401
    )
    response["WWW-Authenticate"] = 'Bearer realm="api"'
    return response


def _no_credential(request: HttpRequest, kind: str) -> JsonResponse:
    """401 with its challenge for a request without the credential of `kind`; the outage's 503
    when korva's middleware could not check the one it carried (the store could not answer)."""
    if _unchecked(request, kind):
        return _unavailable_response()
    return _unauthorized_response()


def _forbidden_response(
    message: str = "Permission denied",
    user_id: str | None = None,
    permission: str | None = None,
    organization_id: str | None = None,
) -> JsonResponse:
    if user_id is not None and permission is not None:
        emit_permission_denied(user_id, permission, organization_id)
    return JsonResponse({"error": "permission_denied", "message": message}, status=403)


# The checks below raise `ProviderUnavailableError` when the store could not answer: the
# decorators answer that outage (503), neither a refusal nor its audit event.


def _check_permission_sync(user: User, permission: str, org_id: str | None) -> bool:
    if user.has_permission(permission):
        return True
    if not org_id:
        return False
    try:
        gateway = get_iam_gateway()
    except Exception as exc:
        return _refused(logger, "Korva permission check", exc)
    return _granted(logger, gateway, user.id, permission, org_id)


async def _check_permission_async(user: User, permission: str, org_id: str | None) -> bool:
    if user.has_permission(permission):
        return True
    if not org_id:
        return False
    try:
        gateway = get_iam_gateway()
    except Exception as exc:
        return _refused(logger, "Korva permission check", exc)
    return await _agranted(logger, gateway, user.id, permission, org_id)


def _outage(exc: ProviderUnavailableError) -> JsonResponse:
    return _outage_response(logger, "Korva permission check", exc)


def _choose(view_func: Callable[..., Any], wrapper: Any, async_wrapper: Any) -> Any:
    return async_wrapper if asyncio.iscoroutinefunction(view_func) else wrapper


def korva_login_required(view_func: F) -> F:  # noqa: UP047
    """Answer 401 unless the request carries an authenticated user."""

    @wraps(view_func)
    def wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        if _get_korva_user(request) is None:
            return _no_credential(request, _SESSION)
        return view_func(request, *args, **kwargs)

    @wraps(view_func)
    async def async_wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
        if _get_korva_user(request) is None:
            return _no_credential(request, _SESSION)
        return await view_func(request, *args, **kwargs)

    return _choose(view_func, wrapper, async_wrapper)


# ---------------------------------------------------------------------------- permissions


def _permission_denied(user: User, permission: str, request: HttpRequest) -> JsonResponse:
    return _forbidden_response(
        f"Permission '{permission}' required",
        user_id=user.id,
        permission=permission,
        organization_id=_get_organization_id(request),
    )


def require_permission(permission: str) -> Callable[[F], F]:
    """Require one permission: the user's own, else the gateway's answer in the organization."""

    def decorator(view_func: F) -> F:
        @wraps(view_func)
        def wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            user = _get_korva_user(request)
            if user is None:
                return _no_credential(request, _SESSION)
            org_id = _get_organization_id(request)
            try:
                allowed = _check_permission_sync(user, permission, org_id)
            except ProviderUnavailableError as exc:
                return _outage(exc)
            if allowed:
                return view_func(request, *args, **kwargs)
            return _permission_denied(user, permission, request)

        @wraps(view_func)
        async def async_wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            user = _get_korva_user(request)
            if user is None:
                return _no_credential(request, _SESSION)
            org_id = _get_organization_id(request)
            try:
                allowed = await _check_permission_async(user, permission, org_id)
            except ProviderUnavailableError as exc:
                return _outage(exc)
            if allowed:
                return await view_func(request, *args, **kwargs)
            return _permission_denied(user, permission, request)

        return _choose(view_func, wrapper, async_wrapper)

    return decorator


def _find_missing_permission_sync(
    user: User, permissions: tuple[str, ...], org_id: str | None
) -> str | None:
    for permission in permissions:
        if not _check_permission_sync(user, permission, org_id):
            return permission
    return None


async def _find_missing_permission_async(
    user: User, permissions: tuple[str, ...], org_id: str | None
) -> str | None:
    for permission in permissions:
        if not await _check_permission_async(user, permission, org_id):
            return permission
    return None


def require_all_permissions(*permissions: str) -> Callable[[F], F]:
    """Require every permission given, tested in order; the first missing one is named."""

    def decorator(view_func: F) -> F:
        # A missing name is refused even when it is the empty string.
        @wraps(view_func)
        def wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            user = _get_korva_user(request)
            if user is None:
                return _no_credential(request, _SESSION)
            org_id = _get_organization_id(request)
            try:
                missing = _find_missing_permission_sync(user, permissions, org_id)
            except ProviderUnavailableError as exc:
                return _outage(exc)
            if missing is not None:
                return _permission_denied(user, missing, request)
            return view_func(request, *args, **kwargs)

        @wraps(view_func)
        async def async_wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            user = _get_korva_user(request)
            if user is None:
                return _no_credential(request, _SESSION)
            org_id = _get_organization_id(request)
            try:
                missing = await _find_missing_permission_async(user, permissions, org_id)
            except ProviderUnavailableError as exc:
                return _outage(exc)
            if missing is not None:
                return _permission_denied(user, missing, request)
            return await view_func(request, *args, **kwargs)

        return _choose(view_func, wrapper, async_wrapper)

    return decorator


# ---------------------------------------------------------------------------- roles


def _user_gate(
    test: Callable[[User], Any], message: Callable[[], str], label: Callable[[], str]
) -> Callable[[F], F]:
    """A gate decided locally from the user; a denial is audited with the request's org."""

    def deny(user: User, request: HttpRequest) -> JsonResponse:
        text = message()
        return _forbidden_response(
            text, user_id=user.id, permission=label(), organization_id=_get_organization_id(request)
        )

    def decorator(view_func: F) -> F:
        @wraps(view_func)
        def wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            user = _get_korva_user(request)
            if user is None:
                return _no_credential(request, _SESSION)
            if test(user):
                return view_func(request, *args, **kwargs)
            return deny(user, request)

        @wraps(view_func)
        async def async_wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            user = _get_korva_user(request)
            if user is None:
                return _no_credential(request, _SESSION)
            if test(user):
                return await view_func(request, *args, **kwargs)
            return deny(user, request)

        return _choose(view_func, wrapper, async_wrapper)

    return decorator


def require_role(role: str) -> Callable[[F], F]:
    """Require one role name, compared exactly."""
    return _user_gate(
        lambda user: user.has_role(role),
        lambda: f"Role '{role}' required",
        lambda: f"role:{role}",
    )


def require_any_role(*roles: str) -> Callable[[F], F]:
    """Require any one of the role names, tested in order."""
    return _user_gate(
        lambda user: any(user.has_role(role) for role in roles),
        lambda: f"One of roles {roles!r} required",
        lambda: "role:any(" + "|".join(roles) + ")",
    )


def require_standard_role(role: StandardRole, respect_hierarchy: bool = True) -> Callable[[F], F]:
    """Require a standard role, by default admitting the roles above it too."""
    return _user_gate(
        lambda user: user.has_standard_role(role, respect_hierarchy=respect_hierarchy),
        lambda: f"Standard role '{role.value}' required",
        lambda: f"role:{role.value}",
    )


def require_org_admin() -> Callable[[F], F]:
    from korva.core.roles.standard import StandardRole

    return require_standard_role(StandardRole.ORG_ADMIN)


def require_org_member() -> Callable[[F], F]:
    from korva.core.roles.standard import StandardRole

    return require_standard_role(StandardRole.ORG_MEMBER)


def require_platform_admin() -> Callable[[F], F]:
    from korva.core.roles.standard import StandardRole

    return require_standard_role(StandardRole.PLATFORM_ADMIN)


# ---------------------------------------------------------------------------- API keys


def require_api_key_scope(scope: str) -> Callable[[F], F]:
    """Require the request's API key to hold a scope (wildcards of the key's scopes apply)."""

    def deny(identity: Any) -> JsonResponse:
        message = f"API key scope '{scope}' required"
        actor = api_key_actor_id(identity)
        label = f"scope:{scope}"
        return _forbidden_response(
            message,
            user_id=actor,
            permission=label,
            organization_id=api_key_organization_id(identity),
        )

    def decorator(view_func: F) -> F:
        @wraps(view_func)
        def wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            identity = getattr(request, "korva_api_key_identity", None)
            if identity is None:
                return _no_credential(request, _API_KEY)
            if identity.has_scope(scope):
                return view_func(request, *args, **kwargs)
            return deny(identity)

        @wraps(view_func)
        async def async_wrapper(request: HttpRequest, *args: Any, **kwargs: Any) -> Any:
            identity = getattr(request, "korva_api_key_identity", None)
            if identity is None:
                return _no_credential(request, _API_KEY)
            if identity.has_scope(scope):
                return await view_func(request, *args, **kwargs)
            return deny(identity)

        return _choose(view_func, wrapper, async_wrapper)

    return decorator


def signs_out(view: F) -> F:  # noqa: UP047
    """Mark a view that signs the user out (`logout()` or `alogout()`), as Django's `LogoutView`
    is known to: when the store cannot check the request's user, it is restored as none and the
    sign-out goes on, rather than answering the outage."""
    view.korva_signs_out = True  # type: ignore[attr-defined]
    return view
