"""Concurrent writes of API keys, agents, third-party integrations, SSO partners and users' e-mails
and usernames answer as the same calls made one after another, at each isolation level a database
may run by default, straight to the server and through PgBouncer as an application's role.

Each race is forced: the calls queue behind a row (or lock) the test holds until every one of them
waits, so all have begun their transactions before any goes on, and more of them than a lost
write is run again. The answers and the rows left must be those of one sequential order: never
the driver's serialization, integrity or "no row" error. A write that races the deletion of its
user answers as if one of the two came first."""

from __future__ import annotations

import asyncio
import contextvars
import json
import uuid
from collections import Counter
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import Any

import psycopg2
import pytest
from sqlalchemy import text
from support.deployment import application_role, asyncpg, database_of, libpq, upgrade
from support.native import native_provider, private_database
from support.pgbouncer import pgbouncer
from support.waiting import HANG_SECONDS, until

from korva.core.exceptions import ValidationError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
from korva.core.types.api_key import ApiKey, ApiKeyTier
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import Result
from korva.core.types.sso import (
    PartnerRegistrationResult,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
)
from korva.core.types.third_party import ThirdPartyIntegration
from korva.core.types.user import User
from korva.providers.native import NativeProvider
from korva.providers.native._db_errors import CONFLICT_ATTEMPTS
from korva.providers.native._writes import is_write
from korva.providers.native.mixins._api_key_rows import BOOTSTRAP_LOCK_KEY, key_digest
from korva.providers.native.mixins.agent import NativeAgentMixin

from .conftest import Holder

ORG = "default"
# More callers than a write that loses is run.
PARALLEL = CONFLICT_ATTEMPTS + 3
ROUNDS = 2
LEVELS = ["read committed", "repeatable read", "serializable"]
ROUTES = [(via, level) for via in ("direct", "pgbouncer") for level in LEVELS]
TOKEN = "ghp_0123456789abcdefghijXYZ"


# -- where the provider runs ------------------------------------------------------------------


@dataclass(frozen=True)
class Route:
    provider_url: str  # what the provider connects to
    direct_url: str  # the same database straight on the server, as its owner


def _set_level(url: str, level: str) -> None:
    admin = psycopg2.connect(libpq(url))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(
                f'ALTER DATABASE "{database_of(url)}" SET default_transaction_isolation = %s',
                (level,),
            )
    finally:
        admin.close()


@pytest.fixture(
    scope="module", params=ROUTES, ids=[f"{via}-{level.replace(' ', '-')}" for via, level in ROUTES]
)
def route(request, pg_url) -> Iterator[Route]:
    via, level = request.param
    with private_database(pg_url) as url:
        _set_level(url, level)
        if via == "direct":
            yield Route(url, url)
            return
        upgrade(url)  # by the schema's owner: the application's role creates nothing
        with (
            application_role(pg_url, url) as role,
            pgbouncer(
                pg_url,
                users={role.name: role.password},
                pool_mode="transaction",
                pool_size=PARALLEL + 4,
            ) as bouncer,
        ):
            pooled = bouncer.url(
                role.name, role.password, database_of(url), "?prepared_statement_cache_size=0"
            )
            yield Route(asyncpg(pooled), url)


@dataclass
class World:
    """The gateway over a native provider, as an application reaches its stores."""

    native: NativeProvider
    gateway: IAMGateway
    direct_url: str
    owner: str

    @property
    def keys(self) -> Any:
        return self.gateway.api_key_provider

    @property
    def integrations(self) -> Any:
        return self.gateway.third_party_provider

    @property
    def partners(self) -> Any:
        return self.gateway.partner_registry

    @property
    def users(self) -> Any:
        return self.gateway.user_store

    async def sql(self, statement: str, **params: Any) -> Any:
        async with self.native._session_factory() as session:
            found = await session.execute(text(statement), params)
            rows = [tuple(row) for row in found.all()] if found.returns_rows else None
            await session.commit()
            return rows


@pytest.fixture
async def world(route: Route) -> AsyncIterator[World]:
    async with native_provider(
        NativeProvider, route.provider_url, pool_size=PARALLEL + 2, max_overflow=0
    ) as native:
        # The one provider in every role.
        gateway = IAMGateway(
            auth_provider=native,
            user_store=native,
            session_provider=native,
            organization_provider=native,
            api_key_provider=native,
            third_party_provider=native,
            agent_provider=native,
            partner_registry=native,
        )
        yield World(native, gateway, route.direct_url, await _user(native))


def _name(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


async def _user(native: NativeProvider) -> str:
    return (await native.create_user(UserCreateInput(email=f"{_name('u')}@example.com"), ORG)).id


def _registration(name: str, owner: str) -> AgentRegistration:
    return AgentRegistration(
        name=name, agent_type=AgentType.WORKER, owner_user_id=owner, operator_org_id=ORG
    )


# -- what the calls work on (fresh rows for every run) ------------------------------------------

Rows = dict[str, str]


async def _key(w: World) -> Rows:
    key, _ = await w.keys.create_api_key(_name("key"), ApiKeyTier.ORGANIZATION, ORG)
    return {"key": key.id}


async def _agent(w: World) -> Rows:
    registered = await w.gateway.register_agent(_registration(_name("Agent"), w.owner))
    return {"agent": registered.value.id}


async def _suspended_agent(w: World) -> Rows:
    rows = await _agent(w)
    assert (await w.gateway.suspend_agent(rows["agent"], ORG)).is_ok
    return rows


async def _agent_name(w: World) -> Rows:
    name = _name("Agent")
    slug = NativeAgentMixin._slugify(name)
    return {"name": name, "agent": f"agent:{ORG}:{slug}", "owner": w.owner}


async def _integration(w: World) -> Rows:
    connector = _name("svc")
    stored = await w.integrations.store_integration(w.owner, connector, TOKEN, ORG, "acct")
    return {"integration": stored.id, "connector": connector, "owner": w.owner}


async def _account(w: World) -> Rows:
    return {"connector": _name("svc"), "owner": w.owner}


async def _partner(w: World) -> Rows:
    create = SSOPartnerCreate(partner_name=_name("partner"), org_id=ORG)
    registered = (await w.partners.register_partner(create)).value
    return {"partner": registered.partner.id, "consumer_key": registered.consumer_key}


async def _no_platform_key(w: World) -> Rows:
    await w.sql(
        "UPDATE korva.api_keys SET is_active = false, revoked_at = now() "
        "WHERE tier = 'platform' AND is_active"
    )
    return {}


async def _movers(w: World) -> Rows:
    # An e-mail and a username no one has yet, a user for each caller to rename, and one more.
    rows = {"email": f"{_name('addr')}@example.com", "username": _name("name")}
    for who in ["holder", *(f"user{i}" for i in range(PARALLEL))]:
        rows[who] = await _user(w.native)
    return rows


# -- what the holder keeps while the calls queue ------------------------------------------------

Hold = Callable[[Rows], tuple[str, list[Any]]]


def _row(table: str, key: str) -> Hold:
    return lambda rows: (f"SELECT 1 FROM korva.{table} WHERE id = $1 FOR UPDATE", [rows[key]])


def _same_agent(rows: Rows) -> tuple[str, list[Any]]:
    # The same registration, not yet committed: every call's insert waits for its outcome.
    return (
        "INSERT INTO korva.agents (id, name, agent_type, owner_user_id, operator_org_id, status, "
        "max_delegation_depth, created_at) VALUES ($1, $2, 'worker', $3, $4, 'active', 3, now())",
        [rows["agent"], rows["name"], rows["owner"], ORG],
    )


def _same_account(rows: Rows) -> tuple[str, list[Any]]:
    return (
        "INSERT INTO korva.third_party_integrations (id, organization_id, user_id, connector, "
        "user_identifier, encrypted_auth_string, is_selected, is_active, created_at) "
        "VALUES ($1, $2, $3, $4, 'acct', 'x', true, true, now())",
        [str(uuid.uuid4()), ORG, rows["owner"], rows["connector"]],
    )


def _taken(field: str) -> Hold:
    # Another user renamed to the value, not yet committed: every call's update waits for its
    # outcome at the unique constraint.
    return lambda rows: (
        f"UPDATE korva.users SET {field} = $1 WHERE id = $2",
        [rows[field], rows["holder"]],
    )


def _bootstrap_lock(_: Rows) -> tuple[str, list[Any]]:
    return "SELECT pg_advisory_xact_lock($1)", [BOOTSTRAP_LOCK_KEY]


# -- what the calls leave -------------------------------------------------------------------------

State = Callable[[World, Rows, list[Any]], Awaitable[Any]]


async def _key_state(w: World, rows: Rows, results: list[Any]) -> Any:
    [(active, revoked, digest)] = await w.sql(
        "SELECT is_active, revoked_at IS NOT NULL, key_digest FROM korva.api_keys WHERE id = :k",
        k=rows["key"],
    )
    plains = [result[1] for result in results if isinstance(result, tuple)]
    # Of the values handed out, the one the key has now.
    return active, revoked, sum(key_digest(plain) == digest for plain in plains)


async def _agent_state(w: World, rows: Rows, _: list[Any]) -> Any:
    return await w.sql(
        "SELECT status, revoked_at IS NOT NULL FROM korva.agents WHERE id = :a OR name = :n",
        a=rows.get("agent", ""),
        n=rows.get("name", ""),
    )


async def _integration_state(w: World, rows: Rows, _: list[Any]) -> Any:
    found = await w.sql(
        "SELECT user_identifier, is_selected, metadata_json FROM korva.third_party_integrations "
        "WHERE user_id = :u AND connector = :c ORDER BY user_identifier",
        u=rows["owner"],
        c=rows["connector"],
    )
    return [(account, selected, len(json.loads(meta or "{}"))) for account, selected, meta in found]


async def _partner_state(w: World, rows: Rows, results: list[Any]) -> Any:
    [(active, metadata, previous)] = await w.sql(
        "SELECT is_active, metadata_json, previous_secret_hash IS NOT NULL "
        "FROM korva.sso_partners WHERE id = :p",
        p=rows["partner"],
    )
    secrets = [
        result.value.consumer_secret
        for result in results
        if isinstance(result, Result)
        and result.is_ok
        and isinstance(result.value, PartnerRegistrationResult)
    ]
    # Of the secrets handed out, those that sign now: the current one and the one in grace.
    signing = [await _signs(w, rows["consumer_key"], secret) for secret in secrets]
    return active, len(json.loads(metadata or "{}")), previous, sum(signing)


async def _signs(w: World, consumer_key: str, secret: str) -> bool:
    timestamp = datetime.now(UTC).isoformat()
    signature = w.native._compute_hmac(secret, timestamp, consumer_key, "p")
    checked = await w.partners.validate_partner_signature(consumer_key, signature, "p", timestamp)
    return checked.is_ok


async def _platform_keys(w: World, _: Rows, __: list[Any]) -> Any:
    return await w.sql("SELECT count(*) FROM korva.api_keys WHERE tier = 'platform' AND is_active")


# -- the calls --------------------------------------------------------------------------------

Setup = Callable[[World], Awaitable[Rows]]
Call = Callable[[World, Rows, int], Awaitable[Any]]


@dataclass(frozen=True)
class Case:
    setup: Setup
    call: Call  # called with the caller's number, from 0
    hold: Hold
    state: State


CASES: dict[str, Case] = {
    "revoke a key": Case(
        _key,
        lambda w, r, i: w.keys.revoke_api_key(r["key"], ORG),
        _row("api_keys", "key"),
        _key_state,
    ),
    "rotate a key": Case(
        _key,
        lambda w, r, i: w.keys.rotate_api_key(r["key"], ORG),
        _row("api_keys", "key"),
        _key_state,
    ),
    "issue the bootstrap key": Case(
        _no_platform_key,
        lambda w, r, i: w.keys.create_bootstrap_key(_name("boot")),
        _bootstrap_lock,
        _platform_keys,
    ),
    "register an agent": Case(
        _agent_name,
        lambda w, r, i: w.gateway.register_agent(_registration(r["name"], r["owner"])),
        _same_agent,
        _agent_state,
    ),
    "revoke an agent": Case(
        _agent,
        lambda w, r, i: w.gateway.revoke_agent(r["agent"], ORG),
        _row("agents", "agent"),
        _agent_state,
    ),
    "suspend an agent": Case(
        _agent,
        lambda w, r, i: w.gateway.suspend_agent(r["agent"], ORG),
        _row("agents", "agent"),
        _agent_state,
    ),
    "reactivate an agent": Case(
        _suspended_agent,
        lambda w, r, i: w.gateway.reactivate_agent(r["agent"], ORG),
        _row("agents", "agent"),
        _agent_state,
    ),
    "store an integration": Case(
        _account,
        lambda w, r, i: w.integrations.store_integration(
            r["owner"], r["connector"], TOKEN, ORG, "acct"
        ),
        _same_account,
        _integration_state,
    ),
    "update an integration": Case(
        _integration,
        # Each caller adds a metadata entry of its own: none is lost.
        lambda w, r, i: w.integrations.update_integration(
            r["integration"], ORG, metadata={f"k{i}": i}
        ),
        _row("third_party_integrations", "integration"),
        _integration_state,
    ),
    "delete an integration": Case(
        _integration,
        lambda w, r, i: w.integrations.delete_integration(r["integration"], ORG),
        _row("third_party_integrations", "integration"),
        _integration_state,
    ),
    "delete an integration by its account": Case(
        _integration,
        lambda w, r, i: w.integrations.delete_integration_by_user_identifier(
            r["owner"], r["connector"], "acct", ORG
        ),
        _row("third_party_integrations", "integration"),
        _integration_state,
    ),
    "deactivate a partner": Case(
        _partner,
        lambda w, r, i: w.partners.deactivate_partner(r["partner"]),
        _row("sso_partners", "partner"),
        _partner_state,
    ),
    "rotate a partner's secret": Case(
        _partner,
        lambda w, r, i: w.partners.rotate_consumer_secret(r["partner"], 600),
        _row("sso_partners", "partner"),
        _partner_state,
    ),
    "update a partner": Case(
        _partner,
        lambda w, r, i: w.partners.update_partner(
            r["partner"], SSOPartnerUpdate(metadata={"k": i})
        ),
        _row("sso_partners", "partner"),
        _partner_state,
    ),
}


def _anonymous(message: str, rows: Rows) -> str:
    for name, value in sorted(rows.items(), key=lambda item: -len(item[1])):
        message = message.replace(value, f"<{name}>")
    return message


def _answer(result: Any, rows: Rows) -> Any:
    """What a caller learns from one call, without the run's own identifiers and secrets."""
    if isinstance(result, BaseException):
        return type(result).__name__, _anonymous(str(result), rows)
    if isinstance(result, Result):
        if result.is_err:
            return "err", result.error.code.value, _anonymous(result.error.message, rows)
        return "ok", _answer(result.value, rows)
    if isinstance(result, tuple) and result and isinstance(result[0], ApiKey):
        return "new value", _answer(result[0], rows)
    if isinstance(result, ApiKey):
        return "key", result.is_active, result.revoked_at is not None
    if isinstance(result, AgentIdentity):
        return "agent", result.status.value
    if isinstance(result, ThirdPartyIntegration):
        return "integration", result.is_selected, result.is_active, len(result.metadata)
    if isinstance(result, PartnerRegistrationResult):
        return "new secret", _answer(result.partner, rows)
    if isinstance(result, SSOPartner):
        return "partner", result.is_active, len(result.metadata)
    if isinstance(result, User):
        # Which of the run's values the user holds, by their names.
        held = (result.email, result.username)
        return "user", tuple(f"<{name}>" for name, value in rows.items() if value in held)
    return result


async def _queued(
    world: World,
    hold: tuple[str, list[Any]],
    calls: list[Awaitable[Any]],
    *,
    commit: bool = False,
) -> list[Any]:
    """Run `calls` at once behind what the holder keeps (rolled back, or with `commit` committed)
    once every call waits or has answered; their results, errors included."""
    async with Holder(world.direct_url) as holder:
        try:
            await holder.conn.execute(hold[0], *hold[1])
        except BaseException:
            for call in calls:
                call.close()  # type: ignore[attr-defined]
            raise
        # Started once the holder has its lock: each call queues behind it.
        tasks = [asyncio.ensure_future(call) for call in calls]

        async def all_queued() -> bool:
            return await holder.waiting() + sum(t.done() for t in tasks) >= len(tasks)

        try:
            await until(all_queued, "every call waiting or answered")
        finally:
            await (holder.transaction.commit() if commit else holder.transaction.rollback())
        async with asyncio.timeout(HANG_SECONDS):
            return await asyncio.gather(*tasks, return_exceptions=True)


async def _sequential(calls: list[Callable[[], Awaitable[Any]]]) -> list:
    results = []
    for call in calls:
        try:
            results.append(await call())
        except Exception as exc:
            results.append(exc)
    return results


@pytest.mark.parametrize("case", list(CASES))
async def test_concurrent_calls_answer_as_sequential_ones(world, case) -> None:
    calls = CASES[case]
    rows = await calls.setup(world)
    results = await _sequential([lambda i=i: calls.call(world, rows, i) for i in range(PARALLEL)])
    expected = Counter(_answer(r, rows) for r in results), await calls.state(world, rows, results)
    for _ in range(ROUNDS):
        rows = await calls.setup(world)
        results = await _queued(
            world, calls.hold(rows), [calls.call(world, rows, i) for i in range(PARALLEL)]
        )
        answers = Counter(_answer(r, rows) for r in results)
        assert (answers, await calls.state(world, rows, results)) == expected, results


# Two different changes of one row at once: the answers and the row are those of one order.

PAIRS: dict[str, tuple[Setup, str, str]] = {
    "rotate and revoke a key": (_key, "rotate a key", "revoke a key"),
    "suspend and revoke an agent": (_agent, "suspend an agent", "revoke an agent"),
    "reactivate and revoke an agent": (_suspended_agent, "reactivate an agent", "revoke an agent"),
    "update and delete an integration": (
        _integration,
        "update an integration",
        "delete an integration",
    ),
    "update and deactivate a partner": (_partner, "update a partner", "deactivate a partner"),
}


@pytest.mark.parametrize("pair", list(PAIRS))
async def test_two_changes_answer_as_one_order_of_them(world, pair) -> None:
    setup, first, second = PAIRS[pair]
    cases = CASES[first], CASES[second]
    orders = []
    for order in ((0, 1), (1, 0)):
        rows = await setup(world)
        results = await _sequential(
            [lambda n=n, rows=rows: cases[n].call(world, rows, 0) for n in order]
        )
        by_call = [results[order.index(n)] for n in (0, 1)]
        answers = tuple(_answer(r, rows) for r in by_call)
        orders.append((answers, await cases[0].state(world, rows, by_call)))
    for _ in range(ROUNDS):
        rows = await setup(world)
        results = await _queued(
            world, cases[0].hold(rows), [case.call(world, rows, 0) for case in cases]
        )
        answers = tuple(_answer(r, rows) for r in results)
        assert (answers, await cases[0].state(world, rows, results)) in orders, results


# Each caller renames a user of its own to one value at once: one wins, and the others are refused
# as the creation of a user with that value is, never with the driver's integrity error.
RENAMES = {
    "email": "User with email <email> already exists",
    "username": "User with username <username> already exists",
}


@pytest.mark.parametrize("field", list(RENAMES))
async def test_users_renamed_to_one_value_at_once(world, field) -> None:
    for _ in range(ROUNDS):
        rows = await _movers(world)
        results = await _queued(
            world,
            _taken(field)(rows),
            [
                world.gateway.update_user(
                    rows[f"user{i}"], UserUpdateInput(**{field: rows[field]}), ORG
                )
                for i in range(PARALLEL)
            ],
        )
        answers = Counter(_answer(r, rows) for r in results)
        assert answers == Counter(
            {
                ("ok", ("user", (f"<{field}>",))): 1,
                ("err", "user_already_exists", RENAMES[field]): PARALLEL - 1,
            }
        ), results
        holders = f"SELECT count(*) FROM korva.users WHERE {field} = :v"
        assert await world.sql(holders, v=rows[field]) == [(1,)]


# -- a write racing the deletion of its user ------------------------------------------------------


async def _personal_key(w: World, user: str) -> Rows:
    key, _ = await w.keys.create_api_key(_name("key"), ApiKeyTier.PERSONAL, ORG, user_id=user)
    return {"key": key.id}


async def _nothing(w: World, user: str) -> Rows:
    return {}


async def _agent_to_register(w: World, user: str) -> Rows:
    return {"name": _name("Agent")}


OwnerSetup = Callable[[World, str], Awaitable[Rows]]
OwnedCall = Callable[[World, str, Rows], Awaitable[Any]]

OWNED: dict[str, tuple[OwnerSetup, OwnedCall]] = {
    "issue a personal key": (
        _nothing,
        lambda w, u, r: w.keys.create_api_key("mine", ApiKeyTier.PERSONAL, ORG, user_id=u),
    ),
    "rotate a personal key": (_personal_key, lambda w, u, r: w.keys.rotate_api_key(r["key"], ORG)),
    "store an integration": (
        _nothing,
        lambda w, u, r: w.integrations.store_integration(u, "svc", TOKEN, ORG, "acct"),
    ),
    "register an agent": (
        _agent_to_register,
        lambda w, u, r: w.gateway.register_agent(_registration(r["name"], u)),
    ),
}


async def _left_of(w: World, user: str) -> list[Any]:
    """What the user's keys, integrations and agents left behind (a deleted user leaves none)."""
    return await w.sql(
        "SELECT (SELECT count(*) FROM korva.api_keys WHERE user_id = :u), "
        "(SELECT count(*) FROM korva.third_party_integrations WHERE user_id = :u), "
        "(SELECT count(*) FROM korva.agents WHERE owner_user_id = :u)",
        u=user,
    )


async def _after_deletion(w: World, setup: OwnerSetup, call: OwnedCall) -> Any:
    """The answer of the call made just after its user was deleted."""
    user = await _user(w.native)
    rows = await setup(w, user)
    assert await w.users.delete_user(user, ORG) is True
    try:
        return _answer(await call(w, user, rows), {**rows, "user": user})
    except Exception as exc:
        return _answer(exc, {**rows, "user": user})


@pytest.mark.parametrize("case", list(OWNED))
async def test_a_write_waiting_for_the_deletion_of_its_user(world, case) -> None:
    # The deletion is under way (not committed) when the write starts: the write waits for it
    # and then answers as after the deletion, leaving nothing of the user's.
    setup, call = OWNED[case]
    expected = await _after_deletion(world, setup, call)
    user = await _user(world.native)
    rows = await setup(world, user)
    deletion = ("DELETE FROM korva.users WHERE id = $1", [user])
    [result] = await _queued(world, deletion, [call(world, user, rows)], commit=True)
    assert _answer(result, {**rows, "user": user}) == expected
    assert await _left_of(world, user) == [(0, 0, 0)]


@pytest.mark.parametrize("case", list(OWNED))
async def test_a_write_and_the_deletion_of_its_user_at_once(world, case) -> None:
    # Either comes first: the write answers as before the deletion (which then takes what it
    # wrote) or as after it.
    setup, call = OWNED[case]
    user = await _user(world.native)
    rows = await setup(world, user)
    answers = {await _after_deletion(world, setup, call)}
    try:
        answers.add(_answer(await call(world, user, rows), {**rows, "user": user}))
    finally:
        assert await world.users.delete_user(user, ORG) is True
    for _ in range(ROUNDS):
        user = await _user(world.native)
        rows = await setup(world, user)
        async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
            result, deleted = await asyncio.gather(
                call(world, user, rows), world.users.delete_user(user, ORG), return_exceptions=True
            )
        assert deleted is True
        assert _answer(result, {**rows, "user": user}) in answers, result
        assert await _left_of(world, user) == [(0, 0, 0)]


_AFTER_COMMIT: contextvars.ContextVar[Callable[[], Awaitable[Any]] | None] = contextvars.ContextVar(
    "after_commit", default=None
)


def _awaiting_after_commit(world: World, monkeypatch: Any) -> None:
    """A session opened where `_AFTER_COMMIT` is set awaits it right after its commit."""
    factory = world.native._session_factory

    def open_session(**kwargs: Any) -> Any:
        session = factory(**kwargs)
        then = _AFTER_COMMIT.get()
        if then is not None:
            commit = session.commit

            async def commit_then() -> None:
                await commit()
                await then()

            session.commit = commit_then  # type: ignore[method-assign]
        return session

    monkeypatch.setattr(world.native, "_session_factory", open_session)


async def test_a_rotation_the_deletion_of_its_user_waited_for(world, monkeypatch) -> None:
    # The deletion waits for the rotation's lock on the key and is through before the rotation
    # goes on from its commit: the rotation answers with the key it wrote, not with a key that
    # is gone by then.
    user = await _user(world.native)
    key, _ = await world.keys.create_api_key("mine", ApiKeyTier.PERSONAL, ORG, user_id=user)
    deletion: asyncio.Future[Any] | None = None
    async with Holder(world.direct_url) as monitor:

        async def delete_meanwhile(_: str) -> None:
            nonlocal deletion
            # A request of its own, not part of the rotation.
            deletion = asyncio.get_running_loop().create_task(
                world.users.delete_user(user, ORG), context=contextvars.Context()
            )

            async def waits_or_done() -> bool:
                return deletion.done() or await monitor.waiting() > 0

            await until(waits_or_done, "the deletion waiting for the rotation's lock")

        async def deletion_through() -> None:
            assert deletion is not None
            async with asyncio.timeout(HANG_SECONDS):
                await asyncio.shield(deletion)

        _awaiting_after_commit(world, monkeypatch)
        _AFTER_COMMIT.set(deletion_through)
        rotated, plain = await world.keys.rotate_api_key(
            key.id, ORG, before_commit=delete_meanwhile
        )
    assert deletion is not None and deletion.result() is True
    assert (rotated.id, rotated.user_id, rotated.is_active) == (key.id, user, True)
    assert rotated.key_preview == plain[:8]
    assert await world.keys.get_api_key(key.id) is None
    assert await _left_of(world, user) == [(0, 0, 0)]


async def test_a_signature_check_after_a_rotation_it_did_not_see(world, monkeypatch) -> None:
    # A rotation commits after the check read the partner and before it clears the partner's
    # expired grace period: the check goes on with what it read, and the rotation's fresh grace
    # period stays.
    rows = await _partner(world)
    await world.sql(
        "UPDATE korva.sso_partners SET previous_secret_hash = 'old', "
        "previous_secret_expires_at = now() AT TIME ZONE 'UTC' - interval '1 hour' "
        "WHERE id = :p",
        p=rows["partner"],
    )
    cleanup = world.native._cleanup_expired_partner_grace_period
    rotated: list[Any] = []

    async def rotate_then_clean(session: Any, model: Any) -> None:
        if not rotated:
            rotation = world.partners.rotate_consumer_secret(rows["partner"], 600)
            task = asyncio.get_running_loop().create_task(rotation, context=contextvars.Context())
            rotated.append(await task)
        await cleanup(session, model)

    monkeypatch.setattr(world.native, "_cleanup_expired_partner_grace_period", rotate_then_clean)
    stale = await _signs(world, rows["consumer_key"], "not the secret")
    assert stale is False and rotated[0].is_ok
    monkeypatch.undo()
    [(previous,)] = await world.sql(
        "SELECT previous_secret_hash FROM korva.sso_partners WHERE id = :p", p=rows["partner"]
    )
    assert previous is not None and previous != "old"
    assert await _signs(world, rows["consumer_key"], rotated[0].value.consumer_secret)


# -- the rule ---------------------------------------------------------------------------------

WRITES = [
    "create_api_key",
    "create_bootstrap_key",
    "rotate_api_key",
    "revoke_api_key",
    "register_agent",
    "revoke_agent",
    "suspend_agent",
    "reactivate_agent",
    "store_integration",
    "set_selected_integration",
    "update_integration",
    "delete_integration",
    "delete_integration_by_user_identifier",
    "register_partner",
    "update_partner",
    "rotate_consumer_secret",
    "deactivate_partner",
    "reactivate_partner",
    "validate_partner_signature",
]


@pytest.mark.parametrize("operation", WRITES)
def test_each_write_follows_the_one_rule(operation) -> None:
    assert is_write(getattr(NativeProvider, operation))


async def test_a_key_issued_while_its_user_is_deleted(world, monkeypatch) -> None:
    # The deletion commits after the issuance checked the user and before it writes the key.
    user = await _user(world.native)
    checked = world.native._check_issuance_tenant

    async def check_then_delete(*args: Any) -> None:
        await checked(*args)
        assert await world.users.delete_user(user, ORG) is True

    monkeypatch.setattr(world.native, "_check_issuance_tenant", check_then_delete)
    with pytest.raises(ValidationError) as refused:
        await world.keys.create_api_key("mine", ApiKeyTier.PERSONAL, ORG, user_id=user)
    assert str(refused.value) == f"User {user} does not belong to organization {ORG}"
    assert await _left_of(world, user) == [(0, 0, 0)]


# -- a key write racing the removal of its user from the organization, or its parent's end -------


async def _member(w: World) -> Rows:
    """A user of the default organization who is also a member of an organization of its own."""
    org = (await w.gateway.organization_provider.create_organization({"name": _name("Org")})).id
    user = await _user(w.native)
    assert await w.gateway.organization_provider.add_user_to_organization(user, org) is True
    return {"org": org, "user": user}


def _removal(w: World, rows: Rows) -> asyncio.Task[Any]:
    # A request of its own, not part of the write under way.
    removal = w.gateway.organization_provider.remove_user_from_organization(
        rows["user"], rows["org"]
    )
    return asyncio.get_running_loop().create_task(removal, context=contextvars.Context())


async def _waiting_or_done(monitor: Holder, task: asyncio.Task[Any]) -> None:
    async def waits_or_done() -> bool:
        return task.done() or await monitor.waiting() > 0

    await until(waits_or_done, "the removal waiting for a lock")


async def test_a_key_issued_while_its_user_is_removed(world, monkeypatch) -> None:
    # The removal comes while the key is being written: it waits for the key and revokes it
    # with the member's others.
    rows = await _member(world)
    removal: asyncio.Task[Any] | None = None
    insert = world.native._insert_key
    async with Holder(world.direct_url) as monitor:

        async def insert_while_removed(session: Any, model: Any) -> Any:
            nonlocal removal
            removal = _removal(world, rows)
            await _waiting_or_done(monitor, removal)
            return await insert(session, model)

        monkeypatch.setattr(world.native, "_insert_key", insert_while_removed)
        key, plain = await world.keys.create_api_key(
            "mine", ApiKeyTier.PERSONAL, rows["org"], user_id=rows["user"]
        )
    assert removal is not None
    async with asyncio.timeout(HANG_SECONDS):
        assert await removal is True
    assert await world.keys.validate_api_key(plain) is None
    assert (await world.keys.get_api_key(key.id)).is_active is False


async def test_a_key_rotated_while_its_user_is_removed(world) -> None:
    # The removal waits for the rotation's lock on the key, then revokes the key it wrote.
    rows = await _member(world)
    key, _ = await world.keys.create_api_key(
        "mine", ApiKeyTier.PERSONAL, rows["org"], user_id=rows["user"]
    )
    removal: asyncio.Task[Any] | None = None
    async with Holder(world.direct_url) as monitor:

        async def remove_meanwhile(_: str) -> None:
            nonlocal removal
            removal = _removal(world, rows)
            await _waiting_or_done(monitor, removal)

        rotated, plain = await world.keys.rotate_api_key(
            key.id, rows["org"], before_commit=remove_meanwhile
        )
    assert removal is not None
    async with asyncio.timeout(HANG_SECONDS):
        assert await removal is True
    assert rotated.is_active is True and rotated.key_preview == plain[:8]
    assert await world.keys.validate_api_key(plain) is None
    with pytest.raises(ValueError, match="^Cannot rotate revoked API key"):
        await world.keys.rotate_api_key(key.id)


async def _spendable_parent(w: World) -> Rows:
    rows = await _member(w)
    parent, _ = await w.keys.create_api_key(_name("key"), ApiKeyTier.ORGANIZATION, rows["org"])
    return {**rows, "parent": parent.id}


# What ends under way (written, not committed) while a key is issued, and the issuance's answer
# once it has committed.
ENDED_MEANWHILE: dict[str, tuple[Hold, OwnedCall, str]] = {
    "the user's membership": (
        lambda r: (
            "DELETE FROM korva.user_organizations WHERE user_id = $1 AND organization_id = $2",
            [r["user"], r["org"]],
        ),
        lambda w, u, r: w.keys.create_api_key("mine", ApiKeyTier.PERSONAL, r["org"], user_id=u),
        "User <user> does not belong to organization <org>",
    ),
    "the parent key": (
        lambda r: (
            "UPDATE korva.api_keys SET is_active = false, "
            "revoked_at = now() AT TIME ZONE 'UTC' WHERE id = $1",
            [r["parent"]],
        ),
        lambda w, u, r: w.keys.create_api_key(
            "child", ApiKeyTier.ORGANIZATION, r["org"], parent_key_id=r["parent"]
        ),
        "Parent key revoked: <parent>",
    ),
}


@pytest.mark.parametrize("ended", list(ENDED_MEANWHILE))
async def test_a_key_issued_while_what_it_needs_ends(world, ended) -> None:
    # The issuance waits for the outcome and is refused as after it: no key outlives it.
    hold, call, message = ENDED_MEANWHILE[ended]
    rows = await _spendable_parent(world)
    [result] = await _queued(world, hold(rows), [call(world, rows["user"], rows)], commit=True)
    assert _answer(result, rows) == ("ValidationError", message)
    assert await world.sql(
        "SELECT count(*) FROM korva.api_keys WHERE organization_id = :o AND is_active "
        "AND (user_id = :u OR parent_key_id = :p)",
        o=rows["org"],
        u=rows["user"],
        p=rows["parent"],
    ) == [(0,)]
