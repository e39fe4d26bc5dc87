"""What a REST framework view behind korva's middleware costs its identity provider: the provider's
checks per request of a view authenticated by `KORVAAuthentication` behind
`KORVAAuthenticationMiddleware`, with the authentication taking the middleware's check of the
token (now) and with it checking the token again (before), on Keycloak and on Stack Auth.

Both services are the test suite's stand-ins on 127.0.0.1 (tests/support/keycloak_standin.py and
stackauth_standin.py), in this process; Django serves the view in process through its test client
(the WSGI handler). Each setup sends one warm-up request, then N requests with a valid token and N
with a token the service refuses; the stand-ins' request logs give the checks by kind and the TCP
connections, and the CPU time of the two threads that do korva's work (the handler's and korva's
gateway loop; the stand-ins' threads excluded) gives the client CPU per request. Printed: the
requests per request by kind, and the CPU per request with its ratio to the same case before.

Usage: python bench/bench_drf_checks.py [--quick]
"""

from __future__ import annotations

import argparse
import logging
import statistics
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

SETUPS = ("checked again (before)", "middleware's check taken")
TOKENS = {"valid": "tok-u1", "refused": "tok-unknown"}
STATUS = {"valid": 200, "refused": 401}
PATHS = {SETUPS[0]: "/before/", SETUPS[1]: "/now/"}

urlpatterns: list[Any] = []


def _configure_django() -> None:
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(
            SECRET_KEY="bench-only",
            ALLOWED_HOSTS=["*"],
            ROOT_URLCONF=__name__,
            INSTALLED_APPS=[
                "django.contrib.contenttypes",
                "django.contrib.auth",
                "rest_framework",
                "korva.django",
            ],
            MIDDLEWARE=["korva.django.middleware.KORVAAuthenticationMiddleware"],
            DATABASES={},
            KORVA={"DEFAULT_ORGANIZATION_ID": "org-1", "USER_MODEL_SYNC": False},
            REST_FRAMEWORK={
                "UNAUTHENTICATED_USER": None,
                "EXCEPTION_HANDLER": "korva.django.exceptions.korva_drf_exception_handler",
            },
        )
        django.setup()
    _route()


def _route() -> None:
    from django.urls import clear_url_caches, path
    from rest_framework.response import Response
    from rest_framework.views import APIView

    from korva.django.drf import IsKORVAAuthenticated, KORVAAuthentication

    class Rechecking(KORVAAuthentication):
        """The authentication as it was: it checked the token again behind the middleware."""

        def authenticate(self, request: Any) -> Any:
            vars(request._request).pop("_korva_checks", None)
            return super().authenticate(request)

    def view(authentication: type) -> Any:
        class View(APIView):
            authentication_classes = [authentication]
            permission_classes = [IsKORVAAuthenticated]

            def get(self, request: Any) -> Any:
                return Response({"user": request.user.id})

        return View.as_view()

    urlpatterns[:] = [
        path(PATHS[SETUPS[0]].strip("/") + "/", view(Rechecking)),
        path(PATHS[SETUPS[1]].strip("/") + "/", view(KORVAAuthentication)),
    ]
    clear_url_caches()


def _cpu_of(threads: list[threading.Thread]) -> float:
    """The CPU seconds the threads have used."""
    return sum(
        time.clock_gettime(time.pthread_getcpuclockid(t.ident))  # type: ignore[arg-type]
        for t in threads
        if t.ident is not None and t.is_alive()
    )


def _working_threads() -> list[threading.Thread]:
    from korva.django import utils

    loop_thread = utils._loop_thread
    return [threading.main_thread()] + ([loop_thread] if loop_thread is not None else [])


def _measure(
    log: Callable[[], list[Any]],
    clear: Callable[[], None],
    connections: Callable[[], int],
    kinds: dict[str, Callable[[Any], bool]],
    headers: Callable[[str], dict[str, str]],
    per_round: int,
    rounds: int,
) -> dict[str, Any]:
    from django.test import Client

    client = Client()
    figures: dict[str, Any] = {}
    for setup in SETUPS:
        for state, token in TOKENS.items():
            url = PATHS[setup]
            assert client.get(url, headers=headers(token)).status_code == STATUS[state]
            clear()
            cpu = []
            for _ in range(rounds):
                threads = _working_threads()
                start = _cpu_of(threads)
                for _ in range(per_round):
                    status = client.get(url, headers=headers(token)).status_code
                    if status != STATUS[state]:
                        raise RuntimeError(f"{setup} {state}: {status}")
                cpu.append((_cpu_of(threads) - start) / per_round)
            sent, count = log(), per_round * rounds
            figures[f"{setup} | {state}"] = {
                "requests": {k: sum(map(test, sent)) / count for k, test in kinds.items()},
                "connections": connections(),
                "cpu_us": statistics.median(cpu) * 1e6,
            }
    return figures


@contextmanager
def _keycloak() -> Iterator[Callable[[int, int], dict[str, Any]]]:
    from support.keycloak_standin import StandInKeycloak, standin_config

    from korva.core.gateway import IAMGateway
    from korva.django import set_iam_gateway
    from korva.django.utils import run_sync
    from korva.providers.keycloak.provider import KeycloakProvider

    standin = StandInKeycloak()
    standin.start()
    provider = KeycloakProvider(standin_config(standin.url, standin.realm))
    try:
        standin.add_user("u1")
        standin.tokens[TOKENS["valid"]] = {"sub": "u1"}
        set_iam_gateway(IAMGateway(user_store=provider, session_provider=provider))

        def clear() -> None:
            standin.reset_counts()

        def measure(per_round: int, rounds: int) -> dict[str, Any]:
            return _measure(
                standin.requests,
                clear,
                lambda: standin.connections,
                {"introspect": lambda r: r.route.endswith("/token/introspect")},
                lambda token: {"Authorization": f"Bearer {token}"},
                per_round,
                rounds,
            )

        yield measure
    finally:
        run_sync(provider.close())
        standin.stop()


@contextmanager
def _stackauth() -> Iterator[Callable[[int, int], dict[str, Any]]]:
    from support.stackauth_standin import (
        CLIENT_KEY,
        PROJECT_ID,
        SERVER_KEY,
        StackAuthStandIn,
        StackAuthState,
    )
    from support.standin_http import StandInServer

    from korva.core.gateway import IAMGateway
    from korva.django import set_iam_gateway
    from korva.django.utils import run_sync
    from korva.providers.stackauth import StackAuthConfig, StackAuthProvider

    state = StackAuthState()
    server = StandInServer(StackAuthStandIn(state)).start()
    config = StackAuthConfig(
        base_url=server.url,
        project_id=PROJECT_ID,
        publishable_client_key=CLIENT_KEY,
        secret_server_key=SERVER_KEY,
    )
    provider = StackAuthProvider(config)
    try:
        state.add_team({"id": "t1", "display_name": "Docs"}, ["u1"])
        state.add_user({"id": "u1", "selected_team_id": "t1"}, token=TOKENS["valid"])
        set_iam_gateway(IAMGateway.from_fullstack_provider(provider))

        def clear() -> None:
            server.reset()

        def measure(per_round: int, rounds: int) -> dict[str, Any]:
            return _measure(
                server.requests,
                clear,
                lambda: server.connections_opened,
                {
                    "token check": lambda r: r.path == "/api/v1/users/me",
                    "permissions": lambda r: r.path == "/api/v1/team-permissions",
                },
                lambda token: {"Authorization": f"Bearer {token}", "X-Organization-ID": "t1"},
                per_round,
                rounds,
            )

        yield measure
    finally:
        run_sync(provider.close())
        server.stop()


def run(quick: bool = False) -> dict[str, Any]:
    """Measure and print; the figures."""
    _configure_django()
    per_round, rounds = (20, 3) if quick else (100, 5)
    results: dict[str, Any] = {}
    for name, service in (("Keycloak", _keycloak), ("Stack Auth", _stackauth)):
        # Every refused token is logged (the service's answer, Django's 401): not measured here.
        logging.disable(logging.WARNING)
        try:
            with service() as measure:
                figures = measure(per_round, rounds)
        finally:
            logging.disable(logging.NOTSET)
        results[name] = figures
        print()
        print(
            f"A REST framework view behind korva's middleware on {name} (stand-in on 127.0.0.1): "
            "provider requests and client CPU per request"
        )
        kinds = list(next(iter(figures.values()))["requests"])
        print(
            f"  {'setup | token':<36} "
            + " ".join(f"{k:>11}" for k in kinds)
            + f" {'TCP conns':>9} {'CPU/req':>9} {'vs before':>9}"
        )
        for key, row in figures.items():
            before = figures[f"{SETUPS[0]} | {key.split(' | ')[1]}"]["cpu_us"]
            counts = " ".join(f"{row['requests'][k]:11.2f}" for k in kinds)
            print(
                f"  {key:<36} {counts} {row['connections']:9d} "
                f"{row['cpu_us']:7.0f}us {row['cpu_us'] / before:8.2f}x"
            )
    return results


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    run(parser.parse_args().quick)
