"""The bridge from synchronous Django code to the gateway's coroutines, and the readers of a
request's credentials.

A gateway's connection pools live on one event loop. Once a pool of the registered gateway has
connected, every call runs on the loop that owns it, from whatever thread it comes (a thread a
view starts, an executor's): awaited in place on that loop, handed to it from elsewhere. Before
that, every call runs on the loop of the ASGI server serving the process, once korva has seen it
call in (korva's ASGI application at its lifespan's start, Django's ASGI handler at a request's
start, korva's Channels stack), so that the first calls of a starting worker, from any thread and
loop, connect the pools there together; a synchronous call made from a worker thread of a
running ASGI server (Django's ``sync_to_async``) runs on that server's loop in any case; and any
other on one long-lived event loop of korva's own on a background thread. When the owning loop
has closed (a server that stopped), its connections are left untouched and the pool starts again
on the loop chosen so.
"""

from __future__ import annotations

import asyncio
import functools
import logging
import os
import sys
import threading
from collections.abc import Awaitable, Callable, Coroutine
from typing import TYPE_CHECKING, Any, TypeVar, cast

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse, JsonResponse

    from korva.core.exceptions import ProviderUnavailableError
    from korva.core.types.user import User

__all__ = [
    "RequestAttributesMixin",
    "extract_api_key_from_request",
    "extract_organization_id_from_request",
    "extract_token_from_request",
    "is_async_request",
    "run_sync",
    "sync_and_async",
]

T = TypeVar("T")

_ASYNC_CONTEXT_MESSAGE = "Cannot call run_sync from async context. Use 'await' directly instead."

_loop_lock = threading.Lock()
_loop: asyncio.AbstractEventLoop | None = None
_loop_thread: threading.Thread | None = None
_loop_pid: int | None = None


def _reset_after_fork() -> None:
    # The loop thread does not survive a fork; the child starts its own on first use.
    global _loop_lock, _loop, _loop_thread, _loop_pid
    _loop_lock = threading.Lock()
    _loop = None
    _loop_thread = None
    _loop_pid = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_after_fork)


def _serve_loop(loop: asyncio.AbstractEventLoop) -> None:
    asyncio.set_event_loop(loop)
    loop.run_forever()


def _live_gateway_loop() -> asyncio.AbstractEventLoop | None:
    """The shared background loop when this process has one running; never starts one."""
    loop, thread = _loop, _loop_thread
    if (
        loop is None
        or thread is None
        or _loop_pid != os.getpid()
        or not thread.is_alive()
        or loop.is_closed()
    ):
        return None
    return loop


def _gateway_loop() -> asyncio.AbstractEventLoop:
    """The shared background loop of synchronous callers, started on first use."""
    global _loop, _loop_thread, _loop_pid
    loop, thread = _loop, _loop_thread
    if (
        loop is not None
        and thread is not None
        and _loop_pid == os.getpid()
        and thread.is_alive()
        and not loop.is_closed()
    ):
        return loop
    with _loop_lock:
        if (
            _loop is None
            or _loop_thread is None
            or _loop_pid != os.getpid()
            or not _loop_thread.is_alive()
            or _loop.is_closed()
        ):
            new_loop = asyncio.new_event_loop()
            new_thread = threading.Thread(
                target=_serve_loop, args=(new_loop,), name="korva-django-loop", daemon=True
            )
            new_thread.start()
            _loop, _loop_thread, _loop_pid = new_loop, new_thread, os.getpid()
            # The loop thread is a daemon and dies with the process, and what the gateway
            # buffers on it (audit events) with it: the gateway is closed at exit first.
            from korva.django._shutdown import register_exit_hook

            register_exit_hook()
        return _loop


def _server_loop() -> asyncio.AbstractEventLoop | None:
    """The running loop of the ASGI server whose worker thread this is, if any."""
    try:
        from asgiref.sync import SyncToAsync
    except ImportError:
        return None
    local = SyncToAsync.threadlocal
    if getattr(local, "main_event_loop_pid", None) != os.getpid():
        return None
    loop = getattr(local, "main_event_loop", None)
    if loop is None or loop.is_closed() or not loop.is_running():
        return None
    return loop


# The loop of the ASGI server that serves this process, and the process: recorded where korva
# sees the server call in (korva's ASGI application, Django's ASGI handler starting a request,
# korva's Channels stack), before any request's gateway call.
_asgi_loop: tuple[asyncio.AbstractEventLoop, int] | None = None


def note_server_loop(loop: asyncio.AbstractEventLoop) -> None:
    """Record `loop` as the loop of the ASGI server serving this process: the loop that the
    gateway's connection pools are to live on. A loop asgiref made for one synchronous caller
    is no server's and is not recorded."""
    global _asgi_loop
    seen = _asgi_loop
    if seen is not None and seen[0] is loop:
        return
    if not _is_transient_loop(loop):
        _asgi_loop = (loop, os.getpid())


def _noted_server_loop() -> asyncio.AbstractEventLoop | None:
    """The recorded server loop while it runs in this process; None before a server has been
    seen, once its loop has stopped, and in a forked child."""
    seen = _asgi_loop
    if seen is None or seen[1] != os.getpid():
        return None
    loop = seen[0]
    if loop.is_closed() or not loop.is_running():
        return None
    return loop


def note_asgi_request(sender: Any, scope: Any = None, **kwargs: Any) -> None:
    """Django's ``request_started`` receiver: a request of Django's ASGI handler (which passes
    its scope) records the server's loop, which asgiref's worker thread running the receiver
    keeps, before the request's views run. A WSGI request passes no scope."""
    if scope is not None:
        loop = _server_loop()
        if loop is not None:
            note_server_loop(loop)


def _owning_loop() -> asyncio.AbstractEventLoop | None:
    """The running loop that owns the connection pool of a provider of the registered gateway,
    once one has connected; None before, without a gateway, and when that loop is closed or not
    running (a call handed to it would wait for ever: it is run elsewhere, and the pool refuses
    it rather than touch another loop's connections)."""
    from korva.django import conf

    settings = conf._settings
    gateway = getattr(settings, "_gateway", None) if settings is not None else None
    providers = getattr(gateway, "_providers", None)
    if providers is None:
        return None
    seen: set[int] = set()
    for provider in providers():
        if provider is None or id(provider) in seen:
            continue
        seen.add(id(provider))
        owning = getattr(provider, "owning_loop", None)
        loop = owning() if callable(owning) else None
        if loop is not None and loop.is_running():
            return cast("asyncio.AbstractEventLoop", loop)
    return None


async def _await(awaitable: Awaitable[T]) -> T:  # noqa: UP047
    return await awaitable


def _is_transient_loop(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether `loop` is one that asgiref made to run a coroutine for a synchronous caller
    (an ``async def`` view under WSGI): it lives for one call only."""
    try:
        from asgiref.sync import AsyncToSync
    except ImportError:
        return False
    return loop in AsyncToSync.loop_thread_executors


async def _await_gateway(awaitable: Awaitable[T]) -> T:  # noqa: UP047
    """Await a gateway coroutine from an asynchronous path, on the loop that owns the gateway's
    connection pools: in place on that loop, handed to it from another.

    Before a pool has connected: on the loop of the ASGI server serving the process once it is
    known, where the synchronous paths run it too; else awaited in place on a server's loop; on
    a loop made for one synchronous caller it runs on the gateway's loop instead, where the
    synchronous paths of the same deployment run it, so the gateway's connection pools stay on
    one loop.
    """
    loop = asyncio.get_running_loop()
    target = _owning_loop() or _noted_server_loop()
    if target is None:
        if not _is_transient_loop(loop):
            return await awaitable
        target = _gateway_loop()
    elif target is loop:
        return await awaitable
    job: Coroutine[Any, Any, T] = awaitable if asyncio.iscoroutine(awaitable) else _await(awaitable)
    return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(job, target))


def run_sync(coro: Awaitable[T]) -> T:  # noqa: UP047
    """Run a coroutine to completion from synchronous code and return its result.

    Refused with `RuntimeError` when an event loop runs in the calling thread: await there.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        pass
    else:
        raise RuntimeError(_ASYNC_CONTEXT_MESSAGE)

    loop = _owning_loop() or _server_loop() or _noted_server_loop()
    if loop is None or _is_transient_loop(loop):
        # A loop asgiref made for one call (an async view under WSGI) is no server's: the
        # gateway's pools live on the shared loop.
        loop = _gateway_loop()
    job: Coroutine[Any, Any, T] = coro if asyncio.iscoroutine(coro) else _await(coro)
    return asyncio.run_coroutine_threadsafe(job, loop).result()


def is_async_request(request: HttpRequest) -> bool:
    """True when an event loop runs in the calling thread; the request is not consulted."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def _meta_key(header: str) -> str:
    return "HTTP_" + header.upper().replace("-", "_")


def extract_token_from_request(request: HttpRequest) -> str | None:
    """The token of the token header when its scheme is the configured one."""
    from korva.django.conf import get_settings

    settings = get_settings()
    value = request.META.get(_meta_key(settings.TOKEN_HEADER))
    if value is None:
        return None
    parts = value.split()
    if len(parts) != 2:
        return None
    scheme, token = parts
    if scheme.lower() != settings.TOKEN_TYPE.lower():
        return None
    return token


def extract_organization_id_from_request(request: HttpRequest) -> str | None:
    """The organization header's raw value."""
    from korva.django.conf import get_settings

    return request.META.get(_meta_key(get_settings().ORGANIZATION_ID_HEADER))


def extract_api_key_from_request(request: HttpRequest) -> str | None:
    """The API key header's value as sent; none when absent or blank."""
    from korva.django.conf import get_settings

    value = request.META.get(_meta_key(get_settings().API_KEY_HEADER))
    if not value or not value.strip():
        return None
    return value


def sync_and_async(  # noqa: UP047
    func: Callable[..., Awaitable[T]],
) -> Callable[..., T | Awaitable[T]]:
    """Let one coroutine function serve synchronous callers (run to completion) and
    asynchronous ones (the coroutine is returned to be awaited)."""

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> T | Awaitable[T]:
        coro = func(*args, **kwargs)
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return run_sync(coro)
        return coro

    return wrapper


class RequestAttributesMixin:
    """Readers of the attributes that the authentication middleware sets on a request."""

    @staticmethod
    def get_korva_user(request: HttpRequest) -> User | None:
        return getattr(request, "korva_user", None)

    @staticmethod
    def get_korva_organization_id(request: HttpRequest) -> str | None:
        return getattr(request, "korva_organization_id", None)

    @staticmethod
    def is_korva_authenticated(request: HttpRequest) -> bool:
        return getattr(request, "korva_user", None) is not None


# The text of every answer to an outage, Django's and REST framework's: never the store's words.
_UNAVAILABLE_MESSAGE = "Service temporarily unavailable."


def _log_unavailable(logger: logging.Logger, what: str, exc: ProviderUnavailableError) -> None:
    """Log the outage met during `what`: the store's own words, no traceback. Marked as logged,
    and so is the error it stands for, so that a later layer answering the same outage (or an
    outage made again of that error, as a credential's recorded check raises it again) does not
    log it again."""
    from korva.core._gateway._base import mark_logged

    logger.warning("Identity provider unavailable during %s: %s", what, exc.message)
    mark_logged(exc)
    if exc.__cause__ is not None:
        mark_logged(exc.__cause__)


def _checked_by_rest_framework(request: HttpRequest) -> bool:
    """Whether the request goes to a REST framework view: such a view authenticates with its
    own classes, which take the middleware's checks, and answers an outage in REST framework's
    form."""
    from django.urls import Resolver404, get_resolver

    try:
        match = get_resolver(getattr(request, "urlconf", None)).resolve(request.path_info)
    except Resolver404:
        return False
    # Looked up after resolving: the URL configuration may be what first imports the framework.
    views = sys.modules.get("rest_framework.views")
    view_class = getattr(match.func, "cls", None)
    return (
        views is not None and isinstance(view_class, type) and issubclass(view_class, views.APIView)
    )


# The kinds of credential a korva middleware checks, as marked on a request whose credential of
# that kind it could not check.
_SESSION = "session"
_API_KEY = "api_key"
_AGENT = "agent"
_UNCHECKED = "_korva_unchecked"


def _mark_unchecked(request: HttpRequest, kind: str) -> None:
    """Record on the request that its credential of `kind` could not be checked: the store
    could not answer. A gate that finds no credential of that kind then answers the outage."""
    setattr(request, _UNCHECKED, frozenset(getattr(request, _UNCHECKED, frozenset())) | {kind})


def _unchecked(request: Any, kind: str) -> bool:
    """Whether a korva middleware could not check the request's credential of `kind`. Reads
    through a REST framework request to the request the middleware saw."""
    return kind in getattr(request, _UNCHECKED, ())


def _unavailable_response() -> JsonResponse:
    """The answer to a request whose credential could not be checked: 503 without a challenge."""
    from django.http import JsonResponse

    return JsonResponse(
        {"error": "provider_unavailable", "message": _UNAVAILABLE_MESSAGE}, status=503
    )


def _outage_response(
    logger: logging.Logger, what: str, exc: ProviderUnavailableError
) -> JsonResponse:
    """The answer to a check met by an outage during `what` (a permission check, a sign-in):
    503 without a challenge, never the refusal the check would give. Logged in one line,
    unless the gateway's operation that met the outage has logged it."""
    from korva.core._gateway._base import outage_logged

    if not outage_logged(exc):
        _log_unavailable(logger, what, exc)
    return _unavailable_response()


def _judged(answer: Any) -> Any:
    """The gateway's answer to a check (`check_permission`): the value it answered, False when
    it failed; `ProviderUnavailableError` raised when the store could not answer, for the
    caller to answer the outage rather than a refusal."""
    from korva.core._gateway._base import outage_in

    outage = outage_in(answer)
    if outage is not None:
        raise outage
    return answer.value if getattr(answer, "is_ok", False) else False


def _provider_unavailable(
    request: HttpRequest,
    logger: logging.Logger,
    what: str,
    exc: ProviderUnavailableError,
    kind: str,
) -> HttpResponse | None:
    """The answer to a request whose credential (of `kind`) could not be checked because the
    identity store could not answer: 503 without a challenge, as korva's exception mapping
    answers `ProviderUnavailableError`. A 401 would tell the client to drop a credential that
    was never judged; letting the request on anonymous would have the view answer that 401.

    None when a REST framework view takes the request: its authentication class takes this
    check's outage (`korva.django._checked`), without asking the store again, and answers it in
    REST framework's form. The request is marked, so that every gate on its way that finds
    the credential missing (`KORVARequireAuthenticationMiddleware`, the permission classes, the
    decorators and mixins) answers the outage too, not its 401. The answer carries a fixed
    text, never the store's words. Logged in one line, unless it has been logged already.
    """
    from korva.core._gateway._base import outage_logged

    if not outage_logged(exc):
        _log_unavailable(logger, what, exc)
    _mark_unchecked(request, kind)
    if _checked_by_rest_framework(request):
        return None
    return _unavailable_response()


def _failed_check(
    request: HttpRequest, logger: logging.Logger, what: str, exc: Exception, kind: str
) -> HttpResponse | None:
    """A middleware's answer to the error `exc` that its check of the request's credential (of
    `kind`) raised, past the refusals it reads itself: the outage's (`_provider_unavailable`),
    since the check judged nothing; None, the request going on unauthenticated, only for
    korva's own word on the credential."""
    from korva.core._gateway._base import outage_of

    outage = outage_of(exc, logger, what)
    if outage is None:
        logger.warning("Unexpected error during %s: %s", what, exc)
        return None
    return _provider_unavailable(request, logger, what, outage, kind)


def _refused(logger: logging.Logger, what: str, exc: Exception) -> bool:
    """False, the refusal that korva's own error `exc`, raised by a permission check during
    `what`, stands for; any other error judged nothing: its outage is raised."""
    from korva.core._gateway._base import outage_of

    outage = outage_of(exc, logger, what)
    if outage is not None:
        raise outage
    return False


_PERMISSION_CHECK = "Korva permission check"


def _granted(
    logger: logging.Logger, gateway: Any, user_id: str, permission: str, org_id: str
) -> bool:
    """The gateway's answer to whether the user holds the permission in the organization;
    `ProviderUnavailableError` raised when it was not judged (the store could not answer, or
    the check failed in a way nobody expected)."""
    try:
        result = run_sync(gateway.check_permission(user_id, permission, org_id))
    except Exception as exc:
        return _refused(logger, _PERMISSION_CHECK, exc)
    return bool(_judged(result))


async def _agranted(
    logger: logging.Logger, gateway: Any, user_id: str, permission: str, org_id: str
) -> bool:
    """`_granted` for asynchronous callers: the gateway awaited on its own loop."""
    try:
        result = await _await_gateway(gateway.check_permission(user_id, permission, org_id))
    except Exception as exc:
        return _refused(logger, _PERMISSION_CHECK, exc)
    return bool(_judged(result))


class _DualModeMiddleware:
    """What every korva middleware shares: it serves synchronous and asynchronous chains, its
    mode following its next handler. In asynchronous mode the instance is marked as a coroutine
    function, so that Django hands it to the middleware before it without a synchronous adapter
    (which would run the next korva middleware's synchronous path on the server loop)."""

    sync_capable = True
    async_capable = True

    def __init__(self, get_response: Callable[[HttpRequest], Any]) -> None:
        from asgiref.sync import iscoroutinefunction, markcoroutinefunction

        self.get_response = get_response
        self._is_async = iscoroutinefunction(get_response)
        if self._is_async:
            # The subclasses define __call__; this class alone is not callable.
            markcoroutinefunction(cast(Any, self))
