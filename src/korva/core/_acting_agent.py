"""The agent a validated delegation token acts as on a request, as the integrations (FastAPI,
Django, REST framework) judge it, and what a provider's validation hands them for it.

A provider that reads the registry while it validates a token may note what it found
(`note_verified`): the bindings of the verified claims and, when its own `get_agent` would answer
from the same rows, the registry's agent of the token. The integration takes the note right
after the validation returned, in the same task (`acting_agent`), so that a request reads the
agent's row once and decodes the token once. A note speaks only for the very token object the
validation returned: a token that a replaced or wrapped validation gives instead has none. Its
agent stands only for the provider that read it: when the integration's agent provider is
another (an application's own provider that forwards validation to korva's but answers
`get_agent` itself), that provider's `get_agent` is asked, as for any other provider.
"""

from __future__ import annotations

from contextvars import ContextVar
from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple

from korva.core._delegation_rules import bound_agent_refusal, token_bindings

if TYPE_CHECKING:
    from korva.core._delegation_rules import AgentBindings
    from korva.core.protocols.agent import AgentProvider
    from korva.core.types.agent import AgentIdentity
    from korva.core.types.delegation import DelegationToken


@dataclass(frozen=True, slots=True)
class VerifiedDelegation:
    """What a validation established about `token`: the bindings of its verified claims, and,
    when `read_by` is set, the registry's agent of its agent id as that provider's `get_agent`
    would give it (None: the registry holds none). A validation names itself in `read_by` only
    once it has refused every token whose agent may not act on a request."""

    token: DelegationToken
    bindings: AgentBindings | None
    agent: AgentIdentity | None = None
    read_by: object | None = None


_NOTED: ContextVar[VerifiedDelegation | None] = ContextVar(
    "korva_verified_delegation", default=None
)


def note_verified(verified: VerifiedDelegation) -> None:
    """Note what a validation that is about to return `verified.token` found."""
    _NOTED.set(verified)


def _take_verified(token: DelegationToken) -> VerifiedDelegation | None:
    noted = _NOTED.get()
    if noted is None:
        return None
    _NOTED.set(None)
    return noted if noted.token is token else None


class ActingAgent(NamedTuple):
    """The registry's agent of a validated token (None when it holds none) and why that agent
    may not act on a request (None when it may)."""

    agent: AgentIdentity | None
    refusal: str | None


async def acting_agent(
    provider: AgentProvider | None, token: DelegationToken
) -> ActingAgent | None:
    """The agent that `token`, just validated in this task, acts as: from the validation's note
    when `provider` itself read the registry, else from `provider.get_agent`. None without an
    agent provider. Whatever the provider raises propagates."""
    noted = _take_verified(token)
    if provider is None:
        return None
    if noted is not None and noted.read_by is provider:
        return ActingAgent(noted.agent, None)
    agent = await provider.get_agent(token.agent_id)
    bindings = noted.bindings if noted is not None else token_bindings(token)
    return ActingAgent(agent, bound_agent_refusal(token, agent, bindings))
