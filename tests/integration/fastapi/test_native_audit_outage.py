"""A FastAPI service on the native provider while its database is out of reach: the audit trail's
writes fail every flush interval, and the log shows it in two lines in all (the first failure,
then one summing up the outage once writes succeed again), neither quoting SQL nor holding a
traceback; every event emitted during the outage is stored after it. When more events come than
the audit queue holds, the ones lost are logged the same way, in one line and then a summary,
whose counts add up to every event not stored."""

import logging
import re
import uuid

import httpx
from sqlalchemy import func, select
from sqlalchemy.ext.asyncio import create_async_engine
from support.outages import database_down
from support.waiting import HANG_SECONDS, until

from korva.providers.native.mixins import _audit_losses as audit_losses
from korva.providers.native.models import AuditEventModel

from .audit_service import create_app

AUDIT_LOGGER = "korva.providers.native.mixins.audit"
FIRST = re.compile(
    r"Failed to flush audit events to database \(kind=\w+, sqlstate=\w+\): \d+ audit events "
    r"kept for the next try"
)
RESUMED = re.compile(
    r"Audit events written to database again after (\d+) failed flushes in \d+ s; the last kept "
    r"(\d+) audit events for the next try"
)
LOST = re.compile(
    r"Audit events lost: (\d+) audit events could not be kept while the database takes no "
    r"writes \(the audit queue is full: 10 events, 10 times audit_batch_size\)"
)
LOST_MORE = re.compile(
    r"Audit events lost: (\d+) more audit events in \d+ s could not be kept while the database "
    r"takes no writes \(the audit queue is full\); (\d+) lost in all"
)


async def test_an_outage_takes_two_audit_log_lines_and_loses_no_event(
    native_url, pg_url, caplog, monkeypatch
):
    app = create_app(native_url)  # its audit buffer is written every 0.05 s
    marker = f"outage-{uuid.uuid4().hex}"
    caplog.set_level(logging.DEBUG, logger="korva")
    # No summary falls due while the outage lasts, however slow the run.
    monkeypatch.setattr(audit_losses, "_OUTAGE_SUMMARY_SECONDS", HANG_SECONDS)

    async def stored() -> int:
        return await _count(native_url, marker)

    transport = httpx.ASGITransport(app=app)
    async with (
        app.router.lifespan_context(app),
        httpx.AsyncClient(transport=transport, base_url="http://service") as client,
    ):
        provider = app.state.gateway.auth_provider

        # Each flush the outage fails, as the buffer notes it (a count of raw writes would take a
        # flush still under way for a failed one).
        failed = []
        note = provider._note_audit_outage

        def counted(failure, kept):
            failed.append(kept)
            note(failure, kept)

        monkeypatch.setattr(provider, "_note_audit_outage", counted)

        async def more_failed_flushes(count: int) -> None:
            start = len(failed)
            await until(lambda: len(failed) >= start + count, f"{count} more failed flushes")

        await _refused_sign_ins(client, marker, 3)
        await until(lambda: _equals(stored(), 3), "the first events stored")
        with database_down(pg_url, native_url):
            await _refused_sign_ins(client, marker, 5)
            await more_failed_flushes(10)
            await _refused_sign_ins(client, marker, 5)
            await more_failed_flushes(10)
        await until(lambda: _equals(stored(), 13), "the events of the outage stored")

    lines = [
        r.getMessage()
        for r in caplog.records
        if r.name == AUDIT_LOGGER and r.levelno >= logging.WARNING
    ]
    assert len(lines) == 2, lines
    assert FIRST.fullmatch(lines[0])
    resumed = RESUMED.fullmatch(lines[1])
    assert resumed and int(resumed[1]) == len(failed) >= 20 and int(resumed[2]) == 10
    for record in caplog.records:
        assert record.exc_info is None, record.getMessage()
        assert "SQL:" not in record.getMessage() and "COPY" not in record.getMessage()


async def _refused_sign_ins(client: httpx.AsyncClient, marker: str, count: int) -> None:
    # Each answer is one audit event, tagged with `marker`: a refused sign-in, or one that met the
    # outage.
    for n in range(count):
        answer = await client.post(
            "/signin",
            json={"email": f"nobody-{n}@example.com", "password": "Wrong-Password-1"},
            headers={"User-Agent": marker},
        )
        assert answer.status_code == 401


async def _equals(count, expected: int) -> bool:
    return await count == expected


async def _count(native_url: str, marker: str) -> int:
    # On a connection of its own: an outage ends every pooled one.
    engine = create_async_engine(
        native_url, execution_options={"schema_translate_map": {None: "korva"}}
    )
    try:
        async with engine.connect() as conn:
            return await conn.scalar(
                select(func.count())
                .select_from(AuditEventModel)
                .where(AuditEventModel.user_agent == marker)
            )
    finally:
        await engine.dispose()


async def test_events_a_full_queue_loses_in_an_outage_are_summed_up(
    native_url, pg_url, caplog, monkeypatch
):
    app = create_app(native_url, audit_batch_size=1)  # its audit queue holds 10 events
    marker = f"full-{uuid.uuid4().hex}"
    caplog.set_level(logging.WARNING, logger=AUDIT_LOGGER)
    monkeypatch.setattr(audit_losses, "_OUTAGE_SUMMARY_SECONDS", HANG_SECONDS)
    before, during = 3, 60
    transport = httpx.ASGITransport(app=app)
    async with (
        app.router.lifespan_context(app),
        httpx.AsyncClient(transport=transport, base_url="http://service") as client,
    ):
        await _refused_sign_ins(client, marker, before)
        await until(lambda: _equals(_count(native_url, marker), before), "the first events")
        with database_down(pg_url, native_url):
            await _refused_sign_ins(client, marker, during)
    # Closed: every event is stored, or counted in a loss line.
    stored = await _count(native_url, marker)
    lines = [r.getMessage() for r in caplog.records if "lost" in r.getMessage()]
    assert len(lines) == 2, lines
    first, more = LOST.fullmatch(lines[0]), LOST_MORE.fullmatch(lines[1])
    assert first and more, lines
    assert int(more[2]) == int(first[1]) + int(more[1])
    assert int(more[2]) + stored == before + during
    assert stored > before  # the events kept through the outage were written after it
