"""Settings record, gateway registry, the synchronous bridge and the request readers."""

from __future__ import annotations

import asyncio
import os
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from asgiref.sync import sync_to_async
from django.test import RequestFactory, override_settings
from support.waiting import HANG_SECONDS

from korva.core.exceptions import ConfigurationError
from korva.django import conf
from korva.django.utils import (
    RequestAttributesMixin,
    _await_gateway,
    extract_api_key_from_request,
    extract_organization_id_from_request,
    extract_token_from_request,
    note_server_loop,
    run_sync,
    sync_and_async,
)

rf = RequestFactory()


def test_defaults_and_registry():
    record = conf.get_settings()
    assert record == conf.KORVASettings()
    assert conf.get_settings() is record
    assert "_gateway" not in repr(record)
    with pytest.raises(ConfigurationError, match="IAMGateway not configured"):
        conf.get_iam_gateway()
    marker = object()
    conf.set_iam_gateway(marker)  # type: ignore[arg-type]
    assert conf.get_iam_gateway() is marker
    conf.reload_settings()
    with pytest.raises(ConfigurationError):
        conf.get_iam_gateway()


@override_settings(
    KORVA={"CACHE_USER_SECONDS": "60", "DEFAULT_ORGANIZATION_ID": None, "AUTH_EXEMPT_PATHS": ["/"]}
)
def test_values_are_stored_as_given():
    record = conf.reload_settings()
    assert record.CACHE_USER_SECONDS == "60"
    assert record.DEFAULT_ORGANIZATION_ID is None
    assert not hasattr(record, "AUTH_EXEMPT_PATHS")


def test_resolve_organization_id():
    assert conf.resolve_organization_id("") == ""
    with pytest.raises(ConfigurationError, match="organization_id is required"):
        conf.resolve_organization_id(None)
    with override_settings(KORVA={"DEFAULT_ORGANIZATION_ID": "org-d"}):
        conf.reload_settings()
        assert conf.resolve_organization_id(None) == "org-d"


@pytest.mark.parametrize(
    ("header", "expected"),
    [
        ("Bearer tok", "tok"),
        ("bearer tok", "tok"),
        ("BEARER tok", "tok"),
        ("  Bearer   tok  ", "tok"),
        ("Basic tok", None),
        ("Bearer", None),
        ("Bearer a b", None),
        ("", None),
        (None, None),
    ],
)
def test_token_reader(header, expected):
    meta = {} if header is None else {"HTTP_AUTHORIZATION": header}
    assert extract_token_from_request(rf.get("/", **meta)) == expected


@override_settings(KORVA={"TOKEN_HEADER": "X-Session", "TOKEN_TYPE": "Token"})
def test_token_reader_follows_settings():
    conf.reload_settings()
    request = rf.get("/", HTTP_X_SESSION="token abc", HTTP_AUTHORIZATION="Bearer other")
    assert extract_token_from_request(request) == "abc"
    assert extract_token_from_request(rf.get("/", HTTP_X_SESSION="Bearer abc")) is None


def test_api_key_and_organization_readers():
    assert extract_api_key_from_request(rf.get("/", HTTP_X_API_KEY="   ")) is None
    assert extract_api_key_from_request(rf.get("/", HTTP_X_API_KEY="key ")) == "key "
    assert extract_organization_id_from_request(rf.get("/", HTTP_X_ORGANIZATION_ID="")) == ""
    assert extract_organization_id_from_request(rf.get("/")) is None


def test_request_attributes_mixin():
    request = rf.get("/")
    assert not RequestAttributesMixin.is_korva_authenticated(request)
    request.korva_user = None
    assert not RequestAttributesMixin.is_korva_authenticated(request)
    request.korva_user, request.korva_organization_id = "u", "o"
    assert RequestAttributesMixin.is_korva_authenticated(request)
    assert RequestAttributesMixin.get_korva_organization_id(request) == "o"


# ---------------------------------------------------------------------------------- run_sync


async def _current_loop() -> asyncio.AbstractEventLoop:
    return asyncio.get_running_loop()


def test_one_loop_serves_every_thread():
    loops = {run_sync(_current_loop())}
    with ThreadPoolExecutor(4) as pool:
        loops |= set(pool.map(lambda _: run_sync(_current_loop()), range(8)))
    assert len(loops) == 1
    (loop,) = loops
    assert loop.is_running() and threading.current_thread() is threading.main_thread()
    # The calling thread gets no loop of its own.
    with pytest.raises(RuntimeError):
        asyncio.get_running_loop()


def test_exceptions_reach_the_caller():
    async def fail():
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        run_sync(fail())


async def test_refused_inside_a_running_loop():
    coro = _current_loop()
    with pytest.raises(RuntimeError, match=r"^Cannot call run_sync from async context\. Use"):
        run_sync(coro)
    assert coro.cr_frame is not None  # untouched, not run
    coro.close()


async def test_worker_thread_of_a_server_loop_uses_that_loop():
    server_loop = asyncio.get_running_loop()
    assert await sync_to_async(lambda: run_sync(_current_loop()))() is server_loop


class _PoolOwner:
    """A provider whose connections live on `loop`, as the native provider's pool says."""

    def __init__(self, loop: asyncio.AbstractEventLoop | None) -> None:
        self.loop = loop

    def owning_loop(self) -> asyncio.AbstractEventLoop | None:
        return None if self.loop is None or self.loop.is_closed() else self.loop


class _Gateway:
    def __init__(self, *providers: object) -> None:
        self.providers = providers

    def _providers(self) -> tuple[object, ...]:
        return (None, *self.providers)


def _in_thread(call):
    found = []
    thread = threading.Thread(target=lambda: found.append(call()))
    thread.start()
    thread.join(HANG_SECONDS)
    return found[0]


def _in_pool(call):
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(call).result(HANG_SECONDS)


@pytest.mark.parametrize(
    "hop",
    [
        pytest.param(lambda call: asyncio.to_thread(_in_thread, call), id="threading.Thread"),
        pytest.param(lambda call: asyncio.to_thread(_in_pool, call), id="ThreadPoolExecutor"),
        pytest.param(
            lambda call: asyncio.get_running_loop().run_in_executor(None, call),
            id="loop.run_in_executor",
        ),
        pytest.param(lambda call: asyncio.to_thread(call), id="asyncio.to_thread"),
    ],
)
async def test_a_call_from_any_thread_runs_on_the_loop_that_owns_the_pool(hop):
    owner = asyncio.get_running_loop()
    conf.set_iam_gateway(_Gateway(_PoolOwner(None), _PoolOwner(owner)))  # type: ignore[arg-type]
    assert await hop(lambda: run_sync(_current_loop())) is owner


def test_an_asynchronous_path_on_another_loop_is_handed_to_the_owner():
    owner = run_sync(_current_loop())  # korva's background loop
    conf.set_iam_gateway(_Gateway(_PoolOwner(owner)))  # type: ignore[arg-type]

    async def elsewhere() -> asyncio.AbstractEventLoop:
        return await _await_gateway(_current_loop())

    assert asyncio.run(elsewhere()) is owner


@pytest.mark.parametrize("gone", ["closed", "stopped"])
def test_a_pool_whose_loop_is_gone_does_not_hold_the_call(gone):
    """A closed owner lets the call run on korva's own loop, where the pool starts again; a
    stopped one would never run it: the call goes there too, and the pool refuses it."""
    owner = asyncio.new_event_loop()
    if gone == "closed":
        owner.close()
    conf.set_iam_gateway(_Gateway(_PoolOwner(owner)))  # type: ignore[arg-type]
    try:
        ran_on = _in_thread(lambda: run_sync(_current_loop()))
    finally:
        owner.close()
    assert ran_on is not owner and ran_on.is_running()


async def test_before_the_pool_connects_every_call_runs_on_the_servers_loop():
    """Once korva has seen the server call in, a call from a thread of a view's own and one
    from another loop both run on the server's loop, where the pool is to connect."""
    server = asyncio.get_running_loop()
    conf.set_iam_gateway(_Gateway(_PoolOwner(None)))  # type: ignore[arg-type]
    note_server_loop(server)

    async def elsewhere() -> asyncio.AbstractEventLoop:
        return await _await_gateway(_current_loop())

    assert await asyncio.to_thread(_in_thread, lambda: run_sync(_current_loop())) is server
    assert await asyncio.to_thread(asyncio.run, elsewhere()) is server


@pytest.mark.parametrize("gone", ["closed", "stopped"])
def test_a_server_loop_that_is_gone_does_not_hold_the_call(gone):
    """A server loop that stopped would never run the call: it runs on korva's own loop."""
    server = asyncio.new_event_loop()
    note_server_loop(server)
    if gone == "closed":
        server.close()
    conf.set_iam_gateway(_Gateway(_PoolOwner(None)))  # type: ignore[arg-type]
    try:
        ran_on = _in_thread(lambda: run_sync(_current_loop()))
    finally:
        server.close()
    assert ran_on is not server and ran_on.is_running()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_forked_child_starts_its_own_loop():
    parent = run_sync(_current_loop())
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        try:
            child = run_sync(_current_loop())
            os.write(write, b"1" if child is not parent and child.is_running() else b"0")
        finally:
            os._exit(0)
    os.close(write)  # so the read below sees the end of a child that wrote nothing
    # Bounded: a child stuck on a loop it inherited must fail the test, not hang the run.
    deadline = time.monotonic() + HANG_SECONDS
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.05)
    assert os.read(read, 1) == b"1"


async def test_sync_and_async():
    @sync_and_async
    async def double(x: int) -> int:
        return x * 2

    assert double.__name__ == "double"
    pending = double(2)
    assert asyncio.iscoroutine(pending)
    assert await pending == 4
    assert await asyncio.to_thread(double, 3) == 6
