"""Session tokens bound to a DPoP key (RFC 9449) in Django and REST framework.

Such a token comes as ``Authorization: DPoP <token>`` (the token header, whatever scheme
``TOKEN_TYPE`` names for plain tokens) with the proof in one ``DPoP`` header. The gateway checks
the proof, the session and the token's binding to the proof's key, in that order, and records
the proof only when all three hold. `KORVAAuthenticationMiddleware` and REST framework's
`KORVAAuthentication` authenticate such requests through `authenticate_dpop`; a request is
checked once, so the two never spend one proof twice.

A proof refused for its server nonce (missing, expired or spent) leaves a fresh nonce on the
request, and a 401 answer to that request carries the challenge that clients retry with
(RFC 9449 section 8): ``WWW-Authenticate: DPoP error="use_dpop_nonce"`` and ``DPoP-Nonce``.
With server nonces on, an accepted proof leaves the nonce for the client's next proof, which
the answer carries in ``DPoP-Nonce`` (put there by the middleware, and by REST framework's view
for its own authentication), so a client that keeps the latest nonce it saw is not challenged
again.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from korva.core.gateway import IAMGateway
    from korva.core.types.user import User

logger = logging.getLogger(__name__)

__all__ = [
    "DPoPOutcome",
    "add_dpop_nonce",
    "add_nonce_challenge",
    "authenticate_dpop",
    "dpop_credentials",
    "nonce_challenge_for",
    "send_next_nonce_with_view",
]

_MISSING_PROOF = "DPoP proof header required with DPoP scheme"
_NO_PROVIDER = "DPoP provider not configured"


@dataclass(frozen=True)
class DPoPOutcome:
    """What the check of a request's DPoP credentials gave: the user, or the refusal's
    message; and the fresh nonce the answer carries: for a nonce refusal the one to retry with,
    for an accepted proof (server nonces on) the one for the client's next proof."""

    user: User | None
    message: str | None = None
    nonce: str | None = None


def _http_request(request: Any) -> Any:
    # REST framework's request wraps Django's; attributes are kept on Django's own.
    return getattr(request, "_request", request)


def dpop_credentials(request: Any) -> tuple[str, str | None] | None:
    """The token of a ``DPoP``-scheme token header and the ``DPoP`` header's value (None when
    absent); None when the token header does not use the DPoP scheme."""
    from korva.django.conf import get_settings
    from korva.django.utils import _meta_key

    meta = _http_request(request).META
    value = meta.get(_meta_key(get_settings().TOKEN_HEADER))
    if not isinstance(value, str):
        return None
    parts = value.split()
    if len(parts) != 2 or parts[0].lower() != "dpop":
        return None
    return parts[1], meta.get("HTTP_DPOP")


# Attribute of a request whose DPoP check raised: the error, raised again to a second caller.
_FAILED = "_korva_dpop_failure"


def recorded_outcome(request: Any) -> DPoPOutcome | None:
    """The outcome of this request's DPoP check when one already ran."""
    return getattr(_http_request(request), "_korva_dpop_outcome", None)


async def _check(
    request: Any, gateway: IAMGateway, token: str, proof: str | None, organization_id: str
) -> DPoPOutcome:
    from korva.dpop.state import MULTIPLE_PROOFS, next_nonce, retry_nonce

    if proof is None:
        return DPoPOutcome(None, _MISSING_PROOF)
    # Servers join repeated headers with commas, which a compact JWS never contains.
    if "," in proof:
        return DPoPOutcome(None, MULTIPLE_PROOFS)
    provider = gateway.dpop_provider
    if provider is None:
        return DPoPOutcome(None, _NO_PROVIDER)
    http = _http_request(request)
    result = await gateway.validate_session_with_dpop(
        access_token=token,
        organization_id=organization_id,
        dpop_proof=proof,
        http_method=http.method,
        http_uri=http.build_absolute_uri(),
    )
    if result.is_ok:
        return DPoPOutcome(result.value, nonce=await next_nonce(provider))
    error = result.error
    return DPoPOutcome(None, error.message, await retry_nonce(provider, error))


async def authenticate_dpop(
    request: Any, gateway: IAMGateway, token: str, proof: str | None, organization_id: str
) -> DPoPOutcome:
    """Check the request's DPoP credentials through the gateway, once per request: a second
    call answers what the first found, the error it raised too (an outage): the proof may have
    been recorded as spent before the answer was lost, so a second check would take it for a
    replay."""
    http = _http_request(request)
    failed = getattr(http, _FAILED, None)
    if failed is not None:
        raise failed
    found = recorded_outcome(request)
    if found is not None:
        return found
    try:
        outcome = await _check(request, gateway, token, proof, organization_id)
    except Exception as exc:
        setattr(http, _FAILED, exc)
        raise
    http._korva_dpop_outcome = outcome
    if outcome.user is None:
        logger.debug("Korva DPoP authentication failed: %s", outcome.message)
    return outcome


def nonce_challenge_for(request: Any) -> dict[str, str] | None:
    """The nonce challenge's headers when this request's proof was refused for its nonce."""
    outcome = recorded_outcome(request)
    if outcome is None or outcome.user is not None or outcome.nonce is None:
        return None
    from korva.dpop.state import nonce_challenge

    return nonce_challenge(outcome.nonce)


def add_nonce_challenge(request: Any, response: Any) -> Any:
    """Put the nonce challenge on a 401 answer to a request whose proof lacked a good nonce."""
    if getattr(response, "status_code", None) != 401:
        return response
    headers = nonce_challenge_for(request)
    if headers:
        for name, value in headers.items():
            response[name] = value
    return response


def add_dpop_nonce(request: Any, response: Any) -> Any:
    """Put the nonce this request's DPoP check left on the answer: the next nonce when its proof
    was accepted, the nonce challenge on a 401 when the proof lacked a good nonce."""
    outcome = recorded_outcome(request)
    if outcome is not None and outcome.user is not None and outcome.nonce is not None:
        from korva.dpop.state import NONCE_HEADER

        # Set, not added: one header, whoever else put the same nonce there.
        response[NONCE_HEADER] = outcome.nonce
        return response
    return add_nonce_challenge(request, response)


def send_next_nonce_with_view(request: Any, outcome: DPoPOutcome) -> None:
    """Have REST framework's view put the next nonce of an accepted proof on its answer: the
    view sets its `headers` on every response it finalises, with or without the middleware."""
    if outcome.user is None or outcome.nonce is None:
        return
    view = (getattr(request, "parser_context", None) or {}).get("view")
    headers = getattr(view, "headers", None)
    if isinstance(headers, dict):
        from korva.dpop.state import NONCE_HEADER

        headers[NONCE_HEADER] = outcome.nonce
