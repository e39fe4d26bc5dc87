"""korva's permission mixins and Django's own `PermissionRequiredMixin` as bases of one view, in
either order, through Django's test clients: each check refuses in its own way (korva with its
JSON answers, Django with its 403 or its redirect to login), and a caller both admit is served.
A view that overrides `handle_no_permission(self)` the way Django documents it answers korva's
refusals through its override too."""

from __future__ import annotations

import uuid

import pytest
from django.contrib.auth import get_user_model
from django.contrib.auth.mixins import PermissionRequiredMixin as DjangoPermissionRequiredMixin
from django.contrib.auth.models import Permission
from django.http import JsonResponse
from django.test import AsyncClient, Client, override_settings
from django.urls import path
from django.views import View
from support.django_world import MemoryWorld

from korva.django import mixins
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync

KORVA_HELD = {"permission": ["doc:read"], "all-permissions": ["doc:read", "doc:write"]}
KORVA_MESSAGE = {
    "permission": "Permission required: doc:read",
    "all-permissions": "Permission required: doc:read, doc:write",
}

# (korva's caller, Django's caller, the view's refusal of an anonymous Django user, the answer
# with korva's mixin first, with Django's first). korva's caller holds the view's permissions
# ("granted"), none of them ("lacking") or sends no token ("none"); Django's is signed in to a
# session with "project.view_member" ("permitted"), without it ("refused"), or not ("anonymous").
SCENARIOS = [
    ("granted", "permitted", "redirect", "ok", "ok"),
    ("granted", "refused", "redirect", "django 403", "django 403"),
    ("granted", "anonymous", "redirect", "login", "login"),
    ("granted", "anonymous", "raise", "django 403", "django 403"),
    ("lacking", "permitted", "redirect", "korva 403", "korva 403"),
    ("lacking", "refused", "redirect", "korva 403", "django 403"),
    ("none", "permitted", "redirect", "korva 401", "korva 401"),
    ("none", "anonymous", "redirect", "korva 401", "login"),
    ("none", "anonymous", "raise", "korva 401", "django 403"),
]
# How the view is served: its handlers' mode, and the client (WSGI or ASGI).
SERVED = [("sync", "wsgi"), ("async", "wsgi"), ("async", "asgi")]


@pytest.fixture
def world():
    built = MemoryWorld()
    set_iam_gateway(built.gateway)
    return built


def korva_headers(world: MemoryWorld, caller: str, korva: str) -> dict[str, str]:
    if caller == "none":
        return {}
    _, token = world.user(permissions=KORVA_HELD[korva] if caller == "granted" else [])
    return {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}


def django_member(caller: str):
    if caller == "anonymous":
        return None
    member = get_user_model().objects.create_user(username=f"member-{uuid.uuid4().hex[:8]}")
    if caller == "permitted":
        member.user_permissions.add(
            Permission.objects.get(content_type__app_label="project", codename="view_member")
        )
    return member


def get(client: str, path: str, headers: dict[str, str], member):
    backend = "django.contrib.auth.backends.ModelBackend"
    if client == "wsgi":
        wsgi = Client()
        if member is not None:
            wsgi.force_login(member, backend=backend)
        return wsgi.get(path, headers=headers)
    asgi = AsyncClient()
    if member is not None:
        asgi.force_login(member, backend=backend)
    return run_sync(asgi.get(path, headers=headers))


def answer_of(response) -> str:
    """The answer, named by whose it is: korva answers in JSON, Django in its own pages."""
    if response.status_code == 302:
        return "login"
    if response.headers["Content-Type"] == "application/json":
        body = response.json()
        if response.status_code == 200 and body == {"ok": True}:
            return "ok"
        return f"korva {response.status_code}"
    assert b"403 Forbidden" in response.content
    return f"django {response.status_code}"


@pytest.mark.parametrize("korva", list(KORVA_HELD))
@pytest.mark.parametrize("first", ["korva", "django"])
@pytest.mark.parametrize(("mode", "client"), SERVED)
@pytest.mark.parametrize(
    ("korva_caller", "django_caller", "refusal", "korva_first", "django_first"), SCENARIOS
)
def test_both_checks_refuse_in_their_own_way(
    world,
    korva,
    first,
    mode,
    client,
    korva_caller,
    django_caller,
    refusal,
    korva_first,
    django_first,
):
    path = f"/mixed/{korva}/{first}/{mode}/{refusal}/"
    headers = korva_headers(world, korva_caller, korva)
    response = get(client, path, headers, django_member(django_caller))
    expected = korva_first if first == "korva" else django_first
    assert answer_of(response) == expected
    if expected == "login":
        assert response["Location"] == f"/accounts/login/?next={path}"
    elif expected == "korva 403":
        assert response.json() == {"error": "permission_denied", "message": KORVA_MESSAGE[korva]}
    elif expected == "korva 401":
        assert response.json()["error"] == "authentication_required"
    # Only korva's own refusal is in korva's audit trail.
    labels = [event.details["permission"] for event in world.denials()]
    assert labels == (["doc:read"] if expected == "korva 403" else [])


# --- a refusal hook overridden Django's way, without the request ---------------------------


class _OwnAnswer:
    def handle_no_permission(self):
        # Reads Django's session user, as such hooks do: synchronous database work.
        signed_in = self.request.user.is_authenticated
        return JsonResponse({"refused_by": "the view", "signed_in": signed_in}, status=403)


class _HandsOn:
    def handle_no_permission(self):
        return super().handle_no_permission()


OVERRIDES = {"own-answer": _OwnAnswer, "hands-on": _HandsOn}


def _sync_get(self, request):
    return JsonResponse({"ok": True})


async def _async_get(self, request):
    return JsonResponse({"ok": True})


def _overriding_view(override: str, first: str, mode: str):
    pair = (mixins.PermissionRequiredMixin, DjangoPermissionRequiredMixin)
    return type(
        "OverridingView",
        (OVERRIDES[override], *(pair if first == "korva" else pair[::-1]), View),
        {
            "get": _async_get if mode == "async" else _sync_get,
            "permission_required": "project.view_member",
            "required_permission": "doc:read",
        },
    )


urlpatterns = [
    path(f"o/{override}/{first}/{mode}/", _overriding_view(override, first, mode).as_view())
    for override in OVERRIDES
    for first in ("korva", "django")
    for mode in ("sync", "async")
]


def overridden_answer_of(response) -> str:
    if response.status_code == 403 and response.headers["Content-Type"] == "application/json":
        if response.json().get("refused_by") == "the view":
            return "the view"
    return answer_of(response)


# (the override, korva's caller, Django's caller, the answer with korva's mixin first, with
# Django's first). A hook that hands on to `super()` reaches korva's answer when korva's mixin
# comes next, Django's when Django's does.
OVERRIDDEN = [
    ("own-answer", "lacking", "permitted", "the view", "the view"),
    ("own-answer", "granted", "refused", "the view", "the view"),
    ("own-answer", "granted", "permitted", "ok", "ok"),
    ("hands-on", "lacking", "permitted", "korva 403", "django 403"),
    ("hands-on", "lacking", "anonymous", "korva 403", "login"),
    ("hands-on", "granted", "refused", "django 403", "django 403"),
]


@override_settings(ROOT_URLCONF=__name__)
@pytest.mark.parametrize("first", ["korva", "django"])
@pytest.mark.parametrize(("mode", "client"), SERVED)
@pytest.mark.parametrize(
    ("override", "korva_caller", "django_caller", "korva_first", "django_first"), OVERRIDDEN
)
def test_a_hook_overridden_without_the_request_answers_korvas_refusal(
    world, first, mode, client, override, korva_caller, django_caller, korva_first, django_first
):
    route = f"/o/{override}/{first}/{mode}/"
    headers = korva_headers(world, korva_caller, "permission")
    response = get(client, route, headers, django_member(django_caller))
    assert overridden_answer_of(response) == (korva_first if first == "korva" else django_first)
    if response.status_code == 302:
        assert response["Location"] == f"/accounts/login/?next={route}"
    if overridden_answer_of(response) == "the view":
        assert response.json()["signed_in"] == (django_caller != "anonymous")
    # korva's refusal is audited whoever answers it (Django's mixin listed first may refuse
    # before korva's checks).
    refused = korva_caller == "lacking" and (first == "korva" or django_caller == "permitted")
    labels = [event.details["permission"] for event in world.denials()]
    assert labels == (["doc:read"] if refused else [])
