"""django-allauth's user sessions with korva's sign-ins: its "your sessions" list restores each
stored session's user with Django's own `get_user(request)`, so it lists the sessions a korva
password sign-in made; its "sign out other sessions" signs the other browser out and ends that
sign-in's korva session, as Django's sign-out does. Over HTTP, on a worker of the project with
allauth's accounts and user sessions, on a Django database of its own."""

from __future__ import annotations

import subprocess
import sys
import uuid
from collections.abc import Iterator
from contextlib import contextmanager

import httpx
import pytest
from support.django_sign_ins import sign_in_form
from support.native import private_database
from support.waiting import HANG_SECONDS

from korva.django.utils import run_sync

from .worker import TESTS, process_env, worker

SETTINGS = "integration.django.project.settings_allauth"


@contextmanager
def allauth_worker(native_world, pg_url: str, settings: str) -> Iterator[str]:
    """A WSGI worker of the project on `settings`, on a Django database of its own."""
    with private_database(pg_url) as django_db:
        env = process_env(
            KORVA_TEST_DJANGO_DB=django_db,
            KORVA_TEST_NATIVE_DB=native_world.database_url,
            DJANGO_SETTINGS_MODULE=settings,
        )
        made = subprocess.run(
            [sys.executable, "-m", "integration.django.worker", "migrate"],
            cwd=TESTS,
            env=env,
            capture_output=True,
            text=True,
            timeout=HANG_SECONDS,
        )
        assert made.returncode == 0, made.stderr[-3000:]
        with worker("wsgi", django_db, native_world.database_url, settings=settings) as base:
            yield base


# How allauth is set up: tracking each signed-in session's activity through its middleware, or
# on its defaults (no activity tracking, no middleware of its user sessions).
SETUPS = {"activity tracked": SETTINGS, "allauth's defaults": SETTINGS + "_defaults"}


@pytest.fixture(scope="module", params=list(SETUPS))
def allauth_server(request, native_world, pg_url) -> Iterator[tuple[str, bool]]:
    """A worker of the project on each set-up of allauth, and whether it tracks activity."""
    with allauth_worker(native_world, pg_url, SETUPS[request.param]) as base:
        yield base, request.param == "activity tracked"


class Browser:
    """A browser of its own (its user agent names it), holding a session cookie."""

    def __init__(self, base: str) -> None:
        self.base = base
        self.agent = f"browser-{uuid.uuid4().hex}"
        self.cookie = ""

    def send(self, method: str, path: str, data: dict[str, str] | None = None) -> httpx.Response:
        answer = httpx.request(
            method,
            self.base + path,
            data=data,
            headers={"Cookie": f"sessionid={self.cookie}", "User-Agent": self.agent},
            timeout=HANG_SECONDS,
        )
        self.cookie = answer.cookies.get("sessionid", self.cookie)
        return answer

    def user(self) -> str | None:
        return self.send("GET", "/whoami/").json()["django_user"]


def signed_in_browsers(world, user, server) -> tuple[Browser, Browser]:  # noqa: ANN001
    """Two browsers, each signed in as `user` through korva's backend in the project's view."""
    browsers = Browser(server), Browser(server)
    for browser in browsers:
        answer = browser.send("POST", "/login/", sign_in_form(world, user, "", "password"))
        assert answer.status_code == 200, answer.text
        assert browser.user() is not None
    return browsers


def test_allauths_sessions_list_and_sign_out_korva_sign_ins_it_tracks(native, allauth_server):
    """allauth records on its own only the sign-ins of its own login flow: a sign-in through
    korva's backend in the project's view is listed, and ended by "sign out other sessions",
    only where allauth tracks activity; on its defaults it is neither."""
    world = native
    server, tracked = allauth_server
    user, _ = world.user(permissions=["doc:read"])
    here, there = signed_in_browsers(world, user, server)
    open_sessions = len(run_sync(world.provider.get_active_sessions(user.id, world.org)))

    listed = here.send("GET", "/accounts/sessions/")
    assert listed.status_code == 200, listed.text
    assert (here.agent in listed.text, there.agent in listed.text) == (tracked, tracked)
    assert there.user() is not None  # listing signs nobody out

    ended = here.send("POST", "/accounts/sessions/")
    assert ended.status_code == 302, ended.text
    assert (there.user() is None) is tracked
    assert here.user() is not None
    assert len(run_sync(world.provider.get_active_sessions(user.id, world.org))) == (
        open_sessions - tracked
    )
