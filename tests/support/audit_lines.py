"""What the close of the native provider's audit trail logs of the events it could not write: a
line counting those lost, and apart from them a line counting those whose rows may be stored
all the same (their write's answer lost, or cut short as the server may have finished it), with
what finds those rows in the table. A full queue's line of the events it could not keep names
those that may be stored the same way.

    lost, doubt = unwritten(lines)       # log lines, with or without a logger's prefix
    lost                                  # events counted lost (0 without such a line)
    doubt.count, doubt.why, doubt.ids     # the "in doubt" line (None without one)
    doubt.names(rows)                     # the line names exactly these rows (AuditEventModel)
    lost, doubt = not_kept(line)          # a full queue's line of lost events (or its summary)
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Any

__all__ = ["InDoubt", "not_kept", "unwritten"]

_LOST = re.compile(
    r"Audit events lost: (\d+) audit events could not be written before the provider "
    r"closed(?: \((.+)\))?$"
)
# What finds rows that may be stored: their time range and ids.
_LOOK_UP = (
    r'look them up in korva\.audit_events by "timestamp" \(UTC\) from (.+?) to (.+?), ids ([^;]+)'
)
_IN_DOUBT = re.compile(
    r"Audit events in doubt: (\d+) audit events may have been stored before their write's "
    rf"answer was lost; the provider closed before it could tell(?: \((.+)\))?; {_LOOK_UP}$"
)
# A full queue's lines of the events it could not keep: the first of an outage, or a summary.
_NOT_KEPT = re.compile(
    r"Audit events lost: (\d+) (?:more )?audit events (?:in \d+ s )?could not be kept while the "
    r"database takes no writes \(the audit queue is full[^)]*\)(?:, and (\d+) more that may have "
    rf"been stored before their write's answer was lost; {_LOOK_UP})?(?:; \d+ lost in all(?:, "
    r"\d+ more may have been stored)?)?$"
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


def not_kept(line: str) -> tuple[int, InDoubt | None]:
    """The events a full queue's line of lost events (the first of an outage, or a summary)
    counts lost, and those it names as ones that may be stored (None when it names none)."""
    found = _NOT_KEPT.search(line)
    assert found is not None, line
    lost, count, first, last, ids = found.groups()
    if count is None:
        return int(lost), None
    return int(lost), InDoubt(int(count), None, first, last, ids.split(", "))
