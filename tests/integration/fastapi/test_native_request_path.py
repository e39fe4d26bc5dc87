"""Protected routes under load on the native provider: the API key's use stamp, concurrent first
uses of one key, and the audit trail of a burst of requests."""

from __future__ import annotations

import asyncio
import logging
import threading
from datetime import datetime, timedelta

import pytest
from sqlalchemy import func, select, text
from support.fastapi_support import add_route
from support.native import native_provider
from support.native_keys import CountingHasher, set_store_clock
from support.waiting import HANG_SECONDS, until

from korva.core.gateway import AuditConfig, IAMGateway
from korva.fastapi import get_api_key_identity, require_api_key_scope, set_iam_gateway
from korva.providers.native import NativeProvider
from korva.providers.native.mixins.api_key import NativeApiKeyMixin
from korva.providers.native.models import AuditEventModel

from .conftest import ORG

AUDIT_LOGGER = "korva.providers.native.mixins.audit"


def serve(app, provider, *handlers) -> IAMGateway:  # noqa: ANN001
    gateway = IAMGateway(
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        audit_config=AuditConfig(handlers=list(handlers)),
    )
    set_iam_gateway(gateway, default_organization_id=ORG)
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/write", require_api_key_scope("docs:write"))
    return gateway


async def test_a_busy_key_is_stamped_once_a_second(app, client, native, audit, monkeypatch):
    serve(app, native, audit)
    record, plain = await native.create_api_key("busy", organization_id=ORG)
    now = {"at": datetime(2031, 1, 1, 8, 0, 0)}
    set_store_clock(monkeypatch, NativeApiKeyMixin, lambda: now["at"])

    async def stamp() -> tuple[datetime | None, str]:
        async with native.engine.connect() as conn:
            found = await conn.execute(
                text("SELECT last_used_at, xmin::text FROM api_keys WHERE id = :id"),
                {"id": record.id},
            )
            return tuple(found.one())

    start = now["at"]
    for offset in (0, 0.2, 0.6, 0.999):
        now["at"] = start + timedelta(seconds=offset)
        response = await client.get("/key", headers={"X-API-Key": plain})
        assert response.json() == {"value": record.id}
        if offset == 0:
            first = await stamp()
            assert first[0] == start
        else:
            assert await stamp() == first
    now["at"] = start + timedelta(seconds=1.5)
    assert (await client.get("/key", headers={"X-API-Key": plain})).status_code == 200
    assert (await stamp())[0] == now["at"]


async def test_fifty_first_uses_of_one_key_cost_one_verification(app, client, native, audit):
    serve(app, native, audit)
    native._hasher = hasher = CountingHasher()
    record, plain = await native.create_api_key("cold", organization_id=ORG)
    gate = threading.Event()
    verify = hasher.verify
    reads: list[int] = []
    memo_index = native._memo_match_index

    def held(presented: str, hashed: str) -> bool:
        gate.wait(HANG_SECONDS)
        return verify(presented, hashed)

    def read(*args):  # noqa: ANN002, ANN202
        reads.append(1)
        return memo_index(*args)

    hasher.verify = held  # type: ignore[method-assign]
    native._memo_match_index = read  # type: ignore[method-assign]
    hasher.reset()
    requests = [
        asyncio.create_task(client.get("/key", headers={"X-API-Key": plain})) for _ in range(50)
    ]
    try:
        await until(
            lambda: len(reads) == 50 and native.engine.pool.checkedout() == 0,
            "every request's read done and its connection back",
        )
    finally:
        gate.set()
    responses = await asyncio.gather(*requests)
    assert {r.status_code for r in responses} == {200}
    assert {r.json()["value"] for r in responses} == {record.id}
    assert len(hasher.verify_calls) == 2


@pytest.fixture
async def small_buffer(native_url):
    # Room for 20 events: a burst of requests would fill it many times over.
    async with native_provider(NativeProvider, native_url, audit_batch_size=2) as provider:
        yield provider


async def test_a_burst_of_audited_requests_is_written_whole_without_a_warning_each(
    app, client, small_buffer, audit, caplog
):
    provider = small_buffer
    serve(app, provider, audit, provider.create_audit_handler())
    _, plain = await provider.create_api_key("reader", organization_id=ORG, scopes=["docs:read"])
    async with provider._session_factory() as session:
        before = (await session.execute(select(func.count()).select_from(AuditEventModel))).scalar()
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    for _ in range(4):
        burst = [client.get("/write", headers={"X-API-Key": plain}) for _ in range(60)]
        assert {r.status_code for r in await asyncio.gather(*burst)} == {403}
    denied = [e for e in audit.events if e.event_type == "permission_denied"]
    assert len(denied) == 240
    await provider._close_audit_buffer()
    async with provider._session_factory() as session:
        after = (await session.execute(select(func.count()).select_from(AuditEventModel))).scalar()
    assert after - before == 240  # nothing lost
    # At most one line per flush interval, not one per burst.
    assert caplog.messages.count("Audit queue full, flushing immediately") <= 1
    assert not [m for m in caplog.messages if m.startswith("Audit event lost")]
