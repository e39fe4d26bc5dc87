"""The native store as its tables grow: each operation that finds rows by a user or an
organization, timed on a small and on a large database of the same shape, and the ratio.

Each database is a throwaway one brought to the newest schema by the provider itself, then
filled in bulk by SQL (generate_series): for S sessions, S/4 users in S/400 organizations (at
least 10), one external identity, one role and one further membership per user, an owner for
every organization, and one organization ("big") that a tenth of the users have as their
primary organization and another tenth join through a membership row. Each timed call gets a
target of its own, made with the fill: a user with 3 sessions, a password, an identity, a role
and a membership; an organization with two memberships and no user for the deletion. A row is
the median of the calls.

The slow password hash costs the same at every size, so the provider hashes with tiny
Argon2id costs here (1 MiB, one pass: under a millisecond); what is left is the database's work.

With the look-up indexes every ratio stays near 1; `--without-indexes` drops them after the
fill, to show what each operation costs without them.

Needs a PostgreSQL server: KORVA_TEST_DATABASE_URL, else 127.0.0.1:5432; without one it is
skipped. Usage:
    python bench/bench_tables.py [--quick] [--small S] [--large S] [--calls N] [--without-indexes]
The large size is also read from KORVA_BENCH_TABLES_LARGE (sessions).
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
from collections.abc import Awaitable, Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_api_keys import _database  # noqa: E402 - a throwaway database, dropped at exit

SMALL = 4_000
LARGE = 1_000_000
QUICK_LARGE = 200_000
CALLS = 15
GOAL = 3.0  # at most a few times the small database's cost

OLD_PASSWORD = "Bench-Old-Pass-1"
NEW_PASSWORD = "Bench-New-Pass-2"
HOME = "o1"  # the targets' primary organization

# Each operation: the kind of target it takes ("user", "org" or none), the call, and what a
# call on a right target answers (a wrong target would be cheap and prove nothing).
Call = Callable[[Any, str], Awaitable[Any]]
OPERATIONS: list[tuple[str, str | None, Call, Callable[[Any], bool]]] = [
    (
        "revoke_all_sessions",
        "user",
        lambda p, t: p.revoke_all_sessions(t, HOME),
        lambda revoked: revoked == 3,
    ),
    (
        "get_active_sessions",
        "user",
        lambda p, t: p.get_active_sessions(t, HOME),
        lambda found: len(found) == 3,
    ),
    (
        "change_password",
        "user",
        lambda p, t: p.change_password(t, NEW_PASSWORD, current_password=OLD_PASSWORD),
        lambda answer: answer is None,
    ),
    (
        "admin_reset_password",
        "user",
        lambda p, t: p.admin_reset_password(t, NEW_PASSWORD),
        lambda answer: answer is None,
    ),
    (
        "set_user_password",
        "user",
        lambda p, t: p.set_user_password(t, NEW_PASSWORD, HOME),
        lambda answer: answer is True,
    ),
    ("delete_user", "user", lambda p, t: p.delete_user(t, HOME), lambda answer: answer is True),
    (
        "get_organization_members (limit=10)",
        None,
        lambda p, _: p.get_organization_members("big", 0, 10),
        lambda members: len(members) == 10,
    ),
    (
        "delete_organization (no users)",
        "org",
        lambda p, t: p.delete_organization(t),
        lambda answer: answer is True,
    ),
]


def _fill_statements(sessions: int, calls: int, password_hash: str) -> list[tuple[str, dict]]:
    users = max(sessions // 4, 100)
    orgs = max(users // 100, 10)
    targets = calls + 1  # one for the warm-up call
    user_ops = [i for i, (_, kind, *_) in enumerate(OPERATIONS) if kind == "user"]
    target = "'t' || op || '-' || i"
    per_target = f"FROM unnest(:ops) op CROSS JOIN generate_series(1, {targets}) i"
    return [
        (
            "INSERT INTO organizations (id, name, slug) "
            "SELECT 'o' || g, 'o' || g, 'o' || g FROM generate_series(1, :orgs) g "
            "UNION ALL SELECT 'big', 'big', 'big'",
            {"orgs": orgs},
        ),
        (
            "INSERT INTO users (id, username, organization_id, is_active, is_verified) "
            "SELECT 'u' || g, 'u' || g, "
            "CASE WHEN mod(g, 10) = 0 THEN 'big' ELSE 'o' || (mod(g, :orgs) + 1) END, true, false "
            "FROM generate_series(1, :users) g",
            {"users": users, "orgs": orgs},
        ),
        ("UPDATE organizations SET owner_id = 'u' || substr(id, 2) WHERE id ~ '^o[0-9]+$'", {}),
        (
            "INSERT INTO user_organizations (user_id, organization_id, role) "
            "SELECT 'u' || g, 'big', 'member' FROM generate_series(1, :users) g WHERE mod(g, 10) = 1 "
            "UNION ALL SELECT 'u' || g, 'o' || (mod(g + 7, :orgs) + 1), 'member' "
            "FROM generate_series(1, :users) g",
            {"users": users, "orgs": orgs},
        ),
        (
            "INSERT INTO sessions (id, user_id, expires_at, is_revoked) "
            "SELECT 's' || g, 'u' || (mod(g, :users) + 1), TIMESTAMP '2100-01-01', mod(g, 5) = 0 "
            "FROM generate_series(1, :sessions) g",
            {"users": users, "sessions": sessions},
        ),
        (
            "INSERT INTO external_identities (id, user_id, provider_type, provider_id, "
            "external_id) SELECT 'e' || g, 'u' || g, 'oidc', 'idp', 'x' || g "
            "FROM generate_series(1, :users) g",
            {"users": users},
        ),
        (
            "INSERT INTO roles (id, name) SELECT 'r' || g, 'bench-role-' || g "
            "FROM generate_series(1, 50) g",
            {},
        ),
        (
            "INSERT INTO user_roles (user_id, role_id) SELECT 'u' || g, 'r' || (mod(g, 50) + 1) "
            "FROM generate_series(1, :users) g",
            {"users": users},
        ),
        # The targets: users of HOME with 3 open sessions, a password, an identity, a role and
        # a further membership; organizations with two members and no user.
        (
            f"INSERT INTO users (id, username, organization_id, is_active, is_verified) "
            f"SELECT {target}, {target}, '{HOME}', true, false {per_target}",
            {"ops": user_ops},
        ),
        (
            f"INSERT INTO sessions (id, user_id, expires_at, is_revoked) "
            f"SELECT {target} || '-' || k, {target}, TIMESTAMP '2100-01-01', false "
            f"{per_target} CROSS JOIN generate_series(1, 3) k",
            {"ops": user_ops},
        ),
        (
            f"INSERT INTO local_credentials (user_id, hashed_secret, algo) "
            f"SELECT {target}, :hash, 'argon2id' {per_target}",
            {"ops": user_ops, "hash": password_hash},
        ),
        (
            f"INSERT INTO external_identities (id, user_id, provider_type, provider_id, "
            f"external_id) SELECT {target}, {target}, 'oidc', 'idp', {target} {per_target}",
            {"ops": user_ops},
        ),
        (
            f"INSERT INTO user_roles (user_id, role_id) SELECT {target}, 'r1' {per_target}",
            {"ops": user_ops},
        ),
        (
            f"INSERT INTO user_organizations (user_id, organization_id) "
            f"SELECT {target}, 'o2' {per_target}",
            {"ops": user_ops},
        ),
        (
            f"INSERT INTO organizations (id, name, slug) "
            f"SELECT 'spare-' || i, 'spare-' || i, 'spare-' || i "
            f"FROM generate_series(1, {targets}) i",
            {},
        ),
        (
            f"INSERT INTO user_organizations (user_id, organization_id) "
            f"SELECT 'u' || k, 'spare-' || i FROM generate_series(1, {targets}) i "
            f"CROSS JOIN generate_series(1, 2) k",
            {},
        ),
    ]


def _prepare(url: str, sessions: int, calls: int, without_indexes: bool) -> dict[str, Any]:
    """Fill the migrated database; the row counts that the figures are read against."""
    from sqlalchemy import create_engine, text

    from korva.providers.native.migrations.versions.v016_lookup_indexes import LOOKUP_INDEXES
    from korva.providers.native.utils import get_password_hash

    engine = create_engine(
        url.replace("postgresql://", "postgresql+psycopg2://", 1),
        connect_args={"options": "-c search_path=korva"},
        isolation_level="AUTOCOMMIT",
    )
    try:
        with engine.connect() as conn:
            for statement, params in _fill_statements(
                sessions, calls, get_password_hash(OLD_PASSWORD)
            ):
                conn.execute(text(statement), params)
            if without_indexes:
                for name, _, _ in LOOKUP_INDEXES:
                    conn.execute(text(f"DROP INDEX IF EXISTS {name}"))
            conn.execute(text("VACUUM ANALYZE"))
            counts = {
                table: conn.execute(text(f"SELECT count(*) FROM {table}")).scalar_one()
                for table in ("users", "sessions", "user_organizations", "external_identities")
            }
            counts["members of big"] = (
                conn.execute(
                    text(
                        "SELECT count(*) FROM users WHERE organization_id = 'big'"
                        " UNION ALL SELECT count(*) FROM user_organizations"
                        " WHERE organization_id = 'big'"
                    )
                )
                .scalars()
                .all()
            )
            return counts
    finally:
        engine.dispose()


async def _time_operations(url: str, calls: int) -> dict[str, float]:
    """The median seconds of each operation, over `calls` calls each on targets of its own."""
    from korva.providers.native import NativeProvider
    from korva.providers.native.config import NativeConfig

    provider = NativeProvider(
        NativeConfig(database_url=url.replace("postgresql://", "postgresql+asyncpg://", 1))
    )
    await provider.initialize()
    try:
        medians = {}
        for index, (name, kind, call, answered) in enumerate(OPERATIONS):
            samples = []
            for i in range(calls + 1):
                target = {"user": f"t{index}-{i + 1}", "org": f"spare-{i + 1}"}.get(kind or "", "")
                start = time.perf_counter()
                answer = await call(provider, target)
                elapsed = time.perf_counter() - start
                if not answered(answer):
                    raise RuntimeError(f"{name} on {target!r} answered {answer!r}")
                if i:  # the first call warms the pool and the statement caches
                    samples.append(elapsed)
            medians[name] = statistics.median(samples)
        return medians
    finally:
        await provider.close()


def _measure(sessions: int, calls: int, without_indexes: bool) -> dict[str, Any] | None:
    url = _database()
    if url is None:
        return None
    # A fresh database: the provider migrates it, the fill follows.
    asyncio.run(_migrate(url))
    started = time.perf_counter()
    counts = _prepare(url, sessions, calls, without_indexes)
    filled = time.perf_counter() - started
    medians = asyncio.run(_time_operations(url, calls))
    return {"sessions": sessions, "rows": counts, "fill_s": filled, "median_s": medians}


async def _migrate(url: str) -> None:
    from korva.providers.native import NativeProvider
    from korva.providers.native.config import NativeConfig

    provider = NativeProvider(
        NativeConfig(database_url=url.replace("postgresql://", "postgresql+asyncpg://", 1))
    )
    try:
        await provider.initialize()
    finally:
        await provider.close()


@contextmanager
def _cheap_password_hashing() -> Iterator[None]:
    # The slow hash is the same work at every size; the cheapest costs leave the database's.
    from korva.providers.native import utils
    from korva.providers.native.crypto.password_context import PasswordContext

    saved = utils.pwd_context
    utils.pwd_context = PasswordContext(time_cost=1, memory_cost=1024, parallelism=1)
    try:
        yield
    finally:
        utils.pwd_context = saved


def _fmt(seconds: float) -> str:
    return f"{seconds * 1e3:9.2f} ms"


def run(
    quick: bool = False,
    small: int = SMALL,
    large: int | None = None,
    calls: int | None = None,
    without_indexes: bool = False,
) -> dict[str, Any]:
    """Measure and print; the figures, or {} without a PostgreSQL server."""
    os.environ.setdefault("ENV", "development")
    if large is None:
        large = int(os.environ.get("KORVA_BENCH_TABLES_LARGE") or (QUICK_LARGE if quick else LARGE))
    calls = calls or (7 if quick else CALLS)
    figures = {}
    with _cheap_password_hashing():
        for label, sessions in (("small", small), ("large", large)):
            measured = _measure(sessions, calls, without_indexes)
            if measured is None:
                print("bench_tables: no PostgreSQL server answers; skipped")
                return {}
            figures[label] = measured
    print()
    print(
        f"Native store as its tables grow{' (look-up indexes dropped)' if without_indexes else ''}"
        f": median of {calls} calls, each on a target of its own"
    )
    for label in ("small", "large"):
        rows = figures[label]["rows"]
        primary, joined = rows["members of big"]
        print(
            f"  {label}: {rows['sessions']:,} sessions, {rows['users']:,} users, "
            f"{rows['user_organizations']:,} memberships, {rows['external_identities']:,} "
            f"identities; big: {primary:,} primary members, {joined:,} joined "
            f"(filled in {figures[label]['fill_s']:.1f} s)"
        )
    title = f"  {'operation':<40} {'small':>12} {'large':>12}  {'large/small':>11}"
    print(title)
    print("  " + "-" * (len(title) - 2))
    ratios = {}
    for name, *_ in OPERATIONS:
        a, b = figures["small"]["median_s"][name], figures["large"]["median_s"][name]
        ratios[name] = b / a
        print(f"  {name:<40} {_fmt(a)} {_fmt(b)}  {b / a:10.2f}x")
    print(f"  (goal: each at most {GOAL:g}x its small-database figure)")
    return {**figures, "ratio": ratios, "without_indexes": without_indexes, "goal": GOAL}


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help=f"large = {QUICK_LARGE:,} sessions")
    parser.add_argument("--small", type=int, default=SMALL, help="sessions of the small database")
    parser.add_argument("--large", type=int, default=None, help="sessions of the large database")
    parser.add_argument("--calls", type=int, default=None, help="timed calls per operation")
    parser.add_argument("--without-indexes", action="store_true", help="drop the look-up indexes")
    args = parser.parse_args()
    run(args.quick, args.small, args.large, args.calls, args.without_indexes)
