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
from contextlib import asynccontextmanager
from dataclasses import dataclass
from typing import Any

import psycopg2
import pytest
from sqlalchemy import text
from support.database_roles import role_without
from support.deployment import asyncpg, database_of, server_user
from support.native import native_config, native_provider, private_database
from support.pgbouncer import pgbouncer
from support.races import hold_until_all_have_read
from support.waiting import HANG_SECONDS, until

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.role import Role
from korva.providers.native import NativeProvider
from korva.providers.native.config import NativeConfig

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


@asynccontextmanager
async def _world(url: str | NativeConfig, pool_size: int, admin: str | None = None):
    async with native_provider(NativeProvider, url, pool_size=pool_size, max_overflow=0) as native:
        gateway = IAMGateway.from_fullstack_provider(native)
        world = World(native, gateway, admin or await _user(native))
        if admin is None:
            await world.sql(
                "INSERT INTO user_roles (user_id, role_id) "
                "SELECT :u, id FROM roles WHERE name = 'platform_admin'",
                u=world.admin,
            )
        yield world


@pytest.fixture
async def world(level_url) -> AsyncIterator[World]:
    async with _world(level_url, PARALLEL * 2) as world:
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
    async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
        return await asyncio.gather(*calls, return_exceptions=True)


async def _one_after_another(world: World, setup: Setup, call: Call, times: int) -> Any:
    """The answers of `times` calls made one after another on fresh rows, and the state they
    leave."""
    rows = await setup(world)
    sequential = []
    for _ in range(times):
        try:
            sequential.append(_answer(await call(world, rows)))
        except Exception as exc:
            sequential.append(_answer(exc))
    return Counter(sequential), await _state(world, rows)


@pytest.mark.parametrize("case", list(CASES))
async def test_concurrent_calls_answer_as_sequential_ones(world, case) -> None:
    setup, call = CASES[case]
    sequential, expected_state = await _one_after_another(world, setup, call, PARALLEL)
    for _ in range(ROUNDS):
        rows = await setup(world)
        answers = await _bounded(*(call(world, rows) for _ in range(PARALLEL)))
        assert Counter(map(_answer, answers)) == sequential
        assert await _state(world, rows) == expected_state


# Many more callers at once than a lost transaction is run again: each must win or wait, not
# lose. Its own pool, so that every call has a connection of its own at the same time.
CROWD = 24
CROWDED = [
    "add a member",
    "add a member with a role",
    "set a new member's role",
    "remove a member",
    "update an organization",
    "assign a role",
    "create a role",
    "update a role",
]


async def _crowd_answers_as_one_after_another(
    world: World, case: str, setup_world: World | None = None
) -> None:
    setup, call = CASES[case]
    setup_world = setup_world or world
    sequential, expected_state = await _one_after_another(setup_world, setup, call, CROWD)
    rows = await setup(setup_world)
    answers = await _bounded(*(call(world, rows) for _ in range(CROWD)))
    assert Counter(map(_answer, answers)) == sequential, [
        a for a in answers if isinstance(a, Exception)
    ][:3]
    assert await _state(setup_world, rows) == expected_state


@pytest.mark.parametrize("case", CROWDED)
async def test_a_crowd_of_concurrent_calls_answers_as_sequential_ones(level_url, case) -> None:
    async with _world(level_url, CROWD) as world:
        await _crowd_answers_as_one_after_another(world, case)


async def test_a_crowd_through_a_transaction_pooler_as_the_application_role(
    level_url, pg_url
) -> None:
    # The operator's set-up: PgBouncer in transaction mode, the service logged in through it as
    # a role with an application's rights, the schema migrated by its owner.
    async with _world(level_url, PARALLEL * 2) as owner:
        user, password = server_user(pg_url)
        with (
            role_without(level_url) as role,
            pgbouncer(pg_url, users={user: password}, pool_mode="transaction") as bouncer,
        ):
            url = bouncer.url(
                user, password, database_of(level_url), "?prepared_statement_cache_size=0"
            )
            config = native_config(asyncpg(url), pool_size=CROWD, max_overflow=0)
            async with _world(config, CROWD, admin=owner.admin) as pooled:
                (current,) = await pooled.sql("SELECT current_user")
                assert current[0] == role
                for case in ("add a member with a role", "add a member"):
                    await _crowd_answers_as_one_after_another(pooled, case, setup_world=owner)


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


# Administrators taking custom roles from each other at once: each call is judged on its caller's
# rows and changes its target's, so calls in opposite directions must queue, not deadlock. Each
# case: how many administrators, and how many custom roles each holds and loses to every other.
CROSSFIRE = {"two administrators": (2, 5), "several administrators": (4, 2)}


@pytest.mark.parametrize("case", list(CROSSFIRE))
@pytest.mark.parametrize("change", ["remove", "assign"])
async def test_administrators_changing_each_others_roles_at_once(
    level_url, monkeypatch, case, change
) -> None:
    admins, held = CROSSFIRE[case]
    calls = admins * (admins - 1) * held
    # A connection for every call, so that all of them are in the database at once.
    async with _world(level_url, calls) as world:
        for _ in range(ROUNDS * 2):
            roles = [await _role(world) for _ in range(held)]
            team = [
                (
                    await world.native.create_user(
                        UserCreateInput(
                            email=f"{_name('admin')}@example.com",
                            roles=["org_admin", *(roles if change == "remove" else [])],
                        ),
                        ORG,
                    )
                ).id
                for _ in range(admins)
            ]
            with monkeypatch.context() as held_back:
                # Every call has judged its caller before any of them changes a role.
                hold_until_all_have_read(held_back, world.native, "get_user_by_id", calls)
                operation = getattr(world.users, f"{change}_role")
                answers = await _bounded(
                    *(
                        operation(target, role, ORG, caller)
                        for caller in team
                        for target in team
                        if target != caller
                        for role in roles
                    )
                )
            # Every call answers as in any order of them one after another: a removal true, an
            # assignment true once for each target and role, then false (held already).
            firsts = calls if change == "remove" else admins * held
            assert Counter(answers) == Counter({True: firsts, False: calls - firsts}), [
                a for a in answers if isinstance(a, Exception)
            ][:3]
            expected = sorted(["org_admin", *(roles if change == "assign" else [])])
            for admin in team:
                assert sorted(await world.users.get_user_roles(admin, ORG)) == expected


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

    async def through_or_waiting() -> bool:
        return deleted is not None and (deleted.done() or await _waiting_for_a_lock(world))

    async def pause() -> None:
        has_read.set()
        await until(through_or_waiting, "the deletion through or waiting for the update's lock")

    context = contextvars.copy_context()
    context.run(_PAUSE.set, pause)
    changed = asyncio.create_task(change(world, rows), context=context)
    async with asyncio.timeout(HANG_SECONDS):
        await has_read.wait()
    deleted = asyncio.ensure_future(deletion(world, rows))
    answers = await _bounded(changed, deleted)
    assert answers[1] is True
    assert not isinstance(answers[0], Exception) or type(answers[0]).__name__ == refusal, answers


# A write that commits and then reads its row back would find it gone when a deletion commits in
# between, and fail with SQLAlchemy's "Could not refresh instance". The record a write returns is
# the one its own transaction wrote: each case's deletion is committed right after the write's
# commit, before the write returns.

WritesThenDeleted = tuple[
    Callable[[World, dict[str, str]], Awaitable[Any]],  # the write
    str,  # the deletion of what it wrote
    Callable[[Any, dict[str, str]], bool],  # the record it returns is the written one
]

READ_BACKS: dict[str, WritesThenDeleted] = {
    "create an organization": (
        lambda w, r: w.orgs.create_organization({"id": r["org"], "name": r["org"]}),
        "DELETE FROM organizations WHERE id = :org",
        lambda made, r: made.id == r["org"] and made.slug == r["org"] and made.is_active,
    ),
    "update an organization": (
        lambda w, r: w.orgs.update_organization(r["org"], {"description": "renamed"}),
        "DELETE FROM organizations WHERE id = :org",
        lambda made, r: made.id == r["org"] and made.description == "renamed",
    ),
    "create a role": (
        lambda w, r: w.users.create_role(r["role"], ORG, "made"),
        "DELETE FROM roles WHERE name = :role",
        lambda made, r: made.name == r["role"] and made.description == "made",
    ),
    "update a role": (
        lambda w, r: w.users.update_role(r["role"], ORG, "changed"),
        "DELETE FROM roles WHERE name = :role",
        lambda made, r: made.name == r["role"] and made.description == "changed",
    ),
    "create a user": (
        lambda w, r: w.users.create_user(UserCreateInput(email=r["email"]), ORG),
        "DELETE FROM users WHERE email = :email",
        lambda made, r: made.email == r["email"] and made.created_at is not None,
    ),
    "update a user": (
        lambda w, r: w.users.update_user(r["user"], UserUpdateInput(display_name="Renamed"), ORG),
        "DELETE FROM users WHERE id = :user",
        lambda made, r: made.id == r["user"] and made.display_name == "Renamed",
    ),
}


def _deleting_after_the_commit(world: World, monkeypatch: Any, deletion: str, rows: Any) -> list:
    """The provider's sessions, the first commit of which is followed at once by `deletion`,
    committed on a connection of its own before the write goes on; returns the list the
    deletions' row counts go to."""
    factory = world.native._session_factory
    deleted: list[int] = []

    def open_session(**kwargs: Any) -> Any:
        session = factory(**kwargs)
        commit = session.commit

        async def commit_then_delete() -> None:
            await commit()
            if not deleted:
                async with world.sessions() as other:
                    found = await other.execute(text(deletion), rows)
                    await other.commit()
                deleted.append(found.rowcount)

        session.commit = commit_then_delete  # type: ignore[method-assign]
        return session

    monkeypatch.setattr(world.native, "_session_factory", open_session)
    return deleted


@pytest.mark.parametrize("case", list(READ_BACKS))
async def test_a_write_returns_what_it_wrote_though_a_deletion_follows_its_commit(
    world, monkeypatch, case
) -> None:
    write, deletion, written = READ_BACKS[case]
    rows = {
        "org": await _org(world),
        "role": await _role(world),
        "user": await _user(world.native),
        "email": f"{_name('u')}@example.com",
    }
    if case.startswith("create"):
        rows["org"], rows["role"] = _name("org"), _name("role")
    deleted = _deleting_after_the_commit(world, monkeypatch, deletion, rows)
    made = await write(world, rows)
    assert deleted == [1]
    assert written(made, rows), made
