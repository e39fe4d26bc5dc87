"""Middleware that authenticates AI agents by the delegation token of the `X-Delegation-Token`
header. It never rejects a request for its token: the agent decorators and mixins decide. A token
that could not be checked because the agent store could not answer is answered 503 at once
(REST framework views excepted, which answer it themselves from this check: a token is checked
once per request)."""

from __future__ import annotations

import logging
from collections.abc import Awaitable
from typing import TYPE_CHECKING, Any

from korva.core._acting_agent import ActingAgent, acting_agent
from korva.core.exceptions import AuthenticationError, ConfigurationError
from korva.django._checked import AGENT_CHECK, check_once
from korva.django.conf import get_iam_gateway
from korva.django.utils import (
    _AGENT,
    _await_gateway,
    _DualModeMiddleware,
    _failed_check,
    run_sync,
)

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from korva.core.gateway import IAMGateway
    from korva.core.types.delegation import DelegationToken
    from korva.core.types.result import Result

logger = logging.getLogger(__name__)

__all__ = ["DELEGATION_TOKEN_HEADER", "KORVAAgentMiddleware"]

DELEGATION_TOKEN_HEADER = "HTTP_X_DELEGATION_TOKEN"


# What the middleware accepted on a request, (the validated token, its agent), for REST
# framework's agent authentication to take instead of checking the same token again.
ACCEPTED_AGENT = "_korva_accepted_agent"


def _clear(request: HttpRequest) -> None:
    request.korva_agent = None  # type: ignore[attr-defined]
    request.korva_delegation_chain = None  # type: ignore[attr-defined]
    request.korva_delegation_token = None  # type: ignore[attr-defined]
    setattr(request, ACCEPTED_AGENT, None)


async def _validated(
    gateway: IAMGateway, token: str
) -> tuple[Result[DelegationToken], ActingAgent | None]:
    """The validation's result and, for a token that validated, the agent it acts as (None
    without an agent provider). One coroutine, so the agent is taken from the validation's own
    read in the task that made it. A look-up that failed says nothing of the agent: what it
    raised is the check's error, an outage unless it is korva's own word."""
    result = await gateway.validate_delegation_token(token)
    if result.is_err:
        return result, None
    return result, await acting_agent(gateway.agent_provider, result.value)


def check_delegation(
    request: Any, gateway: IAMGateway, token: str
) -> Awaitable[tuple[Result[DelegationToken], ActingAgent | None]]:
    """The check of the request's delegation token, made once per request (by this middleware
    or REST framework's `KORVAAgentAuthentication`, whichever comes first): the other takes its
    answer, a refusal and an outage too."""
    return check_once(request, AGENT_CHECK, token, lambda: _validated(gateway, token))


async def _acting(
    request: HttpRequest, gateway: IAMGateway, token: str
) -> tuple[DelegationToken, ActingAgent] | None:
    """The validated token and the agent it acts as, None for a token that does not validate or
    without an agent provider."""
    result, acting = await check_delegation(request, gateway, token)
    if result.is_err or acting is None:
        return None
    return result.value, acting


def _accept(request: HttpRequest, found: tuple[DelegationToken, ActingAgent] | None) -> None:
    # A token counts only together with an agent that may act: a suspended, revoked or unknown
    # agent's token must not reach a gate that reads the token or the chain alone. An agent the
    # registry lacks may act when the token names it as the caller's own; it has no stored
    # identity, so `korva_agent` stays None for it.
    if found is None:
        return
    token, (agent, refusal) = found
    if refusal is not None:
        return
    request.korva_delegation_token = token  # type: ignore[attr-defined]
    request.korva_delegation_chain = token.chain  # type: ignore[attr-defined]
    request.korva_agent = agent  # type: ignore[attr-defined]
    setattr(request, ACCEPTED_AGENT, (token, agent))


class KORVAAgentMiddleware(_DualModeMiddleware):
    """Sets `korva_delegation_token`, `korva_delegation_chain` and `korva_agent`.

    Token and chain are set for a validated token whose agent may act: an active agent of the
    registry, or an agent the registry does not hold that the token names as one of the
    caller's own catalogue (supplied when the token was minted). `korva_agent` is the registry's
    agent, so it stays None for a caller's agent: the registry has no identity to give for it
    (as FastAPI's `get_current_agent` gives none), and the agent-type gate, which needs that
    identity, refuses such a request.
    """

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        if self._is_async:
            return self.__acall__(request)
        return self._process_sync(request)

    async def __acall__(self, request: HttpRequest) -> HttpResponse:
        unavailable = await self._authenticate_agent_async(request)
        if unavailable is not None:
            return unavailable
        return await self.get_response(request)

    def _process_sync(self, request: HttpRequest) -> HttpResponse:
        unavailable = self._authenticate_agent_sync(request)
        if unavailable is not None:
            return unavailable
        return self.get_response(request)

    def _authenticate_agent_sync(self, request: HttpRequest) -> HttpResponse | None:
        """None, with the outcome on the request; the 503 answer when the store failed."""
        _clear(request)
        token = request.META.get(DELEGATION_TOKEN_HEADER)
        if not token:
            return None
        try:
            gateway: IAMGateway = get_iam_gateway()
            _accept(request, run_sync(_acting(request, gateway, token)))
        except (AuthenticationError, ConfigurationError) as exc:
            logger.debug("Korva agent authentication failed: %s", exc)
        except Exception as exc:
            return _failed_check(request, logger, "Korva agent authentication", exc, _AGENT)
        return None

    async def _authenticate_agent_async(self, request: HttpRequest) -> HttpResponse | None:
        _clear(request)
        token = request.META.get(DELEGATION_TOKEN_HEADER)
        if not token:
            return None
        try:
            gateway: IAMGateway = get_iam_gateway()
            _accept(request, await _await_gateway(_acting(request, gateway, token)))
        except (AuthenticationError, ConfigurationError) as exc:
            logger.debug("Korva agent authentication failed: %s", exc)
        except Exception as exc:
            return _failed_check(request, logger, "Korva agent authentication", exc, _AGENT)
        return None
