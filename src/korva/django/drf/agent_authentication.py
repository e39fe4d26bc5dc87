"""REST framework authentication of AI agents by the `X-Delegation-Token` header."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from korva.core._delegation_rules import invalid_token_message
from korva.core.exceptions import AuthenticationError, ConfigurationError
from korva.django.agent_middleware import (
    ACCEPTED_AGENT,
    DELEGATION_TOKEN_HEADER,
    check_delegation,
)
from korva.django.conf import get_iam_gateway
from korva.django.utils import run_sync

if TYPE_CHECKING:
    from korva.core.types.agent import AgentIdentity
    from korva.core.types.delegation import DelegationChain, DelegationToken

logger = logging.getLogger(__name__)

try:
    from rest_framework import authentication, exceptions
except ImportError as exc:
    raise ImportError(
        "Django REST Framework is required for this feature. Install with: pip install korva[drf]"
    ) from exc

from korva.django.drf._unavailable import failed_check  # noqa: E402 (needs the framework)


class KORVAAgentUser:
    """`request.user` for an agent; reads through to the `AgentIdentity`.

    An agent of the caller's own catalogue (named so by its token, and not held by the
    registry) has no stored identity: `agent` is None, `id` and `pk` are the token's agent id,
    and reading any other attribute of the agent raises AttributeError.
    """

    def __init__(self, agent: AgentIdentity | None, delegation_token: DelegationToken) -> None:
        self._agent = agent
        self._delegation_token = delegation_token

    def __getattr__(self, name: str) -> Any:
        # Made without the constructor (copy, pickle) there is no agent to read through to.
        try:
            agent = self.__dict__["_agent"]
        except KeyError:
            raise AttributeError(name) from None
        if agent is None:
            raise AttributeError(name)
        return getattr(agent, name)

    @property
    def is_authenticated(self) -> bool:
        return True

    @property
    def is_anonymous(self) -> bool:
        return False

    @property
    def agent(self) -> AgentIdentity | None:
        return self._agent

    @property
    def delegation_token(self) -> DelegationToken:
        return self._delegation_token

    @property
    def chain(self) -> DelegationChain:
        return self._delegation_token.chain

    @property
    def acting_for(self) -> str:
        return self._delegation_token.chain.root_principal.principal_id

    # Django's conventions for a user's identifier: the agent's own (throttles key on `pk`).
    @property
    def pk(self) -> str:
        return self.id

    @property
    def id(self) -> str:
        if self._agent is None:
            return self._delegation_token.agent_id
        return self._agent.id


def _accepted_by_middleware(
    request: Any, token: str
) -> tuple[DelegationToken, AgentIdentity | None] | None:
    """What `KORVAAgentMiddleware` accepted for this very token on this request (the same
    check this authentication makes), None when it accepted nothing."""
    accepted = getattr(getattr(request, "_request", request), ACCEPTED_AGENT, None)
    if accepted is None or accepted[0].token != token:
        return None
    return accepted


class KORVAAgentAuthentication(authentication.BaseAuthentication):
    """Validates the delegation token and requires its agent to be an active agent of the
    registry, or one the registry does not hold that the token names as the caller's own.
    Behind `KORVAAgentMiddleware`, the middleware's check of the same token on the request is
    taken as it found it (an acceptance, a refusal, an outage), without a second check.

    For a caller's agent `request.korva_agent` is None and the `KORVAAgentUser` holds no agent:
    the registry has no identity to give for it.
    """

    keyword = "X-Delegation-Token"
    www_authenticate_realm = "delegation"

    def authenticate(self, request: Any) -> tuple[KORVAAgentUser, DelegationToken] | None:
        token = request.META.get(DELEGATION_TOKEN_HEADER)
        if not token:
            return None
        accepted = _accepted_by_middleware(request, token)
        if accepted is None:
            accepted = self._check(request, token)
        delegation, agent = accepted
        request.korva_agent = agent
        request.korva_delegation_token = delegation
        request.korva_delegation_chain = delegation.chain
        return KORVAAgentUser(agent, delegation), delegation

    def _check(self, request: Any, token: str) -> tuple[DelegationToken, AgentIdentity | None]:
        """The validated token and its agent; AuthenticationFailed (or the 503 of an outage)
        for a token that may not act."""
        try:
            gateway = get_iam_gateway()
            result, acting = run_sync(check_delegation(request, gateway, token))
        except ConfigurationError as exc:
            raise exceptions.AuthenticationFailed(str(exc)) from exc
        except AuthenticationError as exc:
            raise exceptions.AuthenticationFailed(str(exc)) from exc
        except Exception as exc:
            unavailable = failed_check(logger, "DRF agent authentication", exc)
            if unavailable is not None:
                raise unavailable from exc
            logger.exception("Unexpected error during DRF agent authentication")
            raise exceptions.AuthenticationFailed("Agent authentication failed") from exc
        if result.is_err:
            raise exceptions.AuthenticationFailed(invalid_token_message(str(result.error.message)))

        delegation = result.value
        if acting is None:
            raise exceptions.AuthenticationFailed(f"Agent '{delegation.agent_id}' not found")
        agent, refusal = acting
        if refusal is not None:
            raise exceptions.AuthenticationFailed(refusal)
        return delegation, agent

    def authenticate_header(self, request: Any) -> str:
        return self.keyword
