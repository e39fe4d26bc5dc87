"""Middleware that read a request's credentials and leave the outcome on the request.

`KORVAAuthenticationMiddleware`, `KORVAOrganizationMiddleware` and `KORVAAPIKeyMiddleware` never
reject a request for its credentials: a missing or refused one leaves it unauthenticated, for the
views to judge. A credential that could not be checked because the identity store could not
answer is answered 503 at once (REST framework views excepted, which answer it themselves; the
request is marked so that no later gate answers it as one without a credential).
`KORVARequireAuthenticationMiddleware` answers 401 for an unauthenticated request.
`KORVAUserMiddleware` takes the place of Django's `AuthenticationMiddleware`: it restores a
Django session's user with the request at hand, so that korva's backend reads the sign-in that
session keeps.
Each serves synchronous and asynchronous chains: its mode follows its next handler, and in
asynchronous mode the instance is marked as a coroutine function so that Django hands it to the
middleware before it without a synchronous adapter.
"""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable
from typing import TYPE_CHECKING, Any

from korva.core.exceptions import AuthenticationError, ConfigurationError
from korva.core.types.api_key import KeyBindingMode
from korva.django._checked import check_api_key, check_session
from korva.django._sign_in import install_user, outage_met
from korva.django.conf import get_iam_gateway, resolve_organization_id
from korva.django.dpop import DPoPOutcome, add_dpop_nonce, authenticate_dpop, dpop_credentials
from korva.django.utils import (
    _API_KEY,
    _SESSION,
    _await_gateway,
    _DualModeMiddleware,
    _failed_check,
    _unavailable_response,
    _unchecked,
    extract_api_key_from_request,
    extract_organization_id_from_request,
    extract_token_from_request,
    run_sync,
)

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from korva.django._user_middleware import KORVAUserMiddleware

logger = logging.getLogger(__name__)

__all__ = [
    "KORVAAPIKeyMiddleware",
    "KORVAAuthenticationMiddleware",
    "KORVAOrganizationMiddleware",
    "KORVARequireAuthenticationMiddleware",
    "KORVAUserMiddleware",
]

GetResponse = Callable[["HttpRequest"], Any]


def outage_answered(request: HttpRequest, response: HttpResponse) -> HttpResponse:
    """The answer to a request whose user's check met an outage that a middleware reading the
    user let out (Django answered it 500): the outage's 503, as korva's exception middleware
    answers one raised by a view."""
    outage = outage_met(request)
    if outage is None or response.status_code != 500:
        return response
    from korva.django.utils import _outage_response

    return _outage_response(logger, "a Django session check", outage)


def _install_korva_user(request: HttpRequest) -> None:
    """Under Django's own authentication middleware, korva's user in place of its lazy one while
    nothing has read it yet: a view then restores it with the request at hand."""
    from django.utils.functional import SimpleLazyObject, empty

    user = vars(request).get("user")
    if (
        isinstance(user, SimpleLazyObject)
        and user._wrapped is empty
        and "_cached_user" not in vars(request)
        and "_acached_user" not in vars(request)
    ):
        install_user(request)


def _requires_proof(identity: Any) -> bool:
    # These middleware never see a DPoP proof, so a key bound to one cannot be accepted here:
    # its holder-of-key binding would be worthless. A record without the field is a bearer key.
    mode = getattr(identity, "binding_mode", None)
    return mode is not None and mode != KeyBindingMode.BEARER


class KORVAAuthenticationMiddleware(_DualModeMiddleware):
    """Validates the bearer session token and sets `korva_user` and `korva_organization_id`.

    A token of the DPoP scheme is validated with its proof (`korva.django.dpop`); a 401 answer to
    a request whose proof lacked a good server nonce carries a fresh one, and with server nonces
    on the answer to a request whose proof was accepted carries the nonce for the next proof.

    A Django session that korva's backend signed in is restored only while the korva session
    of its sign-in is valid (`korva.django._sign_in`): checked once, when the request first asks
    for its user. Behind Django's own `AuthenticationMiddleware` (in place of
    `KORVAUserMiddleware`), the user that nothing has read yet is made korva's here.
    """

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        if self._is_async:
            return self.__acall__(request)
        return self._process_sync(request)

    async def __acall__(self, request: HttpRequest) -> HttpResponse:
        unavailable = await self._authenticate_async(request)
        if unavailable is not None:
            return unavailable
        _install_korva_user(request)
        response = await self.get_response(request)
        return add_dpop_nonce(request, outage_answered(request, response))

    def _process_sync(self, request: HttpRequest) -> HttpResponse:
        unavailable = self._authenticate_sync(request)
        if unavailable is not None:
            return unavailable
        _install_korva_user(request)
        response = self.get_response(request)
        return add_dpop_nonce(request, outage_answered(request, response))

    def _prepare(
        self, request: HttpRequest
    ) -> tuple[str, str, tuple[str, str | None] | None] | None:
        """The token, the organization, and for a DPoP-scheme token the token and its proof."""
        request.korva_user = None  # type: ignore[attr-defined]
        request.korva_organization_id = None  # type: ignore[attr-defined]
        dpop = dpop_credentials(request)
        token = dpop[0] if dpop is not None else extract_token_from_request(request)
        if token is None:
            return None
        try:
            org_id = resolve_organization_id(extract_organization_id_from_request(request))
        except ConfigurationError:
            return None
        return token, org_id, dpop

    @staticmethod
    def _accept_dpop(request: HttpRequest, outcome: DPoPOutcome, org_id: str) -> None:
        if outcome.user is not None:
            request.korva_user = outcome.user  # type: ignore[attr-defined]
            request.korva_organization_id = org_id  # type: ignore[attr-defined]

    def _authenticate_sync(self, request: HttpRequest) -> HttpResponse | None:
        """None, with the outcome on the request; the 503 answer when the store failed."""
        prepared = self._prepare(request)
        if prepared is None:
            return None
        token, org_id, dpop = prepared
        try:
            gateway = get_iam_gateway()
            if dpop is not None:
                outcome = run_sync(authenticate_dpop(request, gateway, token, dpop[1], org_id))
                self._accept_dpop(request, outcome, org_id)
                return None
            result = run_sync(check_session(request, gateway, token, org_id))
            if result.is_ok:
                request.korva_user = result.unwrap()  # type: ignore[attr-defined]
                request.korva_organization_id = org_id  # type: ignore[attr-defined]
        except (AuthenticationError, ConfigurationError) as exc:
            logger.debug("Korva authentication failed: %s", exc)
        except Exception as exc:
            return _failed_check(request, logger, "Korva authentication", exc, _SESSION)
        return None

    async def _authenticate_async(self, request: HttpRequest) -> HttpResponse | None:
        prepared = self._prepare(request)
        if prepared is None:
            return None
        token, org_id, dpop = prepared
        try:
            gateway = get_iam_gateway()
            if dpop is not None:
                outcome = await _await_gateway(
                    authenticate_dpop(request, gateway, token, dpop[1], org_id)
                )
                self._accept_dpop(request, outcome, org_id)
                return None
            result = await _await_gateway(check_session(request, gateway, token, org_id))
            if result.is_ok:
                request.korva_user = result.unwrap()  # type: ignore[attr-defined]
                request.korva_organization_id = org_id  # type: ignore[attr-defined]
        except (AuthenticationError, ConfigurationError) as exc:
            logger.debug("Korva authentication failed: %s", exc)
        except Exception as exc:
            return _failed_check(request, logger, "Korva authentication", exc, _SESSION)
        return None


class KORVAOrganizationMiddleware(_DualModeMiddleware):
    """Sets `korva_organization_id` from the header or the default when nothing set it yet."""

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        self._extract_organization(request)
        if self._is_async:
            return self._call_async(request)
        return self.get_response(request)

    async def _call_async(self, request: HttpRequest) -> HttpResponse:
        return await self.get_response(request)

    def _extract_organization(self, request: HttpRequest) -> None:
        if getattr(request, "korva_organization_id", None) is not None:
            return
        header = extract_organization_id_from_request(request)
        try:
            request.korva_organization_id = resolve_organization_id(header)  # type: ignore[attr-defined]
        except ConfigurationError:
            request.korva_organization_id = None  # type: ignore[attr-defined]


class KORVAAPIKeyMiddleware(_DualModeMiddleware):
    """Validates the API key header and sets `korva_api_key_identity`."""

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        if self._is_async:
            return self.__acall__(request)
        return self._process_sync(request)

    async def __acall__(self, request: HttpRequest) -> HttpResponse:
        unavailable = await self._authenticate_api_key_async(request)
        if unavailable is not None:
            return unavailable
        return await self.get_response(request)

    def _process_sync(self, request: HttpRequest) -> HttpResponse:
        unavailable = self._authenticate_api_key_sync(request)
        if unavailable is not None:
            return unavailable
        return self.get_response(request)

    @staticmethod
    def _accept(request: HttpRequest, identity: Any) -> None:
        if not identity:
            return
        if _requires_proof(identity):
            logger.debug(
                "Korva API key authentication failed: %s", "DPoP proof required for this API key"
            )
            return
        request.korva_api_key_identity = identity  # type: ignore[attr-defined]

    def _authenticate_api_key_sync(self, request: HttpRequest) -> HttpResponse | None:
        """None, with the outcome on the request; the 503 answer when the store failed."""
        request.korva_api_key_identity = None  # type: ignore[attr-defined]
        key = extract_api_key_from_request(request)
        if key is None:
            return None
        try:
            gateway = get_iam_gateway()
            if gateway.api_key_provider is None:
                return None
            identity = run_sync(check_api_key(request, gateway.api_key_provider, key))
            self._accept(request, identity)
        except (AuthenticationError, ConfigurationError) as exc:
            logger.debug("Korva API key authentication failed: %s", exc)
        except Exception as exc:
            return _failed_check(request, logger, "Korva API key authentication", exc, _API_KEY)
        return None

    async def _authenticate_api_key_async(self, request: HttpRequest) -> HttpResponse | None:
        request.korva_api_key_identity = None  # type: ignore[attr-defined]
        key = extract_api_key_from_request(request)
        if key is None:
            return None
        try:
            gateway = get_iam_gateway()
            if gateway.api_key_provider is None:
                return None
            identity = await _await_gateway(check_api_key(request, gateway.api_key_provider, key))
            self._accept(request, identity)
        except (AuthenticationError, ConfigurationError) as exc:
            logger.debug("Korva API key authentication failed: %s", exc)
        except Exception as exc:
            return _failed_check(request, logger, "Korva API key authentication", exc, _API_KEY)
        return None


class KORVARequireAuthenticationMiddleware(_DualModeMiddleware):
    """Answers 401 for every request outside the exempt paths that carries no `korva_user`; 503
    when its session token could not be checked because the store could not answer (a REST
    framework view's request, which the authentication middleware lets on to answer itself)."""

    def __call__(self, request: HttpRequest) -> HttpResponse | Awaitable[HttpResponse]:
        if not self._is_exempt(request) and not self._is_authenticated(request):
            if _unchecked(request, _SESSION):
                response = _unavailable_response()
            else:
                response = self._unauthorized_response()
            if self._is_async:
                return _ready(response)
            return response
        if self._is_async:
            return self._call_async(request)
        return self.get_response(request)

    async def _call_async(self, request: HttpRequest) -> HttpResponse:
        return await self.get_response(request)

    def _is_exempt(self, request: HttpRequest) -> bool:
        from django.conf import settings

        config = getattr(settings, "KORVA", {})
        for prefix in config.get("AUTH_EXEMPT_PATHS", []):
            if request.path.startswith(prefix):
                return True
        return False

    def _is_authenticated(self, request: HttpRequest) -> bool:
        return getattr(request, "korva_user", None) is not None

    def _unauthorized_response(self) -> HttpResponse:
        from django.http import JsonResponse

        response = JsonResponse(
            {"error": "authentication_required", "message": "Authentication required"},
            status=401,
        )
        response["WWW-Authenticate"] = 'Bearer realm="api"'
        return response


async def _ready(response: HttpResponse) -> HttpResponse:
    return response


def __getattr__(name: str) -> Any:
    # Django's authentication middleware imports its views, which need the models: it loads on
    # first use, not while Django imports korva's application.
    if name == "KORVAUserMiddleware":
        from korva.django._user_middleware import KORVAUserMiddleware

        globals()[name] = KORVAUserMiddleware
        return KORVAUserMiddleware
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
