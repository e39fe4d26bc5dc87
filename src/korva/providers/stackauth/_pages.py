"""Stack Auth's listings, which page by cursor, read for korva's pages, which go by offset and
limit.

A listing answers a page of `items` and, when more follow, `pagination.next_cursor`, which the
next request sends as `cursor`. A page korva is asked for (`offset`, `limit`) is read by walking
the cursor from the start until the page is full or the listing ends. A cursor that is no text,
or one the listing has already handed out (it would never end), is an answer korva cannot read:
ProviderUnavailableError, as a body that is not the JSON expected is. So is a listing still
handing out cursors once the timeout of the call has passed: its pages are read within one
deadline, which each page's request shares, so that a server handing out a fresh cursor with
every page cannot keep a call reading.
"""

from __future__ import annotations

import logging
import math
from collections.abc import Awaitable, Callable
from contextvars import ContextVar
from dataclasses import dataclass
from typing import Any

from korva.core.exceptions import ProviderUnavailableError, ValidationError

logger = logging.getLogger(__name__)

# The outage of a listing whose pages korva cannot follow.
UNFOLLOWABLE = "Stack Auth answered a listing whose pages korva cannot follow"

# The most items korva asks one page of a listing for.
PAGE_SIZE = 100

# One page of a listing: given the cursor (None for the first) and the number of items wanted,
# the items and the cursor of the next page (None at the end).
FetchPage = Callable[[str | None, int], Awaitable[tuple[list[dict[str, Any]], str | None]]]


@dataclass(frozen=True)
class Deadline:
    """When a listing must have been read, on `clock` (the client's)."""

    clock: Callable[[], float]
    at: float

    def passed(self) -> bool:
        return self.clock() >= self.at


# The deadline of the listing being read in this context: each page's request ends by it.
_listing: ContextVar[Deadline | None] = ContextVar("korva_stackauth_listing", default=None)


def listing_ends() -> float:
    """When the listing whose page is being asked for must have been read, on the client's
    clock (never, for a request that is no page of one)."""
    deadline = _listing.get()
    return math.inf if deadline is None else deadline.at


def check_page(offset: object, limit: object) -> None:
    """Refuse a page bound that is not a whole number from 0, naming the argument."""
    for name, value in (("offset", offset), ("limit", limit)):
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValidationError(f"{name} must be a non-negative integer", details={"field": name})


def next_cursor(page: dict[str, Any], unavailable: str, what: str) -> str | None:
    """The cursor of the page after `page`, None when it is the last."""
    pagination = page.get("pagination")
    cursor = pagination.get("next_cursor") if isinstance(pagination, dict) else None
    if cursor is None or cursor == "":
        return None
    if not isinstance(cursor, str):
        logger.error("Stack Auth answered %s with a cursor that is no text", what)
        raise ProviderUnavailableError(unavailable)
    return cursor


async def walk(
    fetch: FetchPage, wanted: int | None, unavailable: str, what: str, deadline: Deadline
) -> list[dict[str, Any]]:
    """The first `wanted` items of a listing (all of them for None), page after page, all
    read by `deadline`."""
    items: list[dict[str, Any]] = []
    cursor: str | None = None
    seen: set[str] = set()
    reading = _listing.set(deadline)
    try:
        while wanted is None or len(items) < wanted:
            size = PAGE_SIZE if wanted is None else min(wanted - len(items), PAGE_SIZE)
            page, cursor = await fetch(cursor, size)
            items.extend(page)
            if cursor is None or not page:
                break
            if cursor in seen:
                logger.error("Stack Auth answered %s with a cursor it had handed out before", what)
                raise ProviderUnavailableError(unavailable)
            if deadline.passed():
                logger.error("Stack Auth answered %s with more pages than its timeout reads", what)
                raise ProviderUnavailableError(unavailable)
            seen.add(cursor)
    finally:
        _listing.reset(reading)
    return items if wanted is None else items[:wanted]


def user_pages(
    users: Callable[[str | None, int], Awaitable[dict[str, Any]]], unavailable: str, what: str
) -> FetchPage:
    """The pages of a user listing, given `users(cursor, size)`, the client's read of one page
    (which answers its outages itself)."""

    async def fetch(cursor: str | None, size: int) -> tuple[list[dict[str, Any]], str | None]:
        page = await users(cursor, size)
        return page.get("items", []), next_cursor(page, unavailable, what)

    return fetch


async def answered(miss: Any, listing: Awaitable[Any]) -> Any:
    """A listing for a caller that takes every failure for a "no": `miss` when its pages
    cannot be followed."""
    try:
        return await listing
    except ProviderUnavailableError:
        return miss


async def page_of(
    fetch: FetchPage, offset: int, limit: int, unavailable: str, what: str, deadline: Deadline
) -> list[dict[str, Any]]:
    """The items from `offset` to `offset + limit` of a listing, read by `deadline`."""
    check_page(offset, limit)
    if limit == 0:
        return []
    return (await walk(fetch, offset + limit, unavailable, what, deadline))[offset:]
