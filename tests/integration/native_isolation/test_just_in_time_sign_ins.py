"""Sign-ins of outside identities, provisioned just in time, on a database whose default isolation
is serializable or repeatable read, while the identity's last-use stamp loses to a concurrent
transaction every time it is written (a trigger raises the serialization failure, SQLSTATE
40001). The stamp is best effort: every sign-in answers with a session, never an exception or a
failed result, and one user is provisioned."""

from __future__ import annotations

import asyncio
import uuid
from typing import Any

import asyncpg
import pytest
from support.gateway_fakes import OutsideProvider
from support.native import native_provider
from support.races import hold_until_all_have_read
from support.waiting import HANG_SECONDS

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials
from korva.providers.native import NativeProvider

ORG = "default"
PARALLEL = 8


async def _sql(url: str, statement: str, *args: Any) -> Any:
    conn = await asyncpg.connect(url.replace("postgresql+asyncpg://", "postgresql://", 1))
    try:
        if not args:
            # Several statements in one go (no parameters).
            await conn.execute(statement)
            return None
        return await conn.fetch(statement, *args)
    finally:
        await conn.close()


async def _stamps_always_lose(url: str) -> None:
    await _sql(
        url,
        """
        CREATE SEQUENCE korva.lost_stamps;
        CREATE FUNCTION korva.lose_stamp() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
            IF NEW.last_used_at IS DISTINCT FROM OLD.last_used_at THEN
                PERFORM nextval('korva.lost_stamps');
                RAISE EXCEPTION 'staged conflict' USING ERRCODE = '40001';
            END IF;
            RETURN NEW;
        END $$;
        CREATE TRIGGER lose_stamp BEFORE UPDATE ON korva.external_identities
            FOR EACH ROW EXECUTE FUNCTION korva.lose_stamp();
        """,
    )


@pytest.mark.parametrize("with_email", [True, False], ids=["email", "no-email"])
async def test_just_in_time_sign_ins_go_through_when_the_use_stamp_loses(
    isolated_url, monkeypatch, with_email
) -> None:
    marker = f"jit-{uuid.uuid4().hex[:10]}"
    fields: dict[str, Any] = {"external_id": marker, "display_name": marker}
    if with_email:
        fields["email"] = f"{marker}@example.com"
    async with native_provider(
        NativeProvider, isolated_url, pool_size=PARALLEL * 2, max_overflow=0
    ) as native:
        await _stamps_always_lose(isolated_url)
        gateway = IAMGateway(
            auth_provider=OutsideProvider(**fields),
            user_store=native,
            session_provider=native,
            enable_jit_provisioning=True,
        )
        credentials = PasswordCredentials(username="x", password="y")
        # All have found neither a link nor a user by e-mail before any of them writes: the
        # losers of the race to link read the winner's identity, and stamp its use.
        hold_until_all_have_read(monkeypatch, native, "get_user_by_external_identity", PARALLEL)
        if with_email:
            hold_until_all_have_read(monkeypatch, native, "get_user_by_email", PARALLEL)
        async with asyncio.timeout(HANG_SECONDS):  # only stops a broken run
            first = await asyncio.gather(
                *(gateway.authenticate(credentials, ORG) for _ in range(PARALLEL))
            )
            monkeypatch.undo()
            # Signed in before: each finds the linked identity and stamps its use.
            later = await asyncio.gather(
                *(gateway.authenticate(credentials, ORG) for _ in range(PARALLEL))
            )
        results = first + later
        assert [r.error for r in results if r.is_err] == []
        assert len({r.user.id for r in results}) == 1
        for result in results:
            assert (await gateway.validate_session(result.token.access_token, ORG)).is_ok
        # The stamps were tried and lost, and nothing else did.
        lost = await _sql(
            isolated_url, "SELECT last_value FROM korva.lost_stamps WHERE is_called = $1", True
        )
        assert lost and lost[0][0] >= 1
        stamps = await _sql(
            isolated_url,
            "SELECT last_used_at FROM korva.external_identities WHERE external_id = $1",
            marker,
        )
        assert [row[0] for row in stamps] == [None]
        users = await _sql(
            isolated_url, "SELECT count(*) FROM korva.users WHERE display_name = $1", marker
        )
        assert users[0][0] == 1
