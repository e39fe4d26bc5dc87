"""The demo service where operators put it: behind PgBouncer in transaction mode, and as a role
with an application's rights on a schema its owner migrated, each set up as the README says."""

from __future__ import annotations

import asyncio
import uuid

import httpx
import psycopg2
import pytest
from support.deployment import asyncpg, database_of, run_demo, server_user
from support.native import native_config
from support.pgbouncer import pgbouncer
from support.waiting import HANG_SECONDS, until

from korva.providers.native import NativeProvider
from korva.providers.native.migrations.runner import KORVA_MIGRATION_LOCK_ID

PASSWORD = "Correct-Horse-Battery-9"


def test_the_demo_behind_pgbouncer_in_transaction_mode(pg_url, migrated):
    user, password = server_user(pg_url)
    # One server connection for every client: what one prepares, all others meet.
    with pgbouncer(pg_url, users={user: password}, pool_mode="transaction", pool_size=1) as bouncer:
        url = bouncer.url(user, password, database_of(migrated), "?prepared_statement_cache_size=0")
        run_demo(asyncpg(url))


async def test_a_start_on_an_up_to_date_schema_takes_no_migration_lock(pg_url, migrated, app_role):
    """Behind a transaction pooler with several server connections a session lock cannot be
    held (its lock and unlock may reach different ones): the start reads the schema version and
    takes no lock. The lock is held here meanwhile, so any attempt at it shows as a waiter."""
    user, password = server_user(pg_url)
    users = {user: password, app_role.name: app_role.password}
    holder = psycopg2.connect(migrated)
    holder.autocommit = True
    waiters = (
        "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
        "WHERE d.datname = current_database() AND l.locktype = 'advisory' "
        "AND l.objid = %s AND NOT l.granted"
    )
    try:
        with holder.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock(%s)", (KORVA_MIGRATION_LOCK_ID,))
            with pgbouncer(pg_url, users=users, pool_mode="transaction", pool_size=3) as bouncer:
                url = bouncer.url(
                    app_role.name,
                    app_role.password,
                    database_of(migrated),
                    "?prepared_statement_cache_size=0",
                )
                provider = NativeProvider(native_config(asyncpg(url)))
                start = asyncio.create_task(provider.initialize())
                waited = False

                def ended_or_waited() -> bool:
                    nonlocal waited
                    cur.execute(waiters, (KORVA_MIGRATION_LOCK_ID,))
                    waited = cur.fetchone()[0] > 0
                    return start.done() or waited

                try:
                    await until(ended_or_waited, "the start ending or waiting", interval=0.02)
                finally:
                    cur.execute("SELECT pg_advisory_unlock(%s)", (KORVA_MIGRATION_LOCK_ID,))
                    try:
                        await asyncio.wait_for(start, HANG_SECONDS)
                    finally:
                        await provider.close()
        assert not waited, "the start asked for the migration lock"
        assert provider._tables_created
    finally:
        holder.close()


def test_the_demo_as_an_application_role(migrated, app_role):
    # The schema's owner migrated it; the service's role may not create anything.
    run_demo(asyncpg(app_role.url(migrated)))


@pytest.mark.parametrize("option", ["prepared_statement_cache_size=0", "statement_cache_size=0"])
async def test_concurrent_requests_through_a_transaction_pooler(
    pg_url, migrated, app_role, monkeypatch, option
):
    """Many clients on few server connections: every request path (sign-in, session, API key,
    agent, DPoP store) of the in-process service answers as without the pooler."""
    from korva_demo.app import Settings, create_app

    monkeypatch.setenv("ENV", "test")
    user, password = server_user(pg_url)
    users = {user: password, app_role.name: app_role.password}
    with pgbouncer(pg_url, users=users, pool_mode="transaction", pool_size=2) as bouncer:
        url = bouncer.url(app_role.name, app_role.password, database_of(migrated), f"?{option}")
        settings = Settings(
            database_url=asyncpg(url), secret_key="k" * 40, pool_size=10, dpop_store="postgresql"
        )
        app = create_app(settings)
        transport = httpx.ASGITransport(app=app)
        async with (
            app.router.lifespan_context(app),
            httpx.AsyncClient(transport=transport, base_url="http://demo") as client,
        ):
            email = f"pooled-{uuid.uuid4().hex[:8]}@example.com"
            made = await client.post("/auth/signup", json={"email": email, "password": PASSWORD})
            assert made.status_code == 201, made.text
            signin = {"email": email, "password": PASSWORD}
            token = (await client.post("/auth/signin", json=signin)).json()["access_token"]
            bearer = {"Authorization": f"Bearer {token}"}
            key = (
                await client.post(
                    "/api-keys", headers=bearer, json={"name": "k", "scopes": ["reports:read"]}
                )
            ).json()["key"]
            agent = (
                await client.post(
                    "/agents",
                    headers=bearer,
                    json={
                        "name": f"bot-{uuid.uuid4().hex[:6]}",
                        "allowed_scopes": ["reports:read"],
                    },
                )
            ).json()["id"]
            delegation = (
                await client.post(
                    f"/agents/{agent}/delegations",
                    headers=bearer,
                    json={"scopes": ["reports:read"]},
                )
            ).json()["delegation_token"]

            def requests():
                for _ in range(15):
                    yield client.get("/me", headers=bearer)
                    yield client.get("/reports", headers={"X-API-Key": key})
                    yield client.get("/agent/reports", headers={"X-Delegation-Token": delegation})
                    yield client.post("/auth/signin", json=signin)

            answers = await asyncio.gather(*requests())
            assert [a.status_code for a in answers] == [200] * len(answers), {
                a.status_code: a.text for a in answers if a.status_code != 200
            }
