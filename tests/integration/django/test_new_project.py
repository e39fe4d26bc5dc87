"""A project set up as the package documents it, run from the built module in a fresh process:
the app listed, the middleware and backends configured, the gateway built from the native
provider and registered in the project's own ready(); function and class-based views served
over WSGI and over ASGI."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from support.waiting import HANG_SECONDS

PROJECT = {
    "shop/__init__.py": "",
    "shop/settings.py": """
        import os

        SECRET_KEY = "new-project"
        ALLOWED_HOSTS = ["*"]
        ROOT_URLCONF = "shop.urls"
        INSTALLED_APPS = [
            "django.contrib.contenttypes",
            "django.contrib.auth",
            "korva.django",
            "shop.apps.ShopConfig",
        ]
        MIDDLEWARE = [
            "korva.django.middleware.KORVAAuthenticationMiddleware",
            "korva.django.middleware.KORVAOrganizationMiddleware",
        ]
        AUTHENTICATION_BACKENDS = ["korva.django.backends.KORVABackend"]
        KORVA = {"DEFAULT_ORGANIZATION_ID": "default", "USER_MODEL_SYNC": False}
        DATABASES = {}
    """,
    "shop/apps.py": """
        import os

        from django.apps import AppConfig


        class ShopConfig(AppConfig):
            name = "shop"

            def ready(self):
                from support.native import native_config

                from korva.core.gateway import IAMGateway
                from korva.django import set_iam_gateway
                from korva.providers.native import NativeProvider

                provider = NativeProvider(native_config(os.environ["SHOP_DATABASE_URL"]))
                set_iam_gateway(IAMGateway.from_fullstack_provider(provider))
    """,
    "shop/views.py": """
        from django.http import JsonResponse
        from django.views import View

        from korva.django import (
            KORVALoginRequiredMixin,
            korva_login_required,
            require_org_member,
        )


        @korva_login_required
        def profile(request):
            return JsonResponse({"email": request.korva_user.email})


        @require_org_member()
        async def dashboard(request):
            return JsonResponse({"org": request.korva_organization_id})


        class Orders(KORVALoginRequiredMixin, View):
            def get(self, request):
                return JsonResponse({"orders": []})
    """,
    "shop/urls.py": """
        from django.urls import path

        from . import views

        urlpatterns = [
            path("profile/", views.profile),
            path("dashboard/", views.dashboard),
            path("orders/", views.Orders.as_view()),
        ]
    """,
    "run.py": """
        import asyncio
        import json
        import sys
        import uuid

        import django

        django.setup()

        from korva.core.types.inputs import PasswordCredentials, UserCreateInput
        from korva.django import get_iam_gateway

        PATHS = ["/profile/", "/dashboard/", "/orders/"]


        async def sign_up(gateway):
            email = f"new-{uuid.uuid4().hex[:8]}@example.com"
            await gateway.create_user_with_password(
                UserCreateInput(email=email, roles=["org_member"]), "Correct-Horse-Battery-9", "default"
            )
            result = await gateway.authenticate(
                PasswordCredentials(email=email, password="Correct-Horse-Battery-9"), "default"
            )
            return result.token.access_token


        def wsgi():
            from django.test import Client

            from korva.django import run_sync

            token = run_sync(sign_up(get_iam_gateway()))
            client = Client()
            return [
                (client.get(p).status_code, client.get(p, headers={"Authorization": f"Bearer {token}"}).status_code)
                for p in PATHS
            ]


        async def asgi():
            from django.test import AsyncClient

            token = await sign_up(get_iam_gateway())
            client = AsyncClient()
            answers = []
            for p in PATHS:
                anonymous = await client.get(p)
                signed = await client.get(p, headers={"Authorization": f"Bearer {token}"})
                answers.append((anonymous.status_code, signed.status_code))
            await get_iam_gateway().close()
            return answers


        print(json.dumps(wsgi() if sys.argv[1] == "wsgi" else asyncio.run(asgi())))
    """,
}


@pytest.fixture(scope="module")
def project(tmp_path_factory, pg_url):
    from support.native import private_database

    root = tmp_path_factory.mktemp("newproject")
    for name, text in PROJECT.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    with private_database(pg_url) as url:
        yield root, url


@pytest.mark.parametrize("mode", ["wsgi", "asgi"])
def test_a_new_project(project, mode):
    root, url = project
    build_dir = os.path.dirname(importlib.util.find_spec("korva").origin)
    tests_dir = str(Path(__file__).resolve().parents[2])
    env = {
        k: v for k, v in os.environ.items() if k not in {"KORVA_DEV_SRC", "DJANGO_SETTINGS_MODULE"}
    }
    env |= {
        "PYTHONPATH": os.pathsep.join([str(root), build_dir, tests_dir]),
        "DJANGO_SETTINGS_MODULE": "shop.settings",
        "SHOP_DATABASE_URL": url,
    }
    done = subprocess.run(
        [sys.executable, "run.py", mode],
        cwd=root,
        env=env,
        capture_output=True,
        text=True,
        timeout=HANG_SECONDS,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    import json

    assert json.loads(done.stdout.strip().splitlines()[-1]) == [[401, 200]] * 3
