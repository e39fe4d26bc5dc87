"""A worker process of the test project, serving real HTTP until it is interrupted.

    python -m integration.django.worker wsgi|asgi|django-asgi|channels|channels-uvicorn|runserver|migrate

It runs the project's settings against the Django database named by KORVA_TEST_DJANGO_DB and a
native provider on KORVA_TEST_NATIVE_DB (registered as a project registers its gateway), prints
the port it listens on once it serves there, and stops on SIGINT the way a server stops a worker: WSGI by leaving its
serving loop, ASGI through uvicorn's graceful shutdown (with the lifespan protocol). The audit
buffer is written every 300 s only, so what reaches the database before then was written at
shutdown. `django-asgi` serves Django's own ASGI application under uvicorn, without korva's
lifespan; `channels`, the project's Channels routing (websockets behind korva's stack) under
daphne (`channels-uvicorn`: under uvicorn). `runserver` is Django's development server (``manage.py runserver --noreload``), which
announces its port itself. `migrate` makes the tables of the settings' applications, and exits.
"""

from __future__ import annotations

import importlib.util
import os
import signal
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from urllib.parse import urlsplit

TESTS = Path(__file__).resolve().parents[2]


def process_env(**extra: str) -> dict[str, str]:
    """The environment of a child process that imports korva as this one does (the same
    module, and the same source tree when one is served) and the test support packages."""
    korva_dir = os.path.dirname(importlib.util.find_spec("korva").origin or "")
    path = [str(TESTS), korva_dir, os.environ.get("PYTHONPATH", "")]
    return os.environ | {"PYTHONPATH": os.pathsep.join(p for p in path if p)} | extra


def django_database(url: str) -> dict[str, str]:
    """Django's database settings for a PostgreSQL URL."""
    parts = urlsplit(url)
    return {
        "NAME": parts.path.lstrip("/"),
        "USER": parts.username or "postgres",
        "PASSWORD": parts.password or "",
        "HOST": parts.hostname or "127.0.0.1",
        "PORT": str(parts.port or 5432),
    }


@contextmanager
def worker(
    mode: str,
    django_db: str,
    native_db: str,
    logs: list[str] | None = None,
    settings: str = "integration.django.project.settings",
) -> Iterator[str]:
    """A worker process serving the test project (its `settings` module), stopped when the
    block ends as its server would stop it: SIGINT (Ctrl-C) ends the WSGI server's loop and the
    process exits normally; SIGTERM makes uvicorn shut the ASGI worker down (lifespan) and then
    die of the signal. A worker that does not stop so (a hang, not a slow machine) is killed
    and the test fails. What it wrote to standard error is appended to `logs` when given."""
    from support.processes import running, stop, wait_for_line
    from support.waiting import HANG_SECONDS

    env = process_env(
        KORVA_TEST_DJANGO_DB=django_db,
        KORVA_TEST_NATIVE_DB=native_db,
        DJANGO_SETTINGS_MODULE=settings,
    )
    with running(
        [sys.executable, "-m", "integration.django.worker", mode],
        cwd=TESTS,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as process:
        port = int(wait_for_line(process, r"^\d+$")[0])
        yield f"http://127.0.0.1:{port}"
        signum = signal.SIGINT if mode == "wsgi" else signal.SIGTERM
        _, stderr = stop(process, signum=signum, timeout=HANG_SECONDS)
    if logs is not None:
        logs.append(stderr)
    assert process.returncode in (0, -signal.SIGTERM), f"{process.returncode}: {stderr[-3000:]}"
    assert "Traceback" not in stderr, stderr[-3000:]


def _configure() -> None:
    import django
    from django.conf import settings

    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "integration.django.project.settings")
    settings.DATABASES["default"].update(django_database(os.environ["KORVA_TEST_DJANGO_DB"]))
    django.setup()

    from support.native import native_config

    from korva.core.gateway import IAMGateway
    from korva.django import set_iam_gateway
    from korva.providers.native import NativeProvider

    config = native_config(os.environ["KORVA_TEST_NATIVE_DB"], audit_flush_interval_seconds=300)
    set_iam_gateway(IAMGateway.from_fullstack_provider(NativeProvider(config)))


def _announce(port: int) -> None:
    print(port, flush=True)


def serve_wsgi() -> None:
    from socketserver import ThreadingMixIn
    from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

    from django.core.wsgi import get_wsgi_application

    class ThreadingServer(ThreadingMixIn, WSGIServer):
        daemon_threads = True

    class QuietHandler(WSGIRequestHandler):
        def log_message(self, *args: object) -> None:
            pass

    server = make_server(
        "127.0.0.1",
        0,
        get_wsgi_application(),
        server_class=ThreadingServer,
        handler_class=QuietHandler,
    )
    try:
        # Announced where a stop is expected: the test may stop the worker the moment it reads
        # the port, before the serving loop has begun.
        _announce(server.server_port)
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


def serve_asgi() -> None:
    from support.processes import serve_announced

    from korva.django.asgi import get_asgi_application

    try:
        serve_announced(
            get_asgi_application(), lifespan="on", log_level="warning", access_log=False
        )
    except KeyboardInterrupt:
        pass


def serve_django_asgi() -> None:
    """Django's own ASGI application, as a project serves it without korva's: no lifespan."""
    from django.core.asgi import get_asgi_application
    from support.processes import serve_announced

    try:
        serve_announced(
            get_asgi_application(), lifespan="off", log_level="warning", access_log=False
        )
    except KeyboardInterrupt:
        pass


def serve_channels() -> None:
    """The project's Channels routing (`project.routing.application`) under daphne, logging
    warnings and worse to standard error, one line each."""
    import logging

    from daphne.server import Server
    from integration.django.project.routing import application

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    server = Server(
        application,
        endpoints=["tcp:port=0:interface=127.0.0.1"],
        verbosity=0,
        ready_callable=lambda: _announce(server.listening_addresses[0][1]),
    )
    server.run()


def serve_channels_uvicorn() -> None:
    """The project's Channels routing under uvicorn, which offers ASGI's websocket HTTP answers,
    logging as `serve_channels` does."""
    import logging

    from integration.django.project.routing import application
    from support.processes import serve_announced

    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    try:
        serve_announced(application, lifespan="off", log_level="warning", access_log=False)
    except KeyboardInterrupt:
        pass


def serve_runserver() -> None:
    from django.core.management import execute_from_command_line

    execute_from_command_line(["manage.py", "runserver", "--noreload", "127.0.0.1:0"])


def migrate() -> None:
    """Make the tables of the settings' applications in the Django database, and exit."""
    from django.core.management import call_command

    call_command("migrate", verbosity=0)


if __name__ == "__main__":
    _configure()
    modes = {
        "wsgi": serve_wsgi,
        "asgi": serve_asgi,
        "django-asgi": serve_django_asgi,
        "channels": serve_channels,
        "channels-uvicorn": serve_channels_uvicorn,
        "runserver": serve_runserver,
        "migrate": migrate,
    }
    modes[sys.argv[1]]()
