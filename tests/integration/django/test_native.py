"""The integration against the native PostgreSQL provider: sessions across organizations and
proof-bound tokens, API keys, Django's authenticate()/login()/has_perm with just-in-time users,
and concurrent WSGI threads and ASGI requests sharing the gateway's one loop."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import pytest
from django.contrib.auth import authenticate, get_user_model
from django.test import AsyncClient, Client, RequestFactory, override_settings
from support.django_world import PASSWORD

from korva.django.backends import KORVABackend
from korva.django.conf import reload_settings, set_iam_gateway
from korva.django.utils import run_sync

native = pytest.mark.parametrize("world", ["native"], indirect=True)

MW = "korva.django.middleware."


def whoami(client, **headers):
    response = client.get("/whoami/", headers=headers)
    assert response.status_code == 200
    return response.json()


@native
def test_sessions(world):
    user, token = world.user()
    bearer = {"Authorization": f"Bearer {token}"}
    assert whoami(Client(), **bearer, **{"X-Organization-ID": world.org})["user"] == user.id
    other = world.other_organization()
    assert whoami(Client(), **bearer, **{"X-Organization-ID": other})["user"] is None
    bound = world.bound_session(user)
    headers = {"Authorization": f"Bearer {bound}", "X-Organization-ID": world.org}
    assert whoami(Client(), **headers)["user"] is None


@native
def test_api_keys(world):
    set_iam_gateway(world.keyed_gateway)
    key_id, plain = world.api_key(["doc:read"])
    _, bound = world.api_key(["doc:read"], dpop=True)
    assert whoami(Client(), **{"X-API-Key": plain})["api_key"] == key_id
    assert whoami(Client(), **{"X-API-Key": bound})["api_key"] is None
    assert whoami(Client(), **{"X-API-Key": plain + "x"})["api_key"] is None
    # The full-stack gateway has no API key provider: keys are simply not read.
    set_iam_gateway(world.gateway)
    assert whoami(Client(), **{"X-API-Key": plain})["api_key"] is None


@pytest.fixture
def default_org(world):
    with override_settings(KORVA={"DEFAULT_ORGANIZATION_ID": world.org}):
        reload_settings()
        set_iam_gateway(world.gateway)
        yield world


@native
def test_backends(default_org):
    world = default_org
    user, token = world.user(permissions=["doc:read"])
    request = RequestFactory().get("/")
    member = authenticate(request, username=user.email, password=PASSWORD)
    assert member is not None and member.korva_id == user.id  # provisioned just in time
    assert request.korva_user.id == user.id
    assert authenticate(None, token=token).pk == member.pk
    assert authenticate(None, username=user.email, password="wrong") is None
    # The native user carries no permission list: the gateway decides.
    backend = KORVABackend()
    assert backend.has_perm(member, "doc:read")
    assert not backend.has_perm(member, "doc:write")
    assert get_user_model().objects.filter(korva_id=user.id).count() == 1


@native
def test_login(default_org):
    world = default_org
    user, _ = world.user()
    client = Client()
    assert client.post("/login/", {"username": user.email, "password": PASSWORD}).status_code == 200
    member = get_user_model().objects.get(korva_id=user.id)
    assert client.get("/whoami/").json()["django_user"] == member.username


@native
def test_concurrent_wsgi_threads(world):
    people = [world.user() for _ in range(6)]

    def call(i: int) -> str | None:
        user, token = people[i % len(people)]
        headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
        return whoami(Client(), **headers)["user"]

    with ThreadPoolExecutor(6) as pool:
        assert list(pool.map(call, range(24))) == [people[i % 6][0].id for i in range(24)]


@native
@pytest.mark.parametrize("path", ["/whoami/", "/awhoami/", "/doc/x/", "/adoc/x/"])
def test_asgi(world, path):
    user, token = world.user(permissions=["doc:read"])
    order = [
        MW + "KORVAAuthenticationMiddleware",
        MW + "KORVAOrganizationMiddleware",
        MW + "KORVARequireAuthenticationMiddleware",
    ]
    headers = {"Authorization": f"Bearer {token}", "X-Organization-ID": world.org}
    with override_settings(MIDDLEWARE=order):
        client = AsyncClient()
        # The ASGI handler runs on the gateway's loop, as a server's loop would own the pool.
        responses = [run_sync(client.get(path, headers=headers)) for _ in range(3)]
        refused = run_sync(client.get(path))
    assert [r.status_code for r in responses] == [200] * 3
    assert responses[0].json()["user"] == user.id
    assert refused.status_code == 401
