"""What the close of the native provider's audit trail logs of the events it could not write: a
line counting those lost, and apart from them a line counting those whose rows may be stored
all the same (their write's answer lost, or cut short as the server may have finished it), with
what finds those rows in the table.

    lost, doubt = unwritten(lines)       # log lines, with or without a logger's prefix
    lost                                  # events counted lost (0 without such a line)
    doubt.count, doubt.why, doubt.ids     # the "in doubt" line (None without one)
    doubt.names(rows)                     # the line names exactly these rows (AuditEventModel)
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

__all__ = ["InDoubt", "unwritten"]

_LOST = re.compile(
    r"Audit events lost: (\d+) audit events could not be written before the provider "
    r"closed(?: \((.+)\))?$"
)
_IN_DOUBT = re.compile(
    r"Audit events in doubt: (\d+) audit events may have been stored before their write's "
    r"answer was lost; the provider closed before it could tell(?: \((.+)\))?; look them up in "
    r'korva\.audit_events by "timestamp" \(UTC\) from (.+) to (.+), ids (.+)$'
)


@dataclass(frozen=True)
class InDoubt:
    count: int
    why: str | None
    first: str
    last: str
    ids: list[str]

    def names(self, rows: Sequence[Any]) -> bool:
        """Whether the line names exactly `rows` (records with `id` and `timestamp`): their ids,
        and their time range."""
        times = [row.timestamp for row in rows]
        return (
            self.count == len(self.ids)
            and sorted(self.ids) == sorted(row.id for row in rows)
            and (self.first, self.last) == (str(min(times)), str(max(times)))
        )


def unwritten(lines: Iterable[str]) -> tuple[int, InDoubt | None]:
    """The events the close's lines among `lines` count lost, and its "in doubt" line."""
    lost, doubt = 0, None
    for line in lines:
        if found := _LOST.search(line):
            lost += int(found[1])
        elif found := _IN_DOUBT.search(line):
            assert doubt is None, "a second in doubt line"
            count, why, first, last, ids = found.groups()
            doubt = InDoubt(int(count), why, first, last, ids.split(", "))
    return lost, doubt
