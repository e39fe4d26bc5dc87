"""DPoP-aware dependencies: sessions and API keys with proof of possession.

Both read the gateway (and the default organization) from the request's application state and
leave every check of tokens, proofs, sessions and keys to the gateway. A proof refused for its
server nonce (missing, expired or spent) is answered the way RFC 9449 section 8 has clients
retry: 401 with `WWW-Authenticate: DPoP error="use_dpop_nonce"` and a fresh `DPoP-Nonce`. With
server nonces on, the answer to a request whose proof was accepted carries the next nonce in
`DPoP-Nonce`, so a client that keeps the latest nonce it saw is not challenged again. A route
that returns a `Response` of its own sends only that response's headers, without the nonce.
"""

import logging

from fastapi import Header, Request, Response

from korva.core._gateway._base import checked
from korva.core.exceptions import AuthenticationError, ConfigurationError
from korva.core.gateway import IAMGateway
from korva.core.types.api_key import ApiKeyIdentity, KeyBindingMode
from korva.core.types.result import Error, ErrorCode
from korva.core.types.user import User

logger = logging.getLogger(__name__)


def _single_proof_header(request: Request) -> None:
    if len(request.headers.getlist("dpop")) > 1:
        from korva.dpop.state import MULTIPLE_PROOFS

        raise AuthenticationError(MULTIPLE_PROOFS)


async def _refusal(gateway: IAMGateway, error: Error) -> AuthenticationError:
    """The gateway's refusal as the exception the handlers answer; a nonce refusal carries a
    fresh nonce for the client's retry."""
    from korva.dpop.state import retry_nonce

    nonce = await retry_nonce(gateway.dpop_provider, error)
    if nonce is not None:
        return AuthenticationError(
            error.message,
            error_code=ErrorCode.DPOP_NONCE_REQUIRED.value,
            details={"dpop_nonce": nonce},
        )
    return AuthenticationError(error.message)


async def _send_next_nonce(gateway: IAMGateway, response: Response) -> None:
    from korva.dpop.state import NONCE_HEADER, next_nonce

    nonce = await next_nonce(gateway.dpop_provider)
    if nonce is not None:
        # Set, not added: two DPoP dependencies on one route still send one header.
        response.headers[NONCE_HEADER] = nonce


def _extract_dpop_token_from_header(authorization: str | None) -> str | None:
    if authorization is None:
        return None
    parts = authorization.split()
    if len(parts) != 2:
        return None
    scheme, token = parts
    return token if scheme.lower() in ("dpop", "bearer") else None


def _is_dpop_scheme(authorization: str | None) -> bool:
    if authorization is None:
        return False
    parts = authorization.split()
    return len(parts) == 2 and parts[0].lower() == "dpop"


def _enforce_dpop_required(gateway: IAMGateway) -> None:
    provider = gateway.dpop_provider
    if provider is None:
        return
    config = getattr(provider, "config", None)
    if config and getattr(config, "required", False):
        raise AuthenticationError(
            "DPoP is required. Use 'Authorization: DPoP <token>' with a DPoP proof header."
        )


async def _validate_bearer_session(gateway: IAMGateway, token: str, org_id: str) -> User:
    result = await gateway.validate_session(token, organization_id=org_id)
    if result.is_err:
        raise AuthenticationError(result.error.message)
    return result.unwrap()


def _require_dpop_header(dpop: str | None) -> str:
    if dpop is None:
        raise AuthenticationError("DPoP proof header required with DPoP scheme")
    return dpop


def _require_dpop_provider(gateway: IAMGateway) -> None:
    if gateway.dpop_provider is None:
        raise ConfigurationError("DPoP provider not configured")


async def get_current_user_with_dpop(
    request: Request,
    authorization: str | None = Header(default=None),
    dpop: str | None = Header(default=None, alias="DPoP"),
    organization_id: str | None = None,
    *,
    response: Response,
) -> User:
    from korva.fastapi.dependencies import _request_organization_id, get_gateway_from_request

    gateway = get_gateway_from_request(request)
    org_id = _request_organization_id(request, organization_id)
    token = _extract_dpop_token_from_header(authorization)
    if token is None:
        raise AuthenticationError("Missing or invalid authorization header")
    if _is_dpop_scheme(authorization):
        dpop_proof = _require_dpop_header(dpop)
        _single_proof_header(request)
        _require_dpop_provider(gateway)
        user = await checked(
            _validate_dpop_session(gateway, token, org_id, dpop_proof, request),
            logger,
            "a DPoP session check",
        )
        await _send_next_nonce(gateway, response)
        return user
    _enforce_dpop_required(gateway)
    return await checked(
        _validate_bearer_session(gateway, token, org_id), logger, "a session check"
    )


async def _validate_dpop_session(
    gateway: IAMGateway, token: str, org_id: str, dpop_proof: str, request: Request
) -> User:
    result = await gateway.validate_session_with_dpop(
        access_token=token,
        organization_id=org_id,
        dpop_proof=dpop_proof,
        http_method=request.method,
        http_uri=str(request.url),
    )
    if result.is_err:
        raise await _refusal(gateway, result.error)
    return result.unwrap()


async def get_api_key_identity_with_dpop(
    request: Request,
    x_api_key: str | None = Header(default=None, alias="X-API-Key"),
    dpop: str | None = Header(default=None, alias="DPoP"),
    *,
    response: Response,
) -> ApiKeyIdentity:
    from korva.fastapi.dependencies import get_gateway_from_request

    gateway = get_gateway_from_request(request)
    if gateway.api_key_provider is None:
        raise ConfigurationError("API key provider is not configured")
    if x_api_key is None or not x_api_key.strip():
        raise AuthenticationError("Missing or invalid X-API-Key header")
    _single_proof_header(request)
    identity = await checked(
        _validate_api_key(gateway, x_api_key, dpop, request), logger, "a DPoP API key check"
    )
    # Only a key bound to a DPoP key has its proof checked; a bearer key's proof goes unread.
    if identity.binding_mode == KeyBindingMode.DPOP:
        await _send_next_nonce(gateway, response)
    return identity


async def _validate_api_key(
    gateway: IAMGateway, key: str, dpop: str | None, request: Request
) -> ApiKeyIdentity:
    result = await gateway.validate_api_key_with_proof(
        key, http_method=request.method, http_uri=str(request.url), dpop_proof=dpop
    )
    if result.is_err:
        raise await _refusal(gateway, result.error)
    return result.unwrap()
