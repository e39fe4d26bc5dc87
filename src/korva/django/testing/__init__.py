"""Test support for Django applications: a mock gateway, a test client and a test case."""

from korva.django.testing.client import KORVAAPITestCase, KORVATestClient
from korva.django.testing.mock_gateway import MockIAMGateway, create_mock_user

__all__ = ["MockIAMGateway", "create_mock_user", "KORVATestClient", "KORVAAPITestCase"]
