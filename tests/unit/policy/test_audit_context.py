"""Request-scoped audit context: per-context values, replacement and clearing."""

import asyncio
import contextvars
import dataclasses
import threading
import weakref

import pytest

from korva.core import audit_context as ac
from korva.core.audit_context import (
    AuditContext,
    clear_audit_context,
    get_audit_context,
    set_audit_context,
)


@pytest.fixture(autouse=True)
def fresh_context():
    # Sync tests share the main thread's context: clear it so nothing leaks between tests.
    yield
    clear_audit_context()


def run_isolated(fn):
    return contextvars.Context().run(fn)


def test_initially_none():
    assert run_isolated(get_audit_context) is None


def test_set_get_clear():
    set_audit_context()
    record = get_audit_context()
    assert record == AuditContext(None, None) and record is not None
    assert get_audit_context() is record
    set_audit_context("10.0.0.1", "curl/8")
    assert get_audit_context() == AuditContext(ip_address="10.0.0.1", user_agent="curl/8")
    clear_audit_context()
    assert get_audit_context() is None
    clear_audit_context()
    assert get_audit_context() is None


def test_second_set_replaces_whole_record():
    set_audit_context(ip_address="1.2.3.4", user_agent="a")
    first = get_audit_context()
    set_audit_context(user_agent="b")
    assert get_audit_context() == AuditContext(None, "b")
    assert first == AuditContext("1.2.3.4", "a")


def test_record_is_frozen_slotted_and_hashable():
    record = AuditContext("1.2.3.4", "ua")
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.ip_address = "x"
    assert not hasattr(record, "__dict__") and AuditContext.__slots__ == (
        "ip_address",
        "user_agent",
    )
    with pytest.raises(TypeError):
        weakref.ref(record)
    assert record == AuditContext(ip_address="1.2.3.4", user_agent="ua")
    assert hash(record) == hash(AuditContext("1.2.3.4", "ua"))
    assert repr(record) == "AuditContext(ip_address='1.2.3.4', user_agent='ua')"
    assert AuditContext() == AuditContext(None, None)


def test_values_are_stored_unchanged():
    set_audit_context(ip_address=12345)
    assert get_audit_context().ip_address == 12345


def test_context_variable():
    assert ac._audit_context.name == "korva_audit_context"
    assert not hasattr(ac, "__all__") and not hasattr(ac, "logger")
    assert ac.__annotations__ == {"_audit_context": "ContextVar[AuditContext | None]"}
    assert set_audit_context.__annotations__ == {
        "ip_address": "str | None",
        "user_agent": "str | None",
        "return": "None",
    }
    assert get_audit_context.__annotations__ == {"return": "AuditContext | None"}


def test_threads_start_empty():
    set_audit_context("1.1.1.1")
    seen = []
    thread = threading.Thread(target=lambda: seen.append(get_audit_context()))
    thread.start()
    thread.join()
    assert seen == [None]
    assert get_audit_context().ip_address == "1.1.1.1"


async def test_tasks_copy_the_context():
    set_audit_context("9.9.9.9", "outer")

    async def inner():
        seen = get_audit_context()
        set_audit_context("8.8.8.8", "inner")
        mine = get_audit_context()
        clear_audit_context()
        return seen, mine

    seen, mine = await asyncio.create_task(inner())
    assert seen == AuditContext("9.9.9.9", "outer")
    assert mine == AuditContext("8.8.8.8", "inner")
    assert get_audit_context() == AuditContext("9.9.9.9", "outer")


async def test_parallel_tasks_are_isolated():
    clear_audit_context()
    started = asyncio.Event()

    async def worker(ip):
        set_audit_context(ip)
        await started.wait()
        return get_audit_context().ip_address

    tasks = [asyncio.create_task(worker(f"10.0.0.{i}")) for i in range(5)]
    await asyncio.sleep(0)
    started.set()
    assert await asyncio.gather(*tasks) == [f"10.0.0.{i}" for i in range(5)]
    assert get_audit_context() is None
