"""REST framework's OAuth2 fallback (`KORVAOrOAuth2Authentication`) with and without
django-oauth-toolkit: a token korva does not accept goes to the toolkit, whose refusal leaves the
request unauthenticated, and whose failure is an outage."""

from __future__ import annotations

import logging
import sys

import pytest
from rest_framework import exceptions
from rest_framework.response import Response
from rest_framework.views import APIView
from support.drf_views import call, factory, memory_only, view

from korva.django import set_iam_gateway
from korva.django.drf import authentication as auth


@pytest.fixture
def oauth_token(world):
    from datetime import timedelta

    from django.contrib.auth import get_user_model
    from django.utils import timezone
    from oauth2_provider.models import AccessToken

    member = get_user_model().objects.create(username="oauth-user")
    AccessToken.objects.create(
        user=member,
        token="oauth-token-1",
        expires=timezone.now() + timedelta(hours=1),
        scope="read",
    )
    return member


@memory_only
def test_oauth2_fallback_with_the_toolkit(world, oauth_token):
    probe = view([auth.KORVAOrOAuth2Authentication], [])

    class Who(APIView):
        authentication_classes = [auth.KORVAOrOAuth2Authentication]
        permission_classes = []

        def get(self, request):
            user = request.user
            return Response({"name": user.get_username() if user else None})

    headers = {"Authorization": "Bearer oauth-token-1", "X-Organization-ID": world.org}
    response = Who.as_view()(factory.get("/", headers=headers))
    assert response.data == {"name": "oauth-user"}
    # A token neither accepts leaves the request unauthenticated, not refused.
    assert (
        call(probe, Authorization="Bearer unknown", **{"X-Organization-ID": world.org}).status_code
        == 200
    )
    _, token = world.user()
    assert call(probe, Authorization=f"Bearer {token}", **{"X-Organization-ID": world.org}).data[
        "authenticated"
    ]


@memory_only
def test_an_oauth2_check_that_failed_is_an_outage(world, monkeypatch, caplog):
    from oauth2_provider.contrib.rest_framework import OAuth2Authentication

    probe = view([auth.KORVAOrOAuth2Authentication], [])
    headers = {"Authorization": "Bearer oauth-token-1", "X-Organization-ID": world.org}

    def refused(self, request):
        raise exceptions.AuthenticationFailed("refused")

    def broken(self, request):
        raise RuntimeError("the toolkit's database went away")

    # The toolkit's own refusal leaves the request unauthenticated, as before.
    monkeypatch.setattr(OAuth2Authentication, "authenticate", refused)
    assert call(probe, **headers).data["authenticated"] is False
    # A check that failed judged nothing: the outage's 503, logged once.
    monkeypatch.setattr(OAuth2Authentication, "authenticate", broken)
    with caplog.at_level(logging.ERROR, logger="korva"):
        response = call(probe, **headers)
    assert (response.status_code, str(response.data["detail"])) == (
        503,
        "Service temporarily unavailable.",
    )
    (record,) = caplog.records
    assert record.getMessage() == "Unexpected error during DRF OAuth2 authentication"


@memory_only
def test_a_body_the_oauth2_fallback_cannot_read_gets_rest_frameworks_400(world, caplog):
    """The toolkit reads the body through REST framework to find a token: REST framework's
    answer to a body it cannot parse stands, never an anonymous request with the body gone."""

    class Echo(APIView):
        authentication_classes = [auth.KORVAOrOAuth2Authentication]
        permission_classes = []

        def post(self, request):
            return Response({"data": request.data})

    headers = {"Authorization": "Bearer unknown", "X-Organization-ID": world.org}
    request = factory.post("/", "{not json", content_type="application/json", headers=headers)
    with caplog.at_level(logging.WARNING, logger="korva"):
        response = Echo.as_view()(request)
    assert response.status_code == 400
    assert str(response.data["detail"]).startswith("JSON parse error")
    assert caplog.records == []


@memory_only
def test_oauth2_fallback_without_the_toolkit(world, monkeypatch):
    monkeypatch.setitem(sys.modules, "oauth2_provider.contrib.rest_framework", None)
    probe = view([auth.KORVAOrOAuth2Authentication], [])
    response = call(probe, Authorization="Bearer oauth-token-1", **{"X-Organization-ID": world.org})
    assert response.status_code == 200 and response.data["authenticated"] is False
    assert auth.KORVAOrOAuth2Authentication().authenticate_header(None) == 'Bearer realm="api"'
    set_iam_gateway(None)  # type: ignore[arg-type]
    assert (
        call(probe, Authorization="Bearer x", **{"X-Organization-ID": world.org}).status_code == 200
    )
