"""Standard roles: the provider-independent roles and the hierarchy between them."""

from __future__ import annotations

from enum import Enum


class StandardRole(str, Enum):  # noqa: UP042 - str() must give the qualified name
    """A role that means the same for every provider."""

    PLATFORM_ADMIN = "platform_admin"  # acts above all organizations
    ORG_ADMIN = "org_admin"  # full management rights within one organization
    ORG_MEMBER = "org_member"  # basic access; the base role


# Direct implications only, one level; get_implied_roles follows the chain. Must stay acyclic:
# the walk has no cycle guard.
ROLE_HIERARCHY: dict[StandardRole, list[StandardRole]] = {
    StandardRole.PLATFORM_ADMIN: [StandardRole.ORG_ADMIN],
    StandardRole.ORG_ADMIN: [StandardRole.ORG_MEMBER],
    StandardRole.ORG_MEMBER: [],
}


def get_implied_roles(role: StandardRole) -> set[StandardRole]:
    """Return ``role`` and every role it implies, directly or transitively, as a new set."""
    implied = {role}
    for lower in ROLE_HIERARCHY.get(role, []):
        implied.update(get_implied_roles(lower))
    return implied


def role_implies(higher_role: StandardRole, lower_role: StandardRole) -> bool:
    """Whether holding ``higher_role`` grants the capabilities of ``lower_role``."""
    return lower_role in get_implied_roles(higher_role)
