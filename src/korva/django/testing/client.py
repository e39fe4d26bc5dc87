"""A Django test client and test cases that authenticate through a `MockIAMGateway`."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from django.test import Client, TestCase

from korva.core.types.user import User
from korva.django.conf import get_settings, set_iam_gateway
from korva.django.testing.mock_gateway import MockIAMGateway, create_mock_user

DEFAULT_CONTENT_TYPE = "application/octet-stream"

__all__ = ["KORVAAPITestCase", "KORVADRFTestCase", "KORVATestClient"]


def _add_headers(holder: Any, extra: dict[str, Any]) -> dict[str, Any]:
    if holder._korva_token:
        extra.setdefault("HTTP_AUTHORIZATION", f"Bearer {holder._korva_token}")
    if holder._korva_organization_id:
        header = get_settings().ORGANIZATION_ID_HEADER
        key = "HTTP_" + header.upper().replace("-", "_")
        extra.setdefault(key, holder._korva_organization_id)
    return extra


def _body(data: Any, content_type: str) -> tuple[Any, str]:
    """The body and content type to hand to Django's client.

    Without data nothing is sent, whatever the content type: Django would encode a missing body
    as the text "None" (put, patch, delete), as "{}", or as an empty multipart form with its
    closing boundary (post). An empty body goes out without a content type.
    """
    if data is not None:
        return data, content_type
    return b"", DEFAULT_CONTENT_TYPE


class KORVATestClient(Client):
    """Sends the registered user's token and organization with every request."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._korva_token: str | None = None
        self._korva_organization_id: str | None = None
        self._mock_gateway: MockIAMGateway | None = None

    def korva_authenticate(
        self,
        user: User | None = None,
        token: str = "demo-creds",
        organization_id: str = "test-org",
        **user_kwargs: Any,
    ) -> User:
        if user is None:
            user = create_mock_user(organization_id=organization_id, **user_kwargs)
        if self._mock_gateway is None:
            self._mock_gateway = MockIAMGateway()
            set_iam_gateway(self._mock_gateway)  # type: ignore[arg-type]
        self._mock_gateway.add_user(token, user)
        self._korva_token = token
        self._korva_organization_id = organization_id
        return user

    def korva_logout(self) -> None:
        if self._mock_gateway and self._korva_token:
            self._mock_gateway.remove_user(self._korva_token)
        self._korva_token = None
        self._korva_organization_id = None

    def _add_korva_headers(self, extra: dict[str, Any]) -> dict[str, Any]:
        return _add_headers(self, extra)

    def _send(
        self,
        method: Callable[..., Any],
        path: str,
        data: Any,
        content_type: str,
        follow: bool,
        secure: bool,
        extra: dict[str, Any],
    ) -> Any:
        # What post, put, patch and delete share: the korva headers, and no invented body.
        body, content_type = _body(data, content_type)
        return method(
            path,
            data=body,
            content_type=content_type,
            follow=follow,
            secure=secure,
            **self._add_korva_headers(extra),
        )

    def get(  # type: ignore[override]
        self,
        path: str,
        data: Any = None,
        follow: bool = False,
        secure: bool = False,
        **extra: Any,
    ) -> Any:
        extra = self._add_korva_headers(extra)
        return super().get(path, data=data, follow=follow, secure=secure, **extra)

    def post(  # type: ignore[override]
        self,
        path: str,
        data: Any = None,
        content_type: str = DEFAULT_CONTENT_TYPE,
        follow: bool = False,
        secure: bool = False,
        **extra: Any,
    ) -> Any:
        return self._send(super().post, path, data, content_type, follow, secure, extra)

    def put(  # type: ignore[override]
        self,
        path: str,
        data: Any = None,
        content_type: str = DEFAULT_CONTENT_TYPE,
        follow: bool = False,
        secure: bool = False,
        **extra: Any,
    ) -> Any:
        return self._send(super().put, path, data, content_type, follow, secure, extra)

    def patch(  # type: ignore[override]
        self,
        path: str,
        data: Any = None,
        content_type: str = DEFAULT_CONTENT_TYPE,
        follow: bool = False,
        secure: bool = False,
        **extra: Any,
    ) -> Any:
        return self._send(super().patch, path, data, content_type, follow, secure, extra)

    def delete(  # type: ignore[override]
        self,
        path: str,
        data: Any = None,
        content_type: str = DEFAULT_CONTENT_TYPE,
        follow: bool = False,
        secure: bool = False,
        **extra: Any,
    ) -> Any:
        return self._send(super().delete, path, data, content_type, follow, secure, extra)


class KORVAAPITestCase(TestCase):
    """A test case with a fresh `MockIAMGateway` registered for every test."""

    client_class = KORVATestClient
    client: KORVATestClient

    def setUp(self) -> None:
        super().setUp()
        self._mock_gateway = MockIAMGateway()
        set_iam_gateway(self._mock_gateway)  # type: ignore[arg-type]

    def tearDown(self) -> None:
        super().tearDown()
        self._mock_gateway.clear()

    def authenticate(
        self,
        user: User | None = None,
        token: str = "demo-creds",
        organization_id: str = "test-org",
        **user_kwargs: Any,
    ) -> User:
        if user is None:
            user = create_mock_user(organization_id=organization_id, **user_kwargs)
        self._mock_gateway.add_user(token, user)
        self.client._korva_token = token
        self.client._korva_organization_id = organization_id
        self.client._mock_gateway = self._mock_gateway
        return user

    def logout(self) -> None:
        self.client.korva_logout()

    def add_permission(self, user_id: str, permission: str) -> None:
        self._mock_gateway.add_permission(user_id, permission)


class KORVADRFTestCase(KORVAAPITestCase):
    """Also builds `api_client`, a REST framework test client carrying the same headers."""

    def setUp(self) -> None:
        super().setUp()
        try:
            from rest_framework.test import APIClient

            class KORVAAPIClient(APIClient):
                def __init__(self, *args: Any, **kwargs: Any) -> None:
                    super().__init__(*args, **kwargs)
                    self._korva_token: str | None = None
                    self._korva_organization_id: str | None = None
                    self._mock_gateway: MockIAMGateway | None = None

                def credentials(self, **kwargs: Any) -> None:
                    super().credentials(**_add_headers(self, kwargs))

            self.api_client: Any = KORVAAPIClient()
        except ImportError:
            self.api_client = None

    def authenticate(
        self,
        user: User | None = None,
        token: str = "demo-creds",
        organization_id: str = "test-org",
        **user_kwargs: Any,
    ) -> User:
        user = super().authenticate(
            user=user, token=token, organization_id=organization_id, **user_kwargs
        )
        if self.api_client:
            self.api_client._korva_token = token
            self.api_client._korva_organization_id = organization_id
            self.api_client._mock_gateway = self._mock_gateway
            self.api_client.credentials()
        return user
