"""One korva identity per Django account, observed as a project observes it: through its login
view (Django's `authenticate()` and `login()`) and the next requests of the session.

`observe(world)` plays the story against a registered gateway and returns what was seen;
`EXPECTED` is what a sound integration shows. The in-process tests run it on the test project's
user model (which has a link field); `python -m integration.django.identity_scenario` runs it
in a process of its own on Django's stock user model, in the database named by
KORVA_TEST_DJANGO_DB, and prints the observations as JSON.
"""

from __future__ import annotations

import json
import os
import uuid
from typing import Any

EXPECTED = {
    "two organizations' users share an account": False,
    "a returning user keeps its account": True,
    "has_perm at sign-in": True,
    "has_perm of the cached user": True,
    "has_perm on the next request": True,
    "has_perm of a permission not held": False,
    "the other organization's user may read": False,
    "each session has its own account": True,
    "a local account is claimed by the first identity": True,
    "a local account is claimed by a second identity": False,
    "the local account keeps its password": True,
    "a staff account is claimed": False,
}


def observe(world: Any) -> dict[str, Any]:
    from django.contrib.auth import get_user_model
    from django.test import Client

    model = get_user_model()
    unique = uuid.uuid4().hex[:8]

    def sign_in(token: str, organization: str) -> tuple[Client, dict[str, Any]]:
        client = Client()
        answer = client.post(
            "/login/", {"token": token, "organization_id": organization, "perm": "doc:read"}
        )
        assert answer.status_code == 200, answer.content
        return client, answer.json()

    def allowed(client: Client, perm: str) -> bool:
        return bool(client.get(f"/can/{perm}/").json()["allowed"])

    other = world.other_organization()
    shared = f"same-{unique}@example.com"
    _, a_token = world.user(permissions=["doc:read"], email=shared)
    _, b_token = world.user(email=shared, organization=other)
    a_client, a = sign_in(a_token, world.org)
    b_client, b = sign_in(b_token, other)
    _, a_again = sign_in(a_token, world.org)

    local_email = f"local-{unique}@example.com"
    local = model.objects.create_user(f"local-{unique}", local_email, "local password")
    _, first_token = world.user(email=local_email)
    _, second_token = world.user(email=local_email, organization=other)
    _, first = sign_in(first_token, world.org)
    _, second = sign_in(second_token, other)
    local.refresh_from_db()

    boss_email = f"boss-{unique}@example.com"
    boss = model.objects.create_user(f"boss-{unique}", boss_email, "boss password", is_staff=True)
    _, boss_token = world.user(email=boss_email)
    _, claimant = sign_in(boss_token, world.org)

    def whoami(client: Client) -> str:
        return str(client.get("/whoami/").json()["django_user"])

    return {
        "two organizations' users share an account": a["pk"] == b["pk"],
        "a returning user keeps its account": a_again["pk"] == a["pk"],
        "has_perm at sign-in": a["allowed"],
        "has_perm of the cached user": a_again["allowed"],
        "has_perm on the next request": allowed(a_client, "doc:read"),
        "has_perm of a permission not held": allowed(a_client, "doc:write"),
        "the other organization's user may read": allowed(b_client, "doc:read"),
        "each session has its own account": whoami(a_client) != whoami(b_client),
        "a local account is claimed by the first identity": first["pk"] == local.pk,
        "a local account is claimed by a second identity": second["pk"] == local.pk,
        "the local account keeps its password": local.check_password("local password"),
        "a staff account is claimed": claimant["pk"] == boss.pk,
    }


# ---------------------------------------------------------------- the stock user model, alone

urlpatterns: list[Any] = []


def _stock_project() -> Any:
    import django
    from django.conf import settings
    from django.core.management import call_command

    from .worker import django_database

    settings.configure(
        SECRET_KEY="stock-user-model",
        ALLOWED_HOSTS=["*"],
        USE_TZ=True,
        ROOT_URLCONF=__name__,
        DEFAULT_AUTO_FIELD="django.db.models.BigAutoField",
        INSTALLED_APPS=[
            "django.contrib.contenttypes",
            "django.contrib.auth",
            "django.contrib.sessions",
            "korva.django",
        ],
        MIDDLEWARE=[
            "django.contrib.sessions.middleware.SessionMiddleware",
            "django.contrib.auth.middleware.AuthenticationMiddleware",
            "korva.django.middleware.KORVAAuthenticationMiddleware",
        ],
        AUTHENTICATION_BACKENDS=[
            "korva.django.backends.KORVABackend",
            "django.contrib.auth.backends.ModelBackend",
        ],
        DATABASES={
            "default": {
                "ENGINE": "django.db.backends.postgresql",
                **django_database(os.environ["KORVA_TEST_DJANGO_DB"]),
            }
        },
        CACHES={"default": {"BACKEND": "django.core.cache.backends.locmem.LocMemCache"}},
    )
    django.setup()
    call_command("migrate", verbosity=0)

    from django.urls import path
    from support.django_world import MemoryWorld

    from korva.django import set_iam_gateway

    from .project import views

    urlpatterns.extend(
        [
            path("login/", views.login_view),
            path("whoami/", views.whoami),
            path("can/<str:perm>/", views.can),
        ]
    )
    world = MemoryWorld()
    set_iam_gateway(world.gateway)
    return world


if __name__ == "__main__":
    print(json.dumps(observe(_stock_project())))
