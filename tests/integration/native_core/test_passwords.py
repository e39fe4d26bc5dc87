"""Password change and administrative reset."""

from __future__ import annotations

import asyncio
import logging
import threading

import pytest
from sqlalchemy import select
from support.waiting import HANG_SECONDS

import korva.providers.native.mixins.auth as auth_module
from korva.core.exceptions import ConfigurationError, InvalidCredentialsError, UserNotFoundError
from korva.core.types.user import User
from korva.providers.native.models import LocalCredentialModel
from korva.providers.native.utils import PasswordValidationError, verify_password

from .conftest import PASSWORD, CoreProvider

AUTH_LOGGER = "korva.providers.native.mixins.auth"
NEW = "Brand-New-Passw0rd"


async def _credential(provider: CoreProvider, user_id: str) -> LocalCredentialModel | None:
    async with provider._session_factory() as session:
        return (
            await session.execute(
                select(LocalCredentialModel).where(LocalCredentialModel.user_id == user_id)
            )
        ).scalar_one_or_none()


@pytest.mark.parametrize("operation", ["change_password", "admin_reset_password"])
@pytest.mark.parametrize(
    ("password", "message"),
    [
        ("Short1a", "Password must be at least 8 characters long"),
        ("Aa1" + "x" * 126, "Password must not exceed 128 characters"),
        (None, "Password is required"),
        ("", "Password is required"),
        ("alllower1", "Password must contain at least one uppercase letter"),
    ],
)
async def test_policy_refusals_come_first(provider, operation, password, message):
    with pytest.raises(InvalidCredentialsError) as refused:
        await getattr(provider, operation)("no-such-user", password)
    assert str(refused.value) == message
    assert isinstance(refused.value.__cause__, PasswordValidationError)


@pytest.mark.parametrize("operation", ["change_password", "admin_reset_password"])
async def test_hosting_off_and_unknown_user(provider, config_for, operation):
    off = CoreProvider(config_for(enable_auth_hosting=False))
    try:
        with pytest.raises(ConfigurationError, match="Local authentication is not enabled"):
            await getattr(off, operation)("u", "short")
        assert off._tables_created is False
    finally:
        await off.close()
    with pytest.raises(UserNotFoundError) as missing:
        await getattr(provider, operation)("ghost-id", NEW)
    assert str(missing.value) == "User ghost-id not found"
    assert missing.value.details == {"user_id": "ghost-id"}


async def test_change_with_current_password(provider, make_user):
    row = await make_user()
    before = await _credential(provider, row.id)
    token = await provider.create_session(User(id=row.id, organization_id="default"), "default")

    for current, message in (
        ("wrong", "Current password is incorrect"),
        ("", "Current password is incorrect"),
    ):
        with pytest.raises(InvalidCredentialsError, match=message):
            await provider.change_password(row.id, NEW, current)
    unchanged = await _credential(provider, row.id)
    assert (unchanged.hashed_secret, unchanged.updated_at) == (
        before.hashed_secret,
        before.updated_at,
    )
    # A refused change ends no session.
    assert await provider.validate_session(token.access_token, "default") is not None

    await provider.change_password(row.id, NEW, current_password=PASSWORD)
    after = await _credential(provider, row.id)
    assert after.algo == "argon2id" and after.hashed_secret.startswith("$argon2id$")
    assert after.updated_at > before.updated_at
    assert verify_password(NEW, after.hashed_secret)
    assert not verify_password(PASSWORD, after.hashed_secret)
    # The change ends the sessions issued before it.
    assert await provider.validate_session(token.access_token, "default") is None


async def test_change_without_current_password(provider, make_user, caplog):
    row = await make_user(password=None)
    with pytest.raises(InvalidCredentialsError, match="No local credentials found for user"):
        await provider.change_password(row.id, NEW, PASSWORD)
    assert await _credential(provider, row.id) is None

    caplog.set_level(logging.INFO, logger=AUTH_LOGGER)
    await provider.change_password(row.id, NEW)
    warning, info = caplog.records
    assert warning.levelno == logging.WARNING and warning.user_id == row.id
    assert warning.getMessage() == (
        "change_password() called without current_password \u2013 this is deprecated and will be "
        "required in a future release. Use admin_reset_password() for admin-initiated resets."
    )
    assert info.getMessage() == f"Updated password for user {row.id}"
    created = await _credential(provider, row.id)
    assert created.algo == "argon2id" and verify_password(NEW, created.hashed_secret)


async def test_admin_reset(provider, make_user, caplog):
    no_credential = await make_user(password=None, organization_id="acme")
    inactive = await make_user(is_active=False)
    caplog.set_level(logging.INFO, logger=AUTH_LOGGER)
    for row in (no_credential, inactive):
        await provider.admin_reset_password(row.id, NEW)
        stored = await _credential(provider, row.id)
        assert stored.algo == "argon2id" and verify_password(NEW, stored.hashed_secret)
    assert caplog.messages == [
        f"Admin reset password for user {no_credential.id}",
        f"Admin reset password for user {inactive.id}",
    ]
    # Accepted exactly at the length bounds, no special character needed.
    for password in ("Abcdefg1", "Ab1" + "c" * 125):
        await provider.admin_reset_password(inactive.id, password)


async def test_a_change_checks_the_current_password_against_the_stored_one(
    provider, make_user, monkeypatch
):
    # A reset lands while the change verifies the old password: the change then holds against
    # the password now stored, as a change made after the reset would, and replaces nothing.
    row = await make_user()
    token = await provider.create_session(User(id=row.id, organization_id="default"), "default")
    entered, release = threading.Event(), threading.Event()
    real_verify = auth_module.verify_password

    def held_verify(password: str, hashed: str) -> bool:
        entered.set()
        release.wait(HANG_SECONDS)
        return real_verify(password, hashed)

    monkeypatch.setattr(auth_module, "verify_password", held_verify)
    changing = asyncio.create_task(provider.change_password(row.id, NEW, PASSWORD))
    try:
        assert await asyncio.to_thread(entered.wait, HANG_SECONDS)
        await provider.admin_reset_password(row.id, "Reset-By-Admin-1")
    finally:
        release.set()
    with pytest.raises(InvalidCredentialsError, match="^Current password is incorrect$"):
        await changing
    stored = await _credential(provider, row.id)
    assert verify_password("Reset-By-Admin-1", stored.hashed_secret)
    assert await provider.validate_session(token.access_token, "default") is None
