"""Django integration: middleware, authentication backends, view decorators and mixins, user
synchronisation and the gateway registry.

Set-up: list ``korva.django`` in ``INSTALLED_APPS``; in ``MIDDLEWARE`` put
``korva.django.middleware.KORVAUserMiddleware`` in place of Django's ``AuthenticationMiddleware``
and add ``korva.django.middleware.KORVAAuthenticationMiddleware``; configure the ``KORVA``
settings dictionary, and register the gateway with `set_iam_gateway` from the ``ready`` method of
the project's own application configuration. Channels consumers are wrapped in
``korva.django.channels.KORVAAuthMiddlewareStack``.
"""

from typing import TYPE_CHECKING, Any

from korva.django._sign_in import aget_user, get_user
from korva.django.agent_decorators import (
    require_agent_scope,
    require_agent_type,
    require_delegation_chain,
    require_resource_constraint,
)
from korva.django.agent_middleware import KORVAAgentMiddleware
from korva.django.conf import (
    KORVASettings,
    get_default_organization_id,
    get_iam_gateway,
    get_settings,
    reload_settings,
    resolve_organization_id,
    set_iam_gateway,
)
from korva.django.decorators import (
    korva_login_required,
    require_all_permissions,
    require_any_role,
    require_api_key_scope,
    require_org_admin,
    require_org_member,
    require_permission,
    require_platform_admin,
    require_role,
    require_standard_role,
    signs_out,
)
from korva.django.middleware import (
    KORVAAPIKeyMiddleware,
    KORVAAuthenticationMiddleware,
    KORVAOrganizationMiddleware,
    KORVARequireAuthenticationMiddleware,
)
from korva.django.mixins import (
    AgentScopeRequiredMixin,
    AllPermissionsRequiredMixin,
    AnyRoleRequiredMixin,
    APIKeyRequiredMixin,
    APIKeyScopeRequiredMixin,
    DelegationChainRequiredMixin,
    KORVALoginRequiredMixin,
    OrgAdminRequiredMixin,
    OrgMemberRequiredMixin,
    PermissionRequiredMixin,
    PlatformAdminRequiredMixin,
    RoleRequiredMixin,
    StandardRoleRequiredMixin,
)
from korva.django.user_sync import (
    UserSynchronizer,
    get_user_synchronizer,
    reset_user_synchronizer,
)
from korva.django.utils import (
    extract_api_key_from_request,
    extract_organization_id_from_request,
    extract_token_from_request,
    run_sync,
)

__all__ = [
    "KORVASettings",
    "get_settings",
    "reload_settings",
    "set_iam_gateway",
    "get_iam_gateway",
    "get_default_organization_id",
    "resolve_organization_id",
    "KORVABackend",
    "KORVATokenBackend",
    "KORVAAuthenticationMiddleware",
    "KORVAOrganizationMiddleware",
    "KORVAAPIKeyMiddleware",
    "KORVARequireAuthenticationMiddleware",
    "KORVAUserMiddleware",
    "KORVAAgentMiddleware",
    "korva_login_required",
    "require_permission",
    "require_all_permissions",
    "require_role",
    "require_any_role",
    "require_standard_role",
    "require_org_admin",
    "require_org_member",
    "require_platform_admin",
    "require_api_key_scope",
    "require_agent_scope",
    "require_delegation_chain",
    "require_agent_type",
    "require_resource_constraint",
    "signs_out",
    "get_user",
    "aget_user",
    "KORVALoginRequiredMixin",
    "PermissionRequiredMixin",
    "AllPermissionsRequiredMixin",
    "RoleRequiredMixin",
    "AnyRoleRequiredMixin",
    "StandardRoleRequiredMixin",
    "OrgAdminRequiredMixin",
    "OrgMemberRequiredMixin",
    "PlatformAdminRequiredMixin",
    "APIKeyRequiredMixin",
    "APIKeyScopeRequiredMixin",
    "AgentScopeRequiredMixin",
    "DelegationChainRequiredMixin",
    "UserSynchronizer",
    "get_user_synchronizer",
    "reset_user_synchronizer",
    "run_sync",
    "extract_token_from_request",
    "extract_organization_id_from_request",
    "extract_api_key_from_request",
]

# Django imports the application's package while it populates its registry, before models can
# be loaded; the backends import Django's auth models, so they load on first access instead.
if TYPE_CHECKING:
    # Served lazily by __getattr__ below; named here so type checkers see them too.
    from korva.django._user_middleware import KORVAUserMiddleware
    from korva.django.backends import KORVABackend, KORVATokenBackend

_LAZY = {
    "KORVABackend": "korva.django.backends",
    "KORVATokenBackend": "korva.django.backends",
    "KORVAUserMiddleware": "korva.django._user_middleware",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))


__version__ = "0.1.0"
default_app_config = "korva.django.apps.KORVAConfig"
