"""Closing the registered gateway when its process or its ASGI worker stops.

The providers buffer audit events and write them every few seconds; closing the gateway writes
what is buffered. Without it, the events of the last interval would die with the process (the
synchronous paths' loop runs on a daemon thread). Closing is bounded in time, so a database that
does not answer cannot hold the process at exit.

A process ends this way when it exits normally, when an ASGI worker shuts down (lifespan), and
on SIGTERM where no server handles that signal (Django's ``runserver --noreload``, a plain WSGI
server): the signal would end it at once, so the gateway is closed first. Servers that handle
SIGTERM themselves (gunicorn, uvicorn) keep their handler and exit normally.
"""

from __future__ import annotations

import asyncio
import atexit
import logging
import signal
import threading
import weakref
from types import FrameType
from typing import Any

logger = logging.getLogger(__name__)

CLOSE_TIMEOUT_SECONDS = 5.0
# How long the process still waits for a close cut short by that bound to wind down: the native
# provider then cancels its audit writes (on the server too) and logs how many events were lost.
CLOSE_CANCEL_SECONDS = 3.0

_closed: weakref.WeakSet[Any] = weakref.WeakSet()
_hook_registered = False
_sigterm_handled = False


def _registered_gateway() -> Any:
    from korva.django import conf

    settings = conf._settings
    gateway = getattr(settings, "_gateway", None) if settings is not None else None
    if gateway is None or gateway in _closed or getattr(gateway, "close", None) is None:
        return None
    return gateway


def _timed_out() -> None:
    logger.warning(
        "Closing the gateway did not finish within %s s; buffered audit events may be lost",
        CLOSE_TIMEOUT_SECONDS,
    )


def close_at_exit() -> None:
    """Close the registered gateway on the loop that the synchronous paths used."""
    from korva.django.utils import _live_gateway_loop

    loop = _live_gateway_loop()
    gateway = _registered_gateway()
    if loop is None or gateway is None:
        return
    _closed.add(gateway)
    ended = threading.Event()

    async def close() -> None:
        try:
            await gateway.close()
        finally:
            ended.set()

    future = asyncio.run_coroutine_threadsafe(close(), loop)
    try:
        future.result(CLOSE_TIMEOUT_SECONDS)
    except TimeoutError:
        future.cancel()
        # The loop runs on a daemon thread, which the exit would stop in the middle of that.
        ended.wait(CLOSE_CANCEL_SECONDS)
        _timed_out()
    except Exception:
        logger.exception("Failed to close the gateway at exit")


async def close_gateway() -> None:
    """Close the registered gateway from a running loop (an ASGI worker shutting down)."""
    from korva.django.utils import _await_gateway

    gateway = _registered_gateway()
    if gateway is None:
        return
    _closed.add(gateway)
    try:
        await asyncio.wait_for(_await_gateway(gateway.close()), CLOSE_TIMEOUT_SECONDS)
    except TimeoutError:
        _timed_out()
    except Exception:
        logger.exception("Failed to close the gateway at shutdown")


def register_exit_hook() -> None:
    """Arrange for `close_at_exit` to run when the process exits normally (once per process;
    a forked child inherits the hook)."""
    global _hook_registered
    if not _hook_registered:
        atexit.register(close_at_exit)
        _hook_registered = True


def _close_then_terminate(signum: int, frame: FrameType | None) -> None:
    """Close the gateway, then end the process as the signal's default action does."""
    try:
        close_at_exit()
    finally:
        signal.signal(signum, signal.SIG_DFL)
        signal.raise_signal(signum)


def close_on_sigterm() -> None:
    """Close the registered gateway before SIGTERM ends the process, where nothing else handles
    that signal (once per process; only the main thread may install a handler).

    A handler already in place (a server's) is left alone: such a server stops in order and
    the process exits normally.
    """
    global _sigterm_handled
    if _sigterm_handled or threading.current_thread() is not threading.main_thread():
        return
    try:
        if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
            return
        signal.signal(signal.SIGTERM, _close_then_terminate)
    except (ValueError, OSError):
        return
    _sigterm_handled = True
