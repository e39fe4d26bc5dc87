"""What an audit event costs the request that emits it, and the audit writer per event, in process
on the native provider (no database: the events are taken out of the queue between rounds, never
written).

- `DatabaseAuditHandler.handle`, its buffer running on this event loop with room: the request's
  whole share of an audited event. The baseline is the floor of any buffered handler, a bare
  `put_nowait` of the event on an `asyncio.Queue` of the same bound; for comparison, `handle`
  given the event with its row id made in the request (`generate_uuid()`), as a build did that
  gave the id there.
- The writer's share per event before any I/O: a batch taken from the queue with its row ids
  (`_take_audit_batch`) and the row of each, against the same batch given `uuid.uuid4()` ids one
  by one.

Each round runs N of each in turn (the order rotates from round to round) and takes the wall time
of each run (a loop of plain calls, nothing awaited); printed: time per event, and each one's
ratio to its baseline (the median of the rounds' ratios).

Usage: python bench/bench_audit_handler.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import secrets
import statistics
import time
from collections.abc import Callable
from typing import Any

HANDLE = ("queue put_nowait (floor)", "handle()", "handle(), row id made in the request")
WRITER = ("uuid4 per event", "ids from one random read")
# The request's share, as a ratio to the floor: what the previous build's handle() measured.
GOAL = 3.0


async def _measure(rounds: int, per_round: int) -> dict[str, Any]:
    from korva.core.types.audit import AuditEvent
    from korva.providers.native import NativeProvider
    from korva.providers.native.config import NativeConfig
    from korva.providers.native.mixins._audit_rows import _audit_event_to_row, _Buffered
    from korva.providers.native.models import generate_uuid

    provider = NativeProvider(
        NativeConfig(
            # Never connected to: nothing is written.
            database_url="postgresql+asyncpg://korva@127.0.0.1:9/korva",
            secret_key=secrets.token_urlsafe(48),
            audit_batch_size=per_round,  # a queue of 10 rounds, never half full
            audit_flush_interval_seconds=3600,
        )
    )
    handler = provider.create_audit_handler()
    assert handler is not None
    event = AuditEvent(
        event_type="api_key_validated",
        user_id="user-1",
        organization_id="default",
        ip_address="127.0.0.1",
        user_agent="bench",
        details={"key_id": "k-1"},
    )
    handler.handle(event)  # starts the buffer and its flush loop
    queue = provider._audit_queue
    floor_queue: asyncio.Queue[Any] = asyncio.Queue(maxsize=queue.maxsize)

    def empty() -> None:
        for q in (queue, floor_queue):
            while not q.empty():
                q.get_nowait()

    def timed(run: Callable[[], None]) -> float:
        empty()
        start = time.perf_counter()
        run()
        elapsed = (time.perf_counter() - start) / per_round
        empty()
        return elapsed

    def floor() -> None:
        put = floor_queue.put_nowait
        for _ in range(per_round):
            put(event)

    def handled() -> None:
        handle = handler.handle
        for _ in range(per_round):
            handle(event)

    def id_in_request() -> None:
        handle = handler.handle
        for _ in range(per_round):
            handle(_Buffered(generate_uuid(), event))  # type: ignore[arg-type]

    def writer(ids: str) -> float:
        empty()
        for _ in range(per_round):
            queue.put_nowait(event)
        start = time.perf_counter()
        if ids == "uuid4 per event":
            taken = []
            while not queue.empty():
                taken.append(_Buffered(generate_uuid(), queue.get_nowait()))
        else:
            taken = provider._take_audit_batch()
        for entry in taken:
            _audit_event_to_row(entry.event, entry.id)
        return (time.perf_counter() - start) / per_round

    runs = {HANDLE[0]: floor, HANDLE[1]: handled, HANDLE[2]: id_in_request}
    try:
        for name in HANDLE:  # warm-up
            timed(runs[name])
        for name in WRITER:
            writer(name)
        handle_samples: dict[str, list[float]] = {name: [] for name in HANDLE}
        writer_samples: dict[str, list[float]] = {name: [] for name in WRITER}
        for index in range(rounds):
            shift = index % len(HANDLE)
            for name in HANDLE[shift:] + HANDLE[:shift]:
                handle_samples[name].append(timed(runs[name]))
            for name in WRITER[index % 2 :] + WRITER[: index % 2]:
                writer_samples[name].append(writer(name))
    finally:
        empty()
        await provider.close()

    def median_ratio(samples: dict[str, list[float]], name: str, base: str) -> float:
        pairs = zip(samples[name], samples[base], strict=True)
        return statistics.median(mine / theirs for mine, theirs in pairs)

    return {
        "rounds": rounds,
        "events_per_round": per_round,
        "handle_per_event_s": {n: statistics.median(handle_samples[n]) for n in HANDLE},
        "handle_ratio_to_floor": {
            n: median_ratio(handle_samples, n, HANDLE[0]) for n in HANDLE[1:]
        },
        "writer_per_event_s": {n: statistics.median(writer_samples[n]) for n in WRITER},
        "writer_ratio_to_uuid4": median_ratio(writer_samples, WRITER[1], WRITER[0]),
        "goal": f"handle() <= {GOAL:g}x the floor",
    }


def run(quick: bool = False) -> dict[str, Any]:
    """Measure and print the figures."""
    os.environ.setdefault("ENV", "development")
    rounds, per_round = (5, 2000) if quick else (15, 5000)
    figures = asyncio.run(_measure(rounds, per_round))
    print()
    print(
        f"An audit event on the request side, in process ({rounds} rounds of {per_round} events; "
        f"goal: handle() <= {GOAL:g}x the floor)"
    )
    for name in HANDLE:
        cost = figures["handle_per_event_s"][name] * 1e6
        ratio = figures["handle_ratio_to_floor"].get(name)
        said = "" if ratio is None else f"   {ratio:5.2f}x the floor"
        print(f"  {name:<40} {cost:7.2f} us / event{said}")
    print("  the writer's share before I/O (the batch taken with its row ids, and its rows):")
    for name in WRITER:
        cost = figures["writer_per_event_s"][name] * 1e6
        said = "" if name == WRITER[0] else f"   {figures['writer_ratio_to_uuid4']:5.2f}x"
        print(f"  {name:<40} {cost:7.2f} us / event{said}")
    return figures


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    run(parser.parse_args().quick)
