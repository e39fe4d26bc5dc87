"""REST framework authentication by bearer session token and by API key."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from korva.core._bad_request import is_bad_request
from korva.core.exceptions import AuthenticationError, ConfigurationError
from korva.django._checked import check_api_key, check_session
from korva.django.conf import get_iam_gateway, get_settings, resolve_organization_id
from korva.django.dpop import (
    authenticate_dpop,
    dpop_credentials,
    nonce_challenge_for,
    send_next_nonce_with_view,
)
from korva.django.utils import (
    extract_api_key_from_request,
    extract_organization_id_from_request,
    extract_token_from_request,
    run_sync,
)

if TYPE_CHECKING:
    from django.contrib.auth.models import AbstractUser

    from korva.core.types.api_key import ApiKeyIdentity
    from korva.core.types.user import User

logger = logging.getLogger(__name__)

try:
    from rest_framework import authentication, exceptions
except ImportError as exc:
    raise ImportError(
        "Django REST Framework is required for this feature. Install with: pip install korva[drf]"
    ) from exc

from korva.django.drf._unavailable import failed_check  # noqa: E402 (needs the framework)


def _wrapped(instance: object, slot: str, name: str) -> Any:
    # Read the wrapped object from the instance's own dictionary: an instance made without its
    # constructor (copy, pickle) has none, and a plain attribute read would recurse here.
    try:
        target = instance.__dict__[slot]
    except KeyError:
        raise AttributeError(name) from None
    return getattr(target, name)


class KORVAUser:
    """`request.user` for a session-authenticated request; reads through to the `User`."""

    def __init__(self, korva_user: User) -> None:
        self._korva_user = korva_user

    def __getattr__(self, name: str) -> Any:
        return _wrapped(self, "_korva_user", name)

    @property
    def is_authenticated(self) -> bool:
        return True

    @property
    def is_anonymous(self) -> bool:
        return False

    @property
    def korva_user(self) -> User:
        return self._korva_user

    # Django's conventions for a user's identifier (throttles key their counts on `pk`).
    @property
    def pk(self) -> str:
        return self._korva_user.id

    @property
    def id(self) -> str:
        return self._korva_user.id


class KORVAAuthentication(authentication.BaseAuthentication):
    """Authenticates the bearer session token through the gateway; a token of the DPoP scheme
    with its proof (`korva.django.dpop`), whose answer then carries the next server nonce.
    Behind `KORVAAuthenticationMiddleware` it takes the answer of the middleware's check of the
    same token (a user, a refusal, an outage) rather than checking it again."""

    keyword = "Bearer"
    www_authenticate_realm = "api"

    def authenticate(self, request: Any) -> tuple[KORVAUser, str] | None:
        dpop = dpop_credentials(request)
        token = dpop[0] if dpop is not None else extract_token_from_request(request)
        if token is None:
            return None
        org_id_from_header = extract_organization_id_from_request(request)
        try:
            org_id = resolve_organization_id(org_id_from_header)
        except ConfigurationError as exc:
            raise exceptions.AuthenticationFailed(str(exc))
        try:
            gateway = get_iam_gateway()
            korva_user = None
            if dpop is not None:
                outcome = run_sync(authenticate_dpop(request, gateway, token, dpop[1], org_id))
                if outcome.user is None:
                    raise exceptions.AuthenticationFailed(outcome.message or "Invalid token")
                korva_user = outcome.user
                send_next_nonce_with_view(request, outcome)
            else:
                result = run_sync(check_session(request, gateway, token, org_id))
                if result.is_ok:
                    korva_user = result.unwrap()
        except exceptions.AuthenticationFailed:
            raise
        except ConfigurationError as exc:
            raise exceptions.AuthenticationFailed(str(exc))
        except AuthenticationError as exc:
            raise exceptions.AuthenticationFailed(str(exc))
        except Exception as exc:
            unavailable = failed_check(logger, "DRF token authentication", exc)
            if unavailable is not None:
                raise unavailable
            logger.exception("Unexpected error during DRF token authentication")
            raise exceptions.AuthenticationFailed("Authentication failed")
        if korva_user is None:
            raise exceptions.AuthenticationFailed("Invalid token")

        request.korva_user = korva_user
        request.korva_organization_id = org_id
        django_user = self._sync_django_user(korva_user)
        if django_user:
            # The record accepts private attributes; the local user rides along with it.
            korva_user._django_user = django_user  # type: ignore[attr-defined]
        return KORVAUser(korva_user), token

    def _sync_django_user(self, korva_user: User) -> AbstractUser | None:
        settings = get_settings()
        if not settings.USER_MODEL_SYNC:
            return None
        try:
            from korva.django.user_sync import get_user_synchronizer

            synchronizer = get_user_synchronizer()
            return synchronizer.sync_user(korva_user)
        except Exception:
            return None

    def authenticate_header(self, request: Any) -> str:
        challenge = nonce_challenge_for(request)
        if challenge is not None:
            return challenge["WWW-Authenticate"]
        return f'{self.keyword} realm="{self.www_authenticate_realm}"'


class KORVAAPIKeyAuthentication(authentication.BaseAuthentication):
    """Authenticates the API key header through the gateway's API key provider; behind
    `KORVAAPIKeyMiddleware` it takes the answer of the middleware's check of the same key."""

    keyword = "APIKey"
    www_authenticate_realm = "api"

    def authenticate(self, request: Any) -> tuple[ApiKeyIdentityUser, str] | None:
        api_key = extract_api_key_from_request(request)
        if api_key is None:
            return None
        try:
            gateway = get_iam_gateway()
            if gateway.api_key_provider is None:
                raise exceptions.AuthenticationFailed("API key authentication not configured")
            identity = run_sync(check_api_key(request, gateway.api_key_provider, api_key))
        except exceptions.AuthenticationFailed:
            raise
        except ConfigurationError as exc:
            raise exceptions.AuthenticationFailed(str(exc))
        except AuthenticationError as exc:
            raise exceptions.AuthenticationFailed(str(exc))
        except Exception as exc:
            unavailable = failed_check(logger, "DRF API key authentication", exc)
            if unavailable is not None:
                raise unavailable
            logger.exception("Unexpected error during DRF API key authentication")
            raise exceptions.AuthenticationFailed("API key validation failed")
        if identity is None or _requires_proof(identity):
            # A key bound to a DPoP key is worthless without its proof, which this class never
            # sees: it is refused like an unknown key.
            raise exceptions.AuthenticationFailed("Invalid API key")

        request.korva_api_key_identity = identity
        return ApiKeyIdentityUser(identity), api_key

    def authenticate_header(self, request: Any) -> str:
        return f'{self.keyword} realm="{self.www_authenticate_realm}"'


def _requires_proof(identity: Any) -> bool:
    from korva.core.types.api_key import KeyBindingMode

    mode = getattr(identity, "binding_mode", None)
    return mode is not None and mode != KeyBindingMode.BEARER


class ApiKeyIdentityUser:
    """`request.user` for an API-key-authenticated request; reads through to the identity."""

    def __init__(self, identity: ApiKeyIdentity) -> None:
        self._identity = identity

    def __getattr__(self, name: str) -> Any:
        return _wrapped(self, "_identity", name)

    @property
    def is_authenticated(self) -> bool:
        return True

    @property
    def is_anonymous(self) -> bool:
        return False

    @property
    def api_key_identity(self) -> ApiKeyIdentity:
        return self._identity

    # Django's conventions for a user's identifier: the key's own (throttles key on `pk`).
    @property
    def pk(self) -> str:
        return self._identity.api_key_id

    @property
    def id(self) -> str:
        return self._identity.api_key_id


class KORVAOrOAuth2Authentication(authentication.BaseAuthentication):
    """The bearer session token first, then django-oauth-toolkit's OAuth2 token when installed."""

    def authenticate(self, request: Any) -> tuple | None:
        korva_auth = KORVAAuthentication()
        try:
            result = korva_auth.authenticate(request)
            if result is not None:
                return result
        except exceptions.AuthenticationFailed:
            pass
        try:
            from oauth2_provider.contrib.rest_framework import OAuth2Authentication

            oauth2_auth = OAuth2Authentication()
            return oauth2_auth.authenticate(request)
        except ImportError:
            return None
        except exceptions.APIException as exc:
            # The toolkit reads the body through REST framework, whose answer to a body it
            # cannot parse (400, 415) stands; the toolkit's own refusal leaves the request
            # unauthenticated.
            refusal = exceptions.AuthenticationFailed | exceptions.NotAuthenticated
            if is_bad_request(exc) and not isinstance(exc, refusal):
                raise
            return None
        except Exception as exc:
            # A token that could not be checked is no missing one.
            unavailable = failed_check(logger, "DRF OAuth2 authentication", exc)
            if unavailable is not None:
                raise unavailable
            return None

    def authenticate_header(self, request: Any) -> str:
        return 'Bearer realm="api"'
