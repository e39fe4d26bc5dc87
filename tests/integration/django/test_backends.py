"""Django's authenticate(), login() and has_perm through the korva backends."""

from __future__ import annotations

import logging

import pytest
from django.contrib.auth import authenticate, get_user_model
from django.test import Client, RequestFactory, override_settings
from support.gateway_fakes import ORG, spy

from korva.core.exceptions import InvalidTokenError, SessionExpiredError
from korva.django.backends import KORVABackend, KORVATokenBackend
from korva.django.conf import reload_settings, set_iam_gateway
from korva.django.utils import run_sync

PASSWORD = "correct horse battery"


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com", password=PASSWORD, first_name="Alice")


@pytest.fixture
def token(provider, alice):
    return run_sync(provider.create_session(alice, ORG)).access_token


@pytest.fixture
def with_default_org(gateway):
    with override_settings(KORVA={"DEFAULT_ORGANIZATION_ID": ORG}):
        reload_settings()
        set_iam_gateway(gateway)
        yield gateway


def test_token_and_credentials(with_default_org, alice, token):
    request = RequestFactory().get("/")
    by_token = authenticate(request, token=token)
    assert by_token is not None and by_token.korva_id == alice.id
    assert by_token._korva_user.id == alice.id
    assert (request.korva_user.id, request.korva_organization_id) == (alice.id, ORG)
    by_password = authenticate(None, username="alice@example.com", password=PASSWORD)
    assert by_password.pk == by_token.pk
    assert by_password.has_usable_password() is False


@pytest.mark.parametrize(
    ("kwargs", "authenticated"),
    [
        ({}, False),
        ({"token": "bad", "username": "alice@example.com", "password": PASSWORD}, False),
        ({"token": "", "username": "alice@example.com", "password": PASSWORD}, True),
        ({"username": "alice@example.com", "password": ""}, False),
        ({"username": "alice@example.com", "password": "wrong password"}, False),
        ({"username": "not an address", "password": PASSWORD}, False),
    ],
)
def test_paths(with_default_org, alice, kwargs, authenticated, caplog):
    request = RequestFactory().get("/")
    with caplog.at_level(logging.DEBUG, logger="korva.django.backends"):
        user = KORVABackend().authenticate(request, **kwargs)
    assert (user is not None) is authenticated
    assert hasattr(request, "korva_user") is authenticated
    assert [r for r in caplog.records if r.name.startswith("korva.django")] == []


def test_no_organization_means_no_call(gateway, provider, token):
    calls = spy(provider, "validate_session")
    assert KORVABackend().authenticate(None, token=token) is None
    assert calls.calls == []


def test_sync_off_keeps_the_request_user(gateway, alice, token):
    with override_settings(KORVA={"DEFAULT_ORGANIZATION_ID": ORG, "USER_MODEL_SYNC": False}):
        reload_settings()
        set_iam_gateway(gateway)
        request = RequestFactory().get("/")
        assert KORVABackend().authenticate(request, token=token) is None
    assert request.korva_user.id == alice.id


@pytest.mark.parametrize(
    ("error", "logged"), [(InvalidTokenError(), False), (SessionExpiredError(), True)]
)
def test_provider_errors(with_default_org, provider, token, caplog, error, logged):
    spy(provider, "validate_session", raises=error)
    with caplog.at_level(logging.DEBUG, logger="korva.django.backends"):
        assert KORVABackend().authenticate(None, token=token) is None
    messages = [r.getMessage() for r in caplog.records if r.name == "korva.django.backends"]
    assert messages == (["Unexpected error during token authentication"] if logged else [])


def test_token_backend(with_default_org, provider, alice, token):
    calls = spy(provider, "validate_session")
    assert KORVATokenBackend().authenticate(None, username="x", password="y") is None
    assert calls.calls == []
    user = KORVATokenBackend().authenticate(
        None, token="", username="alice@example.com", password=PASSWORD
    )
    assert user.korva_id == alice.id


def test_has_perm(with_default_org, provider, alice, token):
    provider.grant_permission(alice.id, "doc:read", ORG)
    user = authenticate(None, token=run_sync(provider.create_session(alice, ORG)).access_token)
    backend = KORVABackend()
    check = spy(provider, "check_permission")
    assert backend.has_perm(user, "doc:read")  # the user's own permission
    assert check.calls == []
    assert not backend.has_perm(user, "doc:write")
    assert len(check.calls) == 1
    spy(provider, "check_permission", returns=True)
    assert backend.has_perm(user, "doc:write")
    # A row read back from the database carries no identity: its link names it.
    accounts = get_user_model().objects
    restored = accounts.get(pk=user.pk)
    assert not hasattr(restored, "_korva_user")
    assert backend.has_perm(restored, "doc:write")
    restored.is_active = False
    assert not backend.has_perm(restored, "doc:write")
    spy(provider, "check_permission", returns=False)
    assert not backend.has_perm(accounts.get(pk=user.pk), "doc:write")
    # Outside a request there is no session, and so no korva session to restore a user by.
    assert backend.get_user(user.pk) is None
    assert backend.get_user(10**9) is None
    # An account that belongs to no identity has no permission from korva.
    stranger = get_user_model().objects.create_user("stranger", "s@example.com", "pw")
    assert not backend.has_perm(stranger, "doc:read")


def test_login_and_session(with_default_org, alice, token):
    client = Client()
    response = client.post("/login/", {"username": "alice@example.com", "password": PASSWORD})
    assert response.status_code == 200
    assert client.get("/whoami/").json()["django_user"] == "alice"
    assert (
        Client().post("/login/", {"username": "alice@example.com", "password": "no"}).status_code
        == 401
    )


def test_has_perm_through_django(with_default_org, provider, alice, token):
    provider.grant_permission(alice.id, "doc:read", ORG)
    client = Client()
    client.post("/login/", {"token": run_sync(provider.create_session(alice, ORG)).access_token})
    # The session's user is a plain row; its link names the identity to ask about.
    assert client.get("/can/doc:read/").json() == {"allowed": True}
    assert get_user_model().objects.filter(korva_id=alice.id).count() == 1
