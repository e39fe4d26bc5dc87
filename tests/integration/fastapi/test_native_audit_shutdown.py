"""A FastAPI service that closes its gateway when it shuts down (its lifespan): the audit events of
the last requests are stored although the provider's flush loop is in the middle of a slow write
when the shutdown comes, and a write that cannot finish holds the shutdown only as long as the
provider's close allows."""

import asyncio
import logging
import os
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import httpx
from sqlalchemy import func, select
from support.audit_lines import unwritten
from support.audit_lock import audit_table_held
from support.processes import running, stop, wait_for_line
from support.waiting import HANG_SECONDS, until

from korva.providers.native.models import AuditEventModel

from .audit_service import create_app


async def test_a_shutdown_during_a_slow_audit_write_stores_every_event(native, native_url, caplog):
    app = create_app(native_url, HANG_SECONDS)  # the close's bound is not what this is about
    marker = f"shutdown-{uuid.uuid4().hex}"
    caplog.set_level(logging.WARNING, logger="korva")
    async with audit_table_held(native_url) as held:
        transport = httpx.ASGITransport(app=app)
        async with (
            app.router.lifespan_context(app),
            httpx.AsyncClient(transport=transport, base_url="http://service") as client,
        ):
            for n in range(10):
                refused = await client.post(
                    "/signin",
                    json={"email": f"nobody-{n}@example.com", "password": "Wrong-Password-1"},
                    headers={"User-Agent": marker},
                )
                assert refused.status_code == 401
            # A write waits for the table (as it waits for a busy server or a pooler); the
            # shutdown comes while it does, and the table is free again once the close has
            # cancelled the flush loop.
            await held.writer_waiting()
            loop_task = app.state.gateway.auth_provider._audit_flush_task
            releasing = asyncio.create_task(held.release(when=lambda: loop_task.cancelling() > 0))
        await releasing

    async with native._session_factory() as session:
        stored = await session.scalar(
            select(func.count())
            .select_from(AuditEventModel)
            .where(AuditEventModel.user_agent == marker)
        )
    assert stored == 10
    assert not [r for r in caplog.records if "lost" in r.getMessage()]


TESTS = Path(__file__).resolve().parents[2]


async def test_uvicorn_stopped_while_the_audit_table_is_locked_exits_and_counts_the_loss(
    native, native_url
):
    """SIGTERM while a write waits for the locked table: the service exits by itself (its close
    gives the write 1 s), the events written before stay, and its log counts the rest."""
    marker = f"stopped-{uuid.uuid4().hex}"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    with running(
        [sys.executable, "-m", "integration.fastapi.audit_service", native_url, "1"],
        cwd=TESTS,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as process:
        port = int(wait_for_line(process, r"^\d+$")[0])
        base = f"http://127.0.0.1:{port}"
        async with httpx.AsyncClient(base_url=base, timeout=HANG_SECONDS) as client:

            async def refused_sign_ins(count: int) -> None:
                for n in range(count):
                    answer = await client.post(
                        "/signin",
                        json={"email": f"nobody-{n}@example.com", "password": "Wrong-Password-1"},
                        headers={"User-Agent": marker},
                    )
                    assert answer.status_code == 401

            await refused_sign_ins(5)

            async def first_stored() -> bool:
                return await _stored(native, marker) == 5

            await until(first_stored, "the first events stored")

            async with audit_table_held(native_url) as held:
                await refused_sign_ins(12)
                await held.writer_waiting()
                # A stop that hangs is a broken run: the process is killed and the test fails.
                _, stderr = await asyncio.to_thread(
                    stop, process, signum=signal.SIGTERM, timeout=HANG_SECONDS
                )
                assert process.returncode in (0, -signal.SIGTERM), stderr[-3000:]
                # Its statements were cancelled on the server: none waits for the table.
                assert await held.waiting() == 0

    assert await _stored(native, marker) == 5
    # The 12 events not stored: counted lost, or apart as in doubt, for the rows that the writes
    # cut short may have stored (the close cannot look them up in the locked table).
    closing = [line for line in stderr.splitlines() if "Audit events " in line]
    assert all(
        line.startswith("ERROR korva.providers.native.mixins.audit: Audit events ")
        and line.count("(the writes did not finish within audit_close_timeout_seconds=1)") == 1
        for line in closing
    ), closing
    lost, doubt = unwritten(closing)
    assert lost + (doubt.count if doubt else 0) == 12, closing
    assert "Traceback" not in stderr, stderr[-3000:]


async def _stored(native, marker: str) -> int:
    async with native._session_factory() as session:
        return await session.scalar(
            select(func.count())
            .select_from(AuditEventModel)
            .where(AuditEventModel.user_agent == marker)
        )
