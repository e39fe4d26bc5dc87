"""The mock gateway and the test client, and a suite written as an application's tests are."""

from __future__ import annotations

import asyncio
import sys

import pytest
from django.test import override_settings
from django.test.client import MULTIPART_CONTENT

from korva.core.types.result import ErrorCode
from korva.django import testing
from korva.django.conf import get_iam_gateway, reload_settings
from korva.django.testing import KORVATestClient, MockIAMGateway, create_mock_user
from korva.django.testing.client import KORVAAPITestCase, KORVADRFTestCase
from korva.django.testing.mock_gateway import MockAPIKeyProvider


def run(coro):
    return asyncio.run(coro)


def test_package_exports():
    assert testing.__all__ == [
        "MockIAMGateway",
        "create_mock_user",
        "KORVATestClient",
        "KORVAAPITestCase",
    ]
    assert not hasattr(testing, "KORVADRFTestCase")
    assert not hasattr(testing, "MockAPIKeyProvider")


def test_create_mock_user():
    user = create_mock_user()
    assert len(user.id) == 36
    assert (user.username, user.first_name, user.last_name) == ("test.user", "Test", "User")
    assert (user.organization_id, user.is_verified, user.roles) == ("test-org", True, [])
    assert user.created_at.tzinfo is not None
    mary = create_mock_user(display_name="Mary Ann Smith", email="nohost", id="", username="")
    assert (mary.first_name, mary.last_name, mary.username) == ("Mary", "Ann", "nohost")
    assert create_mock_user(display_name="Cher").last_name is None


def test_mock_gateway():
    gateway = MockIAMGateway()
    user = create_mock_user(email="A@Example.com", permissions=["doc:*"])
    gateway.add_user("t1", user)
    gateway.add_user("t2", user)
    assert run(gateway.validate_session("t1", "any-org")).unwrap() is user
    missing = run(gateway.validate_session_hybrid("nope", "org"))
    assert (missing.error.code, missing.error.message) == (
        ErrorCode.SESSION_NOT_FOUND,
        "Session not found or invalid",
    )
    assert run(gateway.get_user_by_email("a@example.COM", "o")) is user
    assert run(gateway.check_permission(user.id, "doc:read", "o")).value is False  # exact only
    gateway.add_permission(user.id, "doc:read")
    assert run(gateway.check_permission(user.id, "doc:read", "o")).value is True
    assert sorted(run(gateway.get_user_permissions(user.id, "o"))) == ["doc:*", "doc:read"]
    with pytest.raises(TypeError):
        run(gateway.check_permission(user.id, "x", organization_id="o"))
    gateway.remove_user("t1")
    assert run(gateway.get_user(user.id, "o")) is None
    assert run(gateway.validate_session("t2", "o")).is_ok
    provider = MockAPIKeyProvider()
    gateway.api_key_provider = provider
    gateway._emit_audit_event("event")
    gateway.clear()
    assert not run(gateway.validate_session("t2", "o")).is_ok
    assert gateway.audit_events == []
    assert gateway.api_key_provider is provider
    assert run(gateway.health_check()) == {"mock_gateway": True}


def test_mock_api_keys():
    provider = MockAPIKeyProvider()
    provider.add_api_key("k", scopes=["*"])
    identity = run(provider.validate_api_key("k"))
    assert (identity.organization_id, identity.name) == ("test-org", "Test API Key")
    assert identity.has_scope("*") and not identity.has_scope("doc:read")
    assert not identity.has_any_scope([])
    provider.add_api_key("k")
    assert run(provider.validate_api_key("k")).id != identity.id
    assert run(provider.validate_api_key(" k")) is None


# ------------------------------------------------------------------ the test client


@pytest.mark.parametrize("content_type", [None, MULTIPART_CONTENT, "application/json"])
@pytest.mark.parametrize("method", ["post", "put", "patch", "delete"])
def test_without_data_nothing_is_sent(method, content_type):
    given = {} if content_type is None else {"content_type": content_type}
    empty = getattr(KORVATestClient(), method)("/echo/", **given).json()
    assert (empty["method"], empty["body"], empty["content_type"]) == (method.upper(), "", None)


@pytest.mark.parametrize("method", ["post", "put", "patch", "delete"])
def test_the_client_invents_no_body(method):
    client = KORVATestClient()
    given = getattr(client, method)("/echo/", data=b"raw").json()
    assert (given["body"], given["content_type"]) == ("raw", "application/octet-stream")
    as_json = getattr(client, method)("/echo/", data={"a": 1}, content_type="application/json")
    assert as_json.json()["body"] == '{"a": 1}'


def test_client_headers():
    client = KORVATestClient()
    client.korva_logout()  # never authenticated: nothing to remove
    first = client.korva_authenticate(token="one")
    gateway = get_iam_gateway()
    client.korva_authenticate(token="two", organization_id="")
    assert get_iam_gateway() is gateway  # registered once
    echoed = client.get("/echo/").json()
    assert (echoed["authorization"], echoed["organization"]) == ("Bearer two", None)
    client.korva_authenticate(token="three")
    kept = client.get("/echo/", HTTP_AUTHORIZATION="Bearer mine").json()
    assert (kept["authorization"], kept["organization"]) == ("Bearer mine", "test-org")
    with override_settings(KORVA={"ORGANIZATION_ID_HEADER": "X-Tenant"}):
        reload_settings()
        assert client.get("/echo/").json()["tenant"] == "test-org"
    client.korva_logout()
    assert client.get("/echo/").json()["authorization"] is None
    assert not run(gateway.validate_session("three", "o")).is_ok
    assert run(gateway.validate_session("one", "o")).unwrap() is first


# ------------------------------------------------------------------ an application's suite


class DocumentViewTests(KORVADRFTestCase):
    """Written as an application's own tests would be."""

    def test_anonymous_is_refused(self):
        response = self.client.get("/doc/intro/")
        self.assertEqual(response.status_code, 401)

    def test_reader_gets_the_document(self):
        user = self.authenticate(permissions=["doc:read"])
        response = self.client.get("/doc/intro/")
        self.assertEqual(response.json(), {"slug": "intro", "user": user.id})

    def test_permission_granted_by_the_gateway(self):
        user = self.authenticate()
        self.assertEqual(self.client.get("/doc/intro/").status_code, 403)
        self.add_permission(user.id, "doc:read")
        self.assertEqual(self.client.get("/doc/intro/").status_code, 200)

    def test_denials_are_recorded_not_logged(self):
        user = self.authenticate()
        with self.assertNoLogs("korva", level="WARNING"):
            self.assertEqual(self.client.get("/doc/intro/").status_code, 403)
            self.assertEqual(self.api_client.get("/api/documents/").status_code, 403)
        recorded = [
            (e.event_type, e.user_id, e.details["permission"], e.organization_id)
            for e in self._mock_gateway.audit_events
        ]
        self.assertEqual(recorded, [("permission_denied", user.id, "doc:read", "test-org")] * 2)

    def test_rest_framework_view(self):
        user = self.authenticate(permissions=["doc:read"])
        response = self.api_client.get("/api/documents/")
        self.assertEqual(response.json()["user"], user.id)

    def test_logout_keeps_the_api_client_headers(self):
        self.authenticate(permissions=["doc:read"])
        self.logout()
        self.assertEqual(self.client.get("/doc/intro/").status_code, 401)
        echoed = self.api_client.get("/echo/").json()
        self.assertEqual(echoed["authorization"], "Bearer demo-creds")


class PlainSuite(KORVAAPITestCase):
    def test_gateway_is_fresh(self):
        self.assertIsInstance(get_iam_gateway(), MockIAMGateway)
        user = self.authenticate(user=create_mock_user(id="u-1"), roles=["ignored"])
        self.assertEqual(user.roles, [])


def test_drf_test_case_without_the_rest_framework(monkeypatch):
    import io
    import unittest

    monkeypatch.setitem(sys.modules, "rest_framework.test", None)

    class WithoutDRF(KORVADRFTestCase):
        def test_it(self):
            self.assertIsNone(self.api_client)
            self.assertEqual(self.authenticate().organization_id, "test-org")
            self.assertEqual(self.client.get("/echo/").json()["authorization"], "Bearer demo-creds")

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(WithoutDRF)
    result = unittest.TextTestRunner(stream=io.StringIO()).run(suite)
    assert result.wasSuccessful(), result.failures + result.errors
