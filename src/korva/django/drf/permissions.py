"""REST framework permission classes for users (permissions, roles, standard roles) and API
key scopes. A refusal of a present user or key sets `message` and records a permission-denied
audit event; a request without one is refused quietly, unless korva's middleware could not check
the credential it carried (the store could not answer): that is the outage's 503, as is a
permission the store could not check."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from korva.core._gateway._base import outage_logged
from korva.core.exceptions import ProviderUnavailableError
from korva.django._audit import api_key_actor_id, api_key_organization_id, emit_permission_denied
from korva.django.conf import get_iam_gateway
from korva.django.utils import _API_KEY, _SESSION, _granted, _log_unavailable, _unchecked

if TYPE_CHECKING:
    from korva.core.roles.standard import StandardRole
    from korva.core.types.user import User

try:
    from rest_framework import permissions
except ImportError as exc:
    raise ImportError(
        "Django REST Framework is required for this feature. Install with: pip install korva[drf]"
    ) from exc


from korva.django.drf._unavailable import ProviderUnavailable  # noqa: E402 (needs the framework)
from korva.django.drf.authentication import KORVAAPIKeyAuthentication  # noqa: E402

logger = logging.getLogger(__name__)


def _without(request: Any, kind: str) -> bool:
    """The answer to a request that holds no credential of `kind`: refused (False), or the
    outage's 503 raised when korva's middleware could not check the one it carried."""
    if _unchecked(request, kind):
        raise ProviderUnavailable()
    return False


def _api_key_identity(request: Any) -> Any:
    """The request's API key identity: on a view with `KORVAAPIKeyAuthentication`, the one that
    class took (none when another of its classes authenticated the request first); on a view
    without it, the one korva's key middleware accepted."""
    if any(
        isinstance(authenticator, KORVAAPIKeyAuthentication)
        for authenticator in getattr(request, "authenticators", None) or ()
    ) and not isinstance(
        getattr(request, "successful_authenticator", None), KORVAAPIKeyAuthentication
    ):
        return None
    return getattr(request, "korva_api_key_identity", None)


def _get_korva_user(request: Any) -> User | None:
    user = request.user
    if hasattr(user, "korva_user"):
        return user.korva_user
    return getattr(request, "korva_user", None)


def _get_organization_id(request: Any) -> str | None:
    return getattr(request, "korva_organization_id", None)


def _gateway_grants(gateway: Any, user: User, permission: str, org_id: str) -> bool:
    """The gateway's answer; a permission the store could not check is the outage's 503 (raised),
    neither a refusal nor its audit event."""
    try:
        return _granted(logger, gateway, user.id, permission, org_id)
    except ProviderUnavailableError as exc:
        if not outage_logged(exc):
            _log_unavailable(logger, "Korva permission check", exc)
        raise ProviderUnavailable() from None


class IsKORVAAuthenticated(permissions.BasePermission):
    message = "Korva authentication required."

    def has_permission(self, request: Any, view: Any) -> bool:
        return _get_korva_user(request) is not None or _without(request, _SESSION)


class HasPermission(permissions.BasePermission):
    """One permission: the user's own, else the gateway's answer in the request's organization."""

    message = "Permission denied."

    def __init__(self, permission: str | None = None) -> None:
        self._permission = permission

    def has_permission(self, request: Any, view: Any) -> bool:
        user = _get_korva_user(request)
        if user is None:
            return _without(request, _SESSION)
        permission = self._permission or getattr(view, "required_permission", None)
        if permission is None:
            return True
        if user.has_permission(permission):
            return True
        org_id = _get_organization_id(request)
        if org_id:
            try:
                gateway = get_iam_gateway()
            except Exception:
                gateway = None
            if gateway is not None and _gateway_grants(gateway, user, permission, org_id):
                return True
        self.message = f"Permission '{permission}' required."
        emit_permission_denied(user.id, permission, org_id)
        return False

    @classmethod
    def with_permission(cls, permission: str) -> type[HasPermission]:
        class PermissionWithValue(cls):  # type: ignore[valid-type,misc]
            def __init__(self) -> None:
                super().__init__(permission=permission)

        return PermissionWithValue


class HasAllPermissions(permissions.BasePermission):
    """Every permission of the view's `required_permissions`, tested in order."""

    message = "Missing required permissions."

    def has_permission(self, request: Any, view: Any) -> bool:
        user = _get_korva_user(request)
        if user is None:
            return _without(request, _SESSION)
        required = getattr(view, "required_permissions", [])
        if not required:
            return True
        org_id = _get_organization_id(request)
        gateway = get_iam_gateway()
        for permission in required:
            if user.has_permission(permission):
                continue
            if org_id and _gateway_grants(gateway, user, permission, org_id):
                continue
            self.message = f"Permission '{permission}' required."
            emit_permission_denied(user.id, permission, org_id)
            return False
        return True


class HasRole(permissions.BasePermission):
    message = "Role required."

    def __init__(self, role: str | None = None) -> None:
        self._role = role

    def has_permission(self, request: Any, view: Any) -> bool:
        user = _get_korva_user(request)
        if user is None:
            return _without(request, _SESSION)
        role = self._role or getattr(view, "required_role", None)
        if role is None:
            return True
        if user.has_role(role):
            return True
        self.message = f"Role '{role}' required."
        emit_permission_denied(user.id, f"role:{role}", _get_organization_id(request))
        return False

    @classmethod
    def with_role(cls, role: str) -> type[HasRole]:
        class RoleWithValue(cls):  # type: ignore[valid-type,misc]
            def __init__(self) -> None:
                super().__init__(role=role)

        return RoleWithValue


class HasAnyRole(permissions.BasePermission):
    message = "One of the required roles is needed."

    def has_permission(self, request: Any, view: Any) -> bool:
        user = _get_korva_user(request)
        if user is None:
            return _without(request, _SESSION)
        roles = getattr(view, "required_roles", [])
        if not roles:
            return True
        if any(user.has_role(role) for role in roles):
            return True
        self.message = f"One of roles {roles} required."
        label = "role:any(" + "|".join(roles) + ")"
        emit_permission_denied(user.id, label, _get_organization_id(request))
        return False


class HasStandardRole(permissions.BasePermission):
    message = "Standard role required."

    def __init__(self, role: StandardRole | None = None, respect_hierarchy: bool = True) -> None:
        self._role = role
        self._respect_hierarchy = respect_hierarchy

    def has_permission(self, request: Any, view: Any) -> bool:
        user = _get_korva_user(request)
        if user is None:
            return _without(request, _SESSION)
        role = self._role or getattr(view, "required_standard_role", None)
        if role is None:
            return True
        respect_hierarchy = getattr(view, "respect_role_hierarchy", self._respect_hierarchy)
        if user.has_standard_role(role, respect_hierarchy=respect_hierarchy):
            return True
        self.message = f"Standard role '{role.value}' required."
        emit_permission_denied(user.id, f"role:{role.value}", _get_organization_id(request))
        return False

    @classmethod
    def with_role(cls, role: StandardRole, respect_hierarchy: bool = True) -> type[HasStandardRole]:
        class StandardRoleWithValue(cls):  # type: ignore[valid-type,misc]
            def __init__(self) -> None:
                super().__init__(role=role, respect_hierarchy=respect_hierarchy)

        return StandardRoleWithValue


class IsOrgAdmin(HasStandardRole):
    message = "Organization admin role required."

    def __init__(self) -> None:
        from korva.core.roles.standard import StandardRole

        super().__init__(role=StandardRole.ORG_ADMIN, respect_hierarchy=True)


class IsOrgMember(HasStandardRole):
    message = "Organization member role required."

    def __init__(self) -> None:
        from korva.core.roles.standard import StandardRole

        super().__init__(role=StandardRole.ORG_MEMBER, respect_hierarchy=True)


class IsPlatformAdmin(HasStandardRole):
    message = "Platform admin role required."

    def __init__(self) -> None:
        from korva.core.roles.standard import StandardRole

        super().__init__(role=StandardRole.PLATFORM_ADMIN, respect_hierarchy=False)


class HasAPIKeyScope(permissions.BasePermission):
    """One scope of the request's API key (the key's wildcards apply)."""

    message = "API key scope required."

    def __init__(self, scope: str | None = None) -> None:
        self._scope = scope

    def has_permission(self, request: Any, view: Any) -> bool:
        identity = _api_key_identity(request)
        if identity is None:
            return _without(request, _API_KEY)
        scope = self._scope or getattr(view, "required_scope", None)
        if scope is None:
            return True
        if identity.has_scope(scope):
            return True
        self.message = f"API key scope '{scope}' required."
        actor = api_key_actor_id(identity)
        label = f"scope:{scope}"
        emit_permission_denied(actor, label, api_key_organization_id(identity))
        return False

    @classmethod
    def with_scope(cls, scope: str) -> type[HasAPIKeyScope]:
        class ScopeWithValue(cls):  # type: ignore[valid-type,misc]
            def __init__(self) -> None:
                super().__init__(scope=scope)

        return ScopeWithValue


class HasAnyAPIKeyScope(permissions.BasePermission):
    """Any one of the view's `required_scopes` on the request's API key."""

    message = "One of the required API key scopes is needed."

    def has_permission(self, request: Any, view: Any) -> bool:
        identity = _api_key_identity(request)
        if identity is None:
            return _without(request, _API_KEY)
        scopes = getattr(view, "required_scopes", [])
        if not scopes:
            return True
        if identity.has_any_scope(scopes):
            return True
        self.message = f"One of API key scopes {scopes} required."
        actor = api_key_actor_id(identity)
        label = "scope:any(" + "|".join(scopes) + ")"
        emit_permission_denied(actor, label, api_key_organization_id(identity))
        return False
