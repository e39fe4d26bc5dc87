"""Concurrent changes of memberships, organizations, roles and role assignments answer as the same
calls made one after another, at each isolation level a database may run by default: the winner
answers as the first call does and the others as the later ones, never with the driver's
integrity or serialization error, and the rows end as sequential calls leave them."""

from __future__ import annotations

import asyncio
import contextvars
import uuid
from collections import Counter
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from dataclasses import dataclass
from typing import Any

import psycopg2
import pytest
from sqlalchemy import text
from support.native import native_provider, private_database

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import UserCreateInput
from korva.core.types.organization import Organization
from korva.core.types.role import Role
from korva.providers.native import NativeProvider

PARALLEL = 4
ROUNDS = 3
ORG = "default"


@pytest.fixture(scope="module", params=["read committed", "repeatable read", "serializable"])
def level_url(request, pg_url) -> Iterator[str]:
    """A private database whose connections run at the isolation level of the parameter."""
    with private_database(pg_url) as url:
        admin = psycopg2.connect(pg_url)
        admin.autocommit = True
        try:
            with admin.cursor() as cur:
                cur.execute(
                    f'ALTER DATABASE "{url.rsplit("/", 1)[1]}" '
                    "SET default_transaction_isolation = %s",
                    (request.param,),
                )
        finally:
            admin.close()
        yield url


@dataclass
class World:
    """The gateway over a native provider, as an application reaches its stores."""

    native: NativeProvider
    gateway: IAMGateway
    admin: str

    def __post_init__(self) -> None:
        # The provider's own sessions, for the test's reads whatever a test does to them.
        self.sessions = self.native._session_factory

    @property
    def orgs(self) -> Any:
        return self.gateway.organization_provider

    @property
    def users(self) -> Any:
        return self.gateway.user_store

    async def sql(self, statement: str, **params: Any) -> Any:
        async with self.sessions() as session:
            found = await session.execute(text(statement), params)
            rows = found.all() if found.returns_rows else None
            await session.commit()
            return rows


@pytest.fixture
async def world(level_url) -> AsyncIterator[World]:
    async with native_provider(
        NativeProvider, level_url, pool_size=PARALLEL * 2, max_overflow=0
    ) as native:
        gateway = IAMGateway.from_fullstack_provider(native)
        world = World(native, gateway, await _user(native))
        await world.sql(
            "INSERT INTO user_roles (user_id, role_id) "
            "SELECT :u, id FROM roles WHERE name = 'platform_admin'",
            u=world.admin,
        )
        yield world


def _name(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


async def _user(native: NativeProvider) -> str:
    email = f"{_name('u')}@example.com"
    return (await native.create_user(UserCreateInput(email=email), ORG)).id


async def _org(world: World) -> str:
    return (await world.orgs.create_organization({"name": _name("org")})).id


async def _role(world: World) -> str:
    return (await world.users.create_role(_name("role"), ORG)).name


# Each case: what the calls work on (fresh rows for every run), and one call.


async def _pair(world: World) -> dict[str, str]:
    return {"user": await _user(world.native), "org": await _org(world)}


async def _member(world: World) -> dict[str, str]:
    rows = await _pair(world)
    await world.orgs.add_user_to_organization(rows["user"], rows["org"], "viewer")
    return rows


async def _holder(world: World) -> dict[str, str]:
    rows = {"user": await _user(world.native), "role": await _role(world)}
    await world.users.assign_role(rows["user"], rows["role"], ORG, world.admin)
    return rows


async def _unheld(world: World) -> dict[str, str]:
    return {"user": await _user(world.native), "role": await _role(world)}


async def _named(world: World) -> dict[str, str]:
    return {"role": await _role(world)}


async def _fresh_name(world: World) -> dict[str, str]:
    return {"role": _name("new")}


async def _organization(world: World) -> dict[str, str]:
    return {"org": await _org(world)}


Setup = Callable[[World], Awaitable[dict[str, str]]]
Call = Callable[[World, dict[str, str]], Awaitable[Any]]

CASES: dict[str, tuple[Setup, Call]] = {
    "add a member": (_pair, lambda w, r: w.orgs.add_user_to_organization(r["user"], r["org"])),
    "add a member with a role": (
        _pair,
        lambda w, r: w.orgs.add_user_to_organization(r["user"], r["org"], "editor"),
    ),
    "add an existing member": (
        _member,
        lambda w, r: w.orgs.add_user_to_organization(r["user"], r["org"]),
    ),
    "set a new member's role": (
        _pair,
        lambda w, r: w.orgs.set_user_organization_role(r["user"], r["org"], "editor"),
    ),
    "set a member's role": (
        _member,
        lambda w, r: w.orgs.set_user_organization_role(r["user"], r["org"], "editor"),
    ),
    "remove a member": (
        _member,
        lambda w, r: w.orgs.remove_user_from_organization(r["user"], r["org"]),
    ),
    "update an organization": (
        _organization,
        lambda w, r: w.orgs.update_organization(r["org"], {"description": "busy"}),
    ),
    "delete an organization": (_member, lambda w, r: w.orgs.delete_organization(r["org"])),
    "assign a role": (
        _unheld,
        lambda w, r: w.users.assign_role(r["user"], r["role"], ORG, w.admin),
    ),
    "remove a role": (
        _holder,
        lambda w, r: w.users.remove_role(r["user"], r["role"], ORG, w.admin),
    ),
    "create a role": (_fresh_name, lambda w, r: w.users.create_role(r["role"], ORG, "made")),
    "update a role": (_named, lambda w, r: w.users.update_role(r["role"], ORG, "changed")),
    "delete a role": (_holder, lambda w, r: w.users.delete_role(r["role"], ORG)),
}


def _answer(result: Any) -> Any:
    """What a caller learns from one call: the error's kind and text, or the value (records by
    their name and description, which are the same for each run's rows)."""
    if isinstance(result, BaseException):
        return (type(result).__name__, str(result).split(" ", 1)[0])
    if isinstance(result, Organization | Role):
        return (type(result).__name__, result.description)
    return result


async def _state(world: World, rows: dict[str, str]) -> Any:
    """What the calls may have changed, without the run's own identifiers."""
    memberships = await world.sql(
        "SELECT role FROM user_organizations WHERE user_id = :u AND organization_id = :o",
        u=rows.get("user", ""),
        o=rows.get("org", ""),
    )
    organization = await world.sql(
        "SELECT description FROM organizations WHERE id = :o", o=rows.get("org", "")
    )
    role = await world.sql("SELECT description FROM roles WHERE name = :r", r=rows.get("role", ""))
    held = await world.sql(
        "SELECT count(*) FROM user_roles JOIN roles ON roles.id = role_id "
        "WHERE user_id = :u AND name = :r",
        u=rows.get("user", ""),
        r=rows.get("role", ""),
    )
    return [list(map(tuple, found)) for found in (memberships, organization, role, held)]


async def _bounded(*calls: Awaitable[Any]) -> list[Any]:
    async with asyncio.timeout(60):  # only stops a broken run
        return await asyncio.gather(*calls, return_exceptions=True)


@pytest.mark.parametrize("case", list(CASES))
async def test_concurrent_calls_answer_as_sequential_ones(world, case) -> None:
    setup, call = CASES[case]
    rows = await setup(world)
    sequential = []
    for _ in range(PARALLEL):
        try:
            sequential.append(_answer(await call(world, rows)))
        except Exception as exc:
            sequential.append(_answer(exc))
    expected_state = await _state(world, rows)
    for _ in range(ROUNDS):
        rows = await setup(world)
        answers = await _bounded(*(call(world, rows) for _ in range(PARALLEL)))
        assert Counter(map(_answer, answers)) == Counter(sequential)
        assert await _state(world, rows) == expected_state


# Two different changes at once: either order is sound (the deletion answers true and leaves what
# it leaves after either), a driver's error is not.

RACES: dict[str, tuple[Setup, Call, Call, str]] = {
    "add a member while the organization is deleted": (
        _pair,
        CASES["add a member"][1],
        CASES["delete an organization"][1],
        "OrganizationNotFoundError",
    ),
    "update an organization while it is deleted": (
        _organization,
        CASES["update an organization"][1],
        CASES["delete an organization"][1],
        "OrganizationNotFoundError",
    ),
    "assign a role while it is deleted": (
        _unheld,
        CASES["assign a role"][1],
        CASES["delete a role"][1],
        "RoleNotFoundError",
    ),
    "update a role while it is deleted": (
        _named,
        CASES["update a role"][1],
        CASES["delete a role"][1],
        "RoleNotFoundError",
    ),
}


@pytest.mark.parametrize("race", list(RACES))
async def test_a_change_racing_a_deletion(world, race) -> None:
    setup, change, deletion, refusal = RACES[race]
    rows = await setup(world)
    await change(world, rows)
    await deletion(world, rows)
    expected_state = await _state(world, rows)
    for _ in range(ROUNDS):
        rows = await setup(world)
        changed, deleted = await _bounded(change(world, rows), deletion(world, rows))
        assert deleted is True
        # Made first, or refused after the deletion.
        assert not isinstance(changed, Exception) or type(changed).__name__ == refusal, changed
        assert await _state(world, rows) == expected_state


async def test_two_administrators_taking_administration_from_each_other(world) -> None:
    # Each is judged in the transaction that takes the other's role: the later is no longer an
    # administrator, as when the two calls come one after another.
    for _ in range(ROUNDS):
        first, second = [
            (
                await world.native.create_user(
                    UserCreateInput(email=f"{_name('admin')}@example.com", roles=["org_admin"]),
                    ORG,
                )
            ).id
            for _ in range(2)
        ]
        answers = await _bounded(
            world.users.remove_role(second, "org_admin", ORG, first),
            world.users.remove_role(first, "org_admin", ORG, second),
        )
        assert Counter(map(_answer, answers)) == Counter([True, ("PermissionDeniedError", "User")])
        kept = [
            user
            for user in (first, second)
            if "org_admin" in await world.users.get_user_roles(user, ORG)
        ]
        assert len(kept) == 1


_PAUSE: contextvars.ContextVar[Callable[[], Awaitable[None]] | None] = contextvars.ContextVar(
    "pause", default=None
)


def _pausing_sessions(world: World, monkeypatch: Any) -> None:
    """A session opened by a task whose context sets `_PAUSE` awaits it after its first
    statement; the others run straight through."""
    factory = world.native._session_factory

    def open_session() -> Any:
        session = factory()
        pause = _PAUSE.get()
        if pause is not None:
            first = session.execute

            async def execute(*args: Any, **kwargs: Any) -> Any:
                found = await first(*args, **kwargs)
                session.execute = first  # type: ignore[method-assign]
                await pause()
                return found

            session.execute = execute  # type: ignore[method-assign]
        return session

    monkeypatch.setattr(world.native, "_session_factory", open_session)


async def _waiting_for_a_lock(world: World) -> bool:
    (found,) = await world.sql(
        "SELECT count(*) FROM pg_stat_activity "
        "WHERE datname = current_database() AND wait_event_type = 'Lock'"
    )
    return found[0] > 0


QUEUED: dict[str, tuple[Setup, Call, Call, str]] = {
    "update an organization while it is deleted": RACES[
        "update an organization while it is deleted"
    ],
    "update a role while it is deleted": RACES["update a role while it is deleted"],
    "set a member's role while the member is removed": (
        _member,
        CASES["set a member's role"][1],
        CASES["remove a member"][1],
        "",
    ),
}


@pytest.mark.parametrize("race", list(QUEUED))
async def test_a_deletion_between_an_updates_read_and_its_write(world, monkeypatch, race) -> None:
    # The update has read the row when the deletion starts; it writes only once the deletion is
    # through or waits for the update's lock. Either the update holds the row it read, or it
    # would find it gone at its write.
    setup, change, deletion, refusal = QUEUED[race]
    rows = await setup(world)
    _pausing_sessions(world, monkeypatch)
    has_read = asyncio.Event()
    deleted: asyncio.Future[Any] | None = None

    async def pause() -> None:
        has_read.set()
        for _ in range(400):
            if deleted is not None and (deleted.done() or await _waiting_for_a_lock(world)):
                return
            await asyncio.sleep(0.025)

    context = contextvars.copy_context()
    context.run(_PAUSE.set, pause)
    changed = asyncio.create_task(change(world, rows), context=context)
    async with asyncio.timeout(30):
        await has_read.wait()
    deleted = asyncio.ensure_future(deletion(world, rows))
    answers = await _bounded(changed, deleted)
    assert answers[1] is True
    assert not isinstance(answers[0], Exception) or type(answers[0]).__name__ == refusal, answers
