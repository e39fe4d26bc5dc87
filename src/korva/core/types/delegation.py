"""Delegation chains and tokens: who delegated what to which agent, and for which task.

Every hop may only narrow the authority it received; `DelegationChain.effective_scopes` computes
what is left for the last agent of a chain.
"""

import logging
from datetime import datetime
from enum import StrEnum
from typing import Any, TypedDict

from pydantic import Field, computed_field

from korva.core._record import Record
from korva.core.types._attenuation import may_hand_down

__all__ = [
    "PrincipalType",
    "DelegationScope",
    "DelegationLink",
    "DelegationChain",
    "TaskContext",
    "DelegationToken",
    "DelegationChainLinkDict",
    "DelegationJWTPayload",
    "ConstraintValue",
]

logger = logging.getLogger(__name__)

ConstraintValue = str | int | bool


class PrincipalType(StrEnum):
    """Kinds of principal that can stand in a delegation chain."""

    USER = "user"
    API_KEY = "api_key"
    AGENT = "agent"


class DelegationScope(Record):
    """What an agent may do within one delegation."""

    scopes: list[str]
    resource_constraints: dict[str, Any] = Field(default_factory=dict)
    max_actions: int | None = None
    expires_in_seconds: int = 3600


class DelegationLink(Record):
    """One principal in a chain and the scope granted at that link."""

    principal_id: str
    principal_type: PrincipalType
    delegated_at: datetime
    scope: DelegationScope
    profile: dict[str, Any] | None = None


def _narrow(running: set[str], link_scopes: list[str]) -> set[str]:
    # Intersect both ways so that a narrower link refines a wildcard ("calendar:*" then
    # "calendar:read" leaves "calendar:read"); a wildcard survives only where the other side
    # holds "*" or the same wildcard.
    kept = {s for s in running if may_hand_down(link_scopes, s)}
    kept.update(s for s in link_scopes if may_hand_down(running, s))
    return kept


class DelegationChain(Record):
    """The ordered chain from the principal that started the work to the current agent."""

    links: list[DelegationLink]
    task_id: str
    max_depth: int = 5

    @computed_field  # type: ignore[prop-decorator]
    @property
    def depth(self) -> int:
        return len(self.links)

    # Plain properties rather than computed fields: a chain without links would otherwise fail
    # to serialise, and every dump would repeat the first and last link.
    @property
    def root_principal(self) -> DelegationLink:
        return self.links[0]

    @property
    def leaf_principal(self) -> DelegationLink:
        return self.links[-1]

    def effective_scopes(self) -> set[str]:
        """The scopes the chain leaves to its last agent, as a new set."""
        if not self.links:
            return set()
        running: set[str] | None = None
        for link in self.links:
            link_scopes = link.scope.scopes
            if link_scopes == ["*"]:
                continue
            if running is None:
                running = set(link_scopes)
            else:
                running = _narrow(running, link_scopes)
        if running is None:
            return {"*"}
        return running


class TaskContext(Record):
    """The task a delegation is made for."""

    id: str
    purpose: str
    data_sensitivity: str = "standard"
    metadata: dict[str, Any] = Field(default_factory=dict)


class DelegationToken(Record):
    """A minted or validated delegation token with its decoded chain.

    The encoded token is kept out of repr and str.
    """

    token: str = Field(repr=False)
    chain: DelegationChain
    scope: DelegationScope
    task: TaskContext
    issued_at: datetime
    expires_at: datetime
    agent_id: str


class DelegationChainLinkDict(TypedDict):
    """One link as carried in a delegation token's claims."""

    principal_id: str
    principal_type: str
    delegated_at: str
    scopes: list[str]


class DelegationJWTPayload(TypedDict, total=False):
    """The payload of a delegation token."""

    sub: str
    iss: str
    aud: str
    iat: int
    exp: int
    task_id: str
    task_purpose: str
    data_sensitivity: str
    scope: list[str]
    resource_constraints: dict[str, Any]
    max_actions: int | None
    act: dict[str, Any]
    delegation_chain: list[DelegationChainLinkDict]
