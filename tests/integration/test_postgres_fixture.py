import asyncpg


async def test_session_database_is_fresh_and_writable(pg_url: str) -> None:
    conn = await asyncpg.connect(pg_url)
    try:
        assert await conn.fetchval("SELECT count(*) FROM pg_namespace WHERE nspname = 'korva'") == 0
        await conn.execute("CREATE TEMP TABLE probe (v int)")
        await conn.execute("INSERT INTO probe VALUES (42)")
        assert await conn.fetchval("SELECT v FROM probe") == 42
        assert (await conn.fetchval("SELECT current_database()")).startswith("korva_test_")
    finally:
        await conn.close()
