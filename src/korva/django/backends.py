"""Authentication backends that let Django's `authenticate()` and `has_perm` reach the gateway."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from django.contrib.auth import get_user_model
from django.contrib.auth.backends import BaseBackend

from korva.core.exceptions import AuthenticationError
from korva.django.conf import get_iam_gateway, get_settings, resolve_organization_id
from korva.django.utils import run_sync

if TYPE_CHECKING:
    from django.http import HttpRequest

    from korva.core.types.user import User

logger = logging.getLogger(__name__)

__all__ = ["KORVABackend", "KORVATokenBackend"]


class KORVABackend(BaseBackend):
    """Authenticates by bearer token or by e-mail and password through the gateway."""

    def authenticate(  # type: ignore[override]
        self,
        request: HttpRequest | None,
        token: str | None = None,
        username: str | None = None,
        password: str | None = None,
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> Any:
        try:
            org_id = resolve_organization_id(organization_id)
        except Exception:
            return None

        user: User | None
        if token:
            user = self._authenticate_with_token(token, org_id)
        elif username and password:
            user = self._authenticate_with_credentials(username, password, org_id)
        else:
            user = None
        if user is None:
            return None

        if request is not None:
            request.korva_user = user  # type: ignore[attr-defined]
            request.korva_organization_id = org_id  # type: ignore[attr-defined]

        if not get_settings().USER_MODEL_SYNC:
            return None
        return self._get_or_create_django_user(user)

    def _authenticate_with_token(self, token: str, organization_id: str) -> User | None:
        try:
            gateway = get_iam_gateway()
            result = run_sync(gateway.validate_session(token, organization_id))
            if result.is_ok:
                return result.unwrap()
            return None
        except AuthenticationError:
            return None
        except Exception:
            logger.exception("Unexpected error during token authentication")
            return None

    def _authenticate_with_credentials(
        self, username: str, password: str, organization_id: str
    ) -> User | None:
        from korva.core.types.inputs import PasswordCredentials

        try:
            credentials = PasswordCredentials(email=username, password=password)
        except ValueError:
            # Not an e-mail address: no account can match, and the input is not an error of ours.
            return None
        try:
            gateway = get_iam_gateway()
            result = run_sync(gateway.authenticate(credentials, organization_id))
            if result.is_ok:
                return result.user
            return None
        except AuthenticationError:
            return None
        except Exception:
            logger.exception("Unexpected error during credential authentication")
            return None

    def _get_or_create_django_user(self, korva_user: User) -> Any:
        from korva.django.user_sync import get_user_synchronizer

        return get_user_synchronizer().sync_user(korva_user)

    def get_user(self, user_id: Any) -> Any:
        model = get_user_model()
        try:
            return model.objects.get(pk=user_id)
        except model.DoesNotExist:
            return None

    def has_perm(self, user_obj: Any, perm: str, obj: Any = None) -> bool:
        korva_user = getattr(user_obj, "_korva_user", None)
        if korva_user is not None:
            if korva_user.has_permission(perm):
                return True
            return self._gateway_allows(korva_user.id, korva_user.organization_id, perm)
        # A user restored from the session carries no identity: its link names it. An account
        # deactivated here (as synchronisation mirrors the identity's state) holds nothing.
        if not getattr(user_obj, "is_active", True):
            return False
        try:
            from korva.django.user_sync import linked_identity

            identity = linked_identity(user_obj)
        except Exception:
            logger.exception("Unexpected error during permission check")
            return False
        if identity is None:
            return False
        korva_id, organization_id = identity
        return self._gateway_allows(korva_id, organization_id, perm)

    def _gateway_allows(self, korva_id: str, organization_id: str | None, perm: str) -> bool:
        try:
            gateway = get_iam_gateway()
            settings = get_settings()
            org_id = organization_id or settings.DEFAULT_ORGANIZATION_ID
            if not org_id:
                return False
            result = run_sync(gateway.check_permission(korva_id, perm, org_id))
            return bool(result.is_ok and result.value)
        except Exception:
            logger.exception("Unexpected error during permission check")
            return False


class KORVATokenBackend(KORVABackend):
    """The same backend restricted to bearer tokens."""

    def authenticate(  # type: ignore[override]
        self,
        request: HttpRequest | None,
        token: str | None = None,
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> Any:
        if token is None:
            return None
        return super().authenticate(
            request=request, token=token, organization_id=organization_id, **kwargs
        )
