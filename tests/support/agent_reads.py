"""Count the statements that read a native table, on both of the provider's ways to the
database: the driver (the request path's prepared statements) and SQLAlchemy's engine.

    with agent_reads(provider) as reads:
        ...                               # requests, mints
    assert len(reads) == 1                # one statement read the agents table

    with table_reads(provider, "sessions") as reads:
        ...
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import pytest
from sqlalchemy import event

from korva.providers.native._driver import DriverSession


@contextmanager
def table_reads(provider: Any, table: str) -> Iterator[list[str]]:
    """The SQL texts of the statements that read `table` while the block runs, in order."""
    reads: list[str] = []
    named = re.compile(rf"\b{re.escape(table)}\b")

    def note(sql: str) -> None:
        if named.search(sql):
            reads.append(sql)

    original = DriverSession.fetch

    async def fetch(self: DriverSession, statement: Any, params: Any) -> list[Any]:
        note(statement.bind(self._dialect, params)[0])
        return await original(self, statement, params)

    def before(_conn: Any, _cursor: Any, sql: str, *_args: Any) -> None:
        note(sql)

    engine = provider.engine.sync_engine
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(DriverSession, "fetch", fetch)
        event.listen(engine, "before_cursor_execute", before)
        try:
            yield reads
        finally:
            event.remove(engine, "before_cursor_execute", before)


def agent_reads(provider: Any) -> Any:
    """The SQL texts of the statements that read `agents` while the block runs, in order."""
    return table_reads(provider, "agents")
