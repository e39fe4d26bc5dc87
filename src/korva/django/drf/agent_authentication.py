"""REST framework authentication of AI agents by the `X-Delegation-Token` header."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from korva.core._delegation_rules import invalid_token_message
from korva.core.exceptions import AuthenticationError, ConfigurationError
from korva.django.agent_middleware import DELEGATION_TOKEN_HEADER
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


class KORVAAgentUser:
    """`request.user` for an agent; reads through to the `AgentIdentity`."""

    def __init__(self, agent: AgentIdentity, delegation_token: DelegationToken) -> None:
        self._agent = agent
        self._delegation_token = delegation_token

    def __getattr__(self, name: str) -> Any:
        # Made without the constructor (copy, pickle) there is no agent to read through to.
        try:
            agent = self.__dict__["_agent"]
        except KeyError:
            raise AttributeError(name) from None
        return getattr(agent, name)

    @property
    def is_authenticated(self) -> bool:
        return True

    @property
    def is_anonymous(self) -> bool:
        return False

    @property
    def agent(self) -> AgentIdentity:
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
        return self._agent.id

    @property
    def id(self) -> str:
        return self._agent.id


class KORVAAgentAuthentication(authentication.BaseAuthentication):
    """Validates the delegation token and requires its agent to exist and be active."""

    keyword = "X-Delegation-Token"
    www_authenticate_realm = "delegation"

    def authenticate(self, request: Any) -> tuple[KORVAAgentUser, DelegationToken] | None:
        token = request.META.get(DELEGATION_TOKEN_HEADER)
        if not token:
            return None
        try:
            gateway = get_iam_gateway()
            result = run_sync(gateway.validate_delegation_token(token))
        except ConfigurationError as exc:
            raise exceptions.AuthenticationFailed(str(exc)) from exc
        except AuthenticationError as exc:
            raise exceptions.AuthenticationFailed(str(exc)) from exc
        except Exception as exc:
            logger.exception("Unexpected error during DRF agent authentication")
            raise exceptions.AuthenticationFailed("Agent authentication failed") from exc
        if result.is_err:
            raise exceptions.AuthenticationFailed(invalid_token_message(str(result.error.message)))

        delegation = result.value
        agent = None
        if gateway.agent_provider:
            try:
                agent = run_sync(gateway.agent_provider.get_agent(delegation.agent_id))
            except Exception:
                logger.exception("Error looking up agent '%s'", delegation.agent_id)
        if agent is None:
            raise exceptions.AuthenticationFailed(f"Agent '{delegation.agent_id}' not found")
        if not agent.is_active:
            status = getattr(agent.status, "value", agent.status)
            raise exceptions.AuthenticationFailed(f"Agent '{delegation.agent_id}' is {status}")

        request.korva_agent = agent
        request.korva_delegation_token = delegation
        request.korva_delegation_chain = delegation.chain
        return KORVAAgentUser(agent, delegation), delegation

    def authenticate_header(self, request: Any) -> str:
        return self.keyword
