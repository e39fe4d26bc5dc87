"""The writes that hash a new secret, as a role whose `idle_in_transaction_session_timeout` is
short: no transaction stands open through the slow hash, so the server ends none of them, for
calls one at a time or at once, through the provider and through `korva bootstrap` and
`korva rotate`.

Each hash waits until the role's transactions idling as it starts are over (see
support.idle_transactions): a write that kept its transaction open through it would find its
connection ended by the server."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from support.cli import korva
from support.deployment import AppRole, asyncpg
from support.idle_transactions import IdleTransactionWatch, limit_idle_transactions
from support.native import native_config, native_provider

from korva.core.types.api_key import ApiKeyTier, KeyStorageMode
from korva.core.types.result import Result
from korva.core.types.sso import SSOPartnerCreate
from korva.providers.native import NativeApiKeyProvider, NativeProvider
from korva.providers.native import crypto as native_crypto

ORG = "default"
# What the role's operator set: a transaction idling this long is ended by the server. A write
# that holds its transaction through a hash waits that long (its hash waits the transaction
# out) and then finds its connection ended; the gaps between the statements of a write that
# does not are far shorter, also when the machine is busy and the event loop runs late.
IDLE_LIMIT = "10s"

Rows = dict[str, str]
Calls = Callable[[NativeProvider, Rows], list[Awaitable[Any]]]


@pytest.fixture
def limited_url(migrated: str, app_role: AppRole) -> Iterator[str]:
    """The asyncpg URL of the migrated database as the application's role, whose transactions
    the server ends once they idle for IDLE_LIMIT."""
    limit_idle_transactions(migrated, app_role.name, IDLE_LIMIT)
    yield asyncpg(app_role.url(migrated))


def _name(prefix: str) -> str:
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


def _partner() -> SSOPartnerCreate:
    return SSOPartnerCreate(partner_name=_name("partner"), org_id=ORG)


# Each write that hashes a new secret; rotations three at a time, as busy administrators might.
WRITES: dict[str, Calls] = {
    "create_api_key": lambda p, r: [p.create_api_key(_name("key"), ApiKeyTier.ORGANIZATION, ORG)],
    "create_api_key for a parent": lambda p, r: [
        p.create_api_key("child", ApiKeyTier.ORGANIZATION, ORG, parent_key_id=r["key"])
    ],
    "create_bootstrap_key": lambda p, r: [p.create_bootstrap_key(_name("boot"))],
    "rotate_api_key": lambda p, r: (
        [p.rotate_api_key(key, ORG, grace) for key, grace in ((r["key"], 60), (r["key"], 0))]
        + [p.rotate_api_key(r["encrypted"], ORG)]
    ),
    "register_partner": lambda p, r: [p.register_partner(_partner())],
    "rotate_consumer_secret": lambda p, r: [
        p.rotate_consumer_secret(r["partner"], grace) for grace in (600, None, 600)
    ],
}


@pytest.mark.parametrize("write", list(WRITES))
async def test_no_write_holds_a_transaction_through_a_hash(migrated, app_role, limited_url, write):
    async with native_provider(
        NativeProvider, limited_url, enable_partner_registry=True, enable_audit_log=False
    ) as provider:
        key, _ = await provider.create_api_key(_name("key"), ApiKeyTier.ORGANIZATION, ORG)
        encrypted, _ = await provider.create_api_key(
            _name("enc"), ApiKeyTier.ORGANIZATION, ORG, storage_mode=KeyStorageMode.ENCRYPTED
        )
        partner = (await provider.register_partner(_partner())).value.partner
        rows = {"key": key.id, "encrypted": encrypted.id, "partner": partner.id}
        watch = IdleTransactionWatch(provider._get_hasher(), migrated, app_role.name)
        provider._hasher = watch

        answers = await asyncio.gather(*WRITES[write](provider, rows))

        # Each call hashed once and went through.
        assert len(watch.seen) == len(answers)
        for answer in answers:
            if isinstance(answer, Result):
                assert answer.is_ok, answer.error
            elif not write.startswith("rotate"):  # a concurrent rotation may replace a value
                assert await provider.validate_api_key(answer[1]) is not None


def test_korva_bootstrap_and_rotate_hold_no_transaction_through_a_hash(
    migrated, app_role, tmp_path: Path, monkeypatch
) -> None:
    # `korva rotate` stores the new value (a file written and synced here) while its rotation
    # is open, by design: a limit with room for a busy disk.
    limit_idle_transactions(migrated, app_role.name, "5s")
    limited_url = asyncpg(app_role.url(migrated))
    real = native_crypto.create_hasher
    watches: list[IdleTransactionWatch] = []

    def watched(config: Any) -> IdleTransactionWatch:
        watches.append(IdleTransactionWatch(real(config), migrated, app_role.name))
        return watches[-1]

    monkeypatch.setattr(native_crypto, "create_hasher", watched)
    first, second = tmp_path / "platform.key", tmp_path / "rotated.key"
    env = {"ENV": "test"}
    made = korva(
        ["bootstrap", "--database-url", limited_url, "--output-secret", f"file://{first}"]
        + ["--allow-insecure-file-secret"],
        env=env,
    )
    assert made.exit_code == 0, made.stderr
    key_id = next(line.split()[-1] for line in made.stdout.splitlines() if "Key ID:" in line)
    rotated = korva(
        ["rotate", "--database-url", limited_url, "--key-id", key_id]
        + ["--output-secret", f"file://{second}"],
        env=env,
    )
    assert rotated.exit_code == 0, rotated.stderr
    assert [len(watch.seen) for watch in watches] == [1, 1]

    async def tiers() -> list[str | None]:
        provider = NativeApiKeyProvider(native_config(asyncpg(migrated)))
        try:
            found = [await provider.validate_api_key(p.read_text()) for p in (first, second)]
            return [None if identity is None else identity.tier.value for identity in found]
        finally:
            await provider.close()

    assert asyncio.run(tiers()) == [None, "platform"]
