"""REST framework integration: authentication and permission classes."""

from korva.django.drf.agent_authentication import KORVAAgentAuthentication, KORVAAgentUser
from korva.django.drf.agent_permissions import (
    HasAgentScope,
    HasAgentType,
    HasDelegationChain,
    HasResourceConstraint,
)
from korva.django.drf.authentication import KORVAAPIKeyAuthentication, KORVAAuthentication
from korva.django.drf.permissions import (
    HasAllPermissions,
    HasAnyAPIKeyScope,
    HasAnyRole,
    HasAPIKeyScope,
    HasPermission,
    HasRole,
    HasStandardRole,
    IsKORVAAuthenticated,
    IsOrgAdmin,
    IsOrgMember,
    IsPlatformAdmin,
)

__all__ = [
    "KORVAAuthentication",
    "KORVAAPIKeyAuthentication",
    "KORVAAgentAuthentication",
    "KORVAAgentUser",
    "HasPermission",
    "HasAllPermissions",
    "HasRole",
    "HasAnyRole",
    "HasStandardRole",
    "IsOrgAdmin",
    "IsOrgMember",
    "IsPlatformAdmin",
    "HasAPIKeyScope",
    "HasAnyAPIKeyScope",
    "IsKORVAAuthenticated",
    "HasAgentScope",
    "HasDelegationChain",
    "HasAgentType",
    "HasResourceConstraint",
]
