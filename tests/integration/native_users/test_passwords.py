"""Passwords of the native user store: creation with a password in one transaction, setting and
verifying, all confined to the organization passed."""

from __future__ import annotations

import asyncio
import logging
import threading

import pytest
from support.native_stores import DEFAULT_ORG, StandInConfig, StoreHarness

import korva.providers.native.mixins._user_passwords as passwords_module
from korva.core.exceptions import (
    ConfigurationError,
    InvalidCredentialsError,
    RoleNotFoundError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from korva.core.types.inputs import UserCreateInput
from korva.providers.native.mixins.user_store import NativeUserStoreMixin
from korva.providers.native.utils import PasswordValidationError, verify_password

LOGGER = "korva.providers.native.mixins.user_store"
GOOD = "Correct1horse"


@pytest.fixture
def store(harness: StoreHarness) -> NativeUserStoreMixin:
    return harness.provider(NativeUserStoreMixin)


class _WithAdminReset(NativeUserStoreMixin):
    """A provider that also has the administrative reset; records how it was called."""

    calls: list[tuple[str, str]]

    async def admin_reset_password(self, user_id: str, new_password: str) -> None:
        self.calls.append((user_id, new_password))


async def _count(harness: StoreHarness, table: str) -> int:
    return await harness.scalar(f"SELECT count(*) FROM {table}")


async def test_creation_stores_user_and_credential_together(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    user = await store.create_user_with_password(
        UserCreateInput(email="pw@example.com"), GOOD, DEFAULT_ORG
    )
    assert user.roles == ["org_member"]
    algo, hashed = (
        await harness.rows(
            "SELECT algo, hashed_secret FROM local_credentials WHERE user_id = :u", u=user.id
        )
    )[0]
    assert algo == "argon2id" and hashed.startswith("$argon2id$")
    assert verify_password(GOOD, hashed)
    record = next(r for r in caplog.records if r.getMessage().endswith("with local credentials"))
    assert record.getMessage() == f"Created user {user.id} with local credentials"
    assert (record.user_id, record.organization_id) == (user.id, DEFAULT_ORG)
    assert all(GOOD not in r.getMessage() for r in caplog.records)
    assert await store.verify_user_password(user.id, GOOD, DEFAULT_ORG) is True
    assert await store.verify_user_password(user.id, GOOD + "x", DEFAULT_ORG) is False


async def test_hashing_and_verification_leave_the_event_loop(harness, store, monkeypatch) -> None:
    threads: list[int] = []
    real_hash = passwords_module._hash_password
    real_verify = passwords_module.verify_password

    def spy_hash(password: str):
        threads.append(threading.get_ident())
        return real_hash(password)

    def spy_verify(password: str, hashed: str) -> bool:
        threads.append(threading.get_ident())
        return real_verify(password, hashed)

    monkeypatch.setattr(passwords_module, "_hash_password", spy_hash)
    monkeypatch.setattr(passwords_module, "verify_password", spy_verify)
    user = await store.create_user_with_password(UserCreateInput(username="t"), GOOD, DEFAULT_ORG)
    await store.verify_user_password(user.id, GOOD, DEFAULT_ORG)
    assert len(threads) == 2
    assert threading.get_ident() not in threads


@pytest.mark.parametrize(
    ("password", "message"),
    [
        ("", "Password is required"),
        ("Short1a", "Password must be at least 8 characters long"),
        ("a1" + "B" * 127, "Password must not exceed 128 characters"),
        ("lowercase1", "Password must contain at least one uppercase letter"),
        ("UPPERCASE1", "Password must contain at least one lowercase letter"),
        ("NoDigitsHere", "Password must contain at least one digit"),
    ],
)
async def test_policy_refusals_touch_nothing(harness, store, password, message) -> None:
    with pytest.raises(InvalidCredentialsError) as caught:
        await store.create_user_with_password(UserCreateInput(username="p"), password, DEFAULT_ORG)
    assert str(caught.value) == message
    assert isinstance(caught.value.__cause__, PasswordValidationError)
    assert store.ensure_calls == 0
    assert await _count(harness, "users") == 0


async def test_boundary_passwords_pass(store) -> None:
    await store.create_user_with_password(UserCreateInput(username="a"), "Abcdefg1", DEFAULT_ORG)
    await store.create_user_with_password(
        UserCreateInput(username="b"), "Aa1" + "x" * 125, DEFAULT_ORG
    )


async def test_creation_failures_leave_no_user_and_no_credential(harness, store) -> None:
    await store.create_user_with_password(
        UserCreateInput(email="taken@example.com"), GOOD, DEFAULT_ORG
    )
    with pytest.raises(UserAlreadyExistsError, match="User with email taken@example.com"):
        await store.create_user_with_password(
            UserCreateInput(email="taken@example.com"), GOOD, DEFAULT_ORG
        )
    with pytest.raises(RoleNotFoundError):
        await store.create_user_with_password(
            UserCreateInput(username="r", roles=["ghost"]), GOOD, DEFAULT_ORG
        )
    assert await _count(harness, "users") == 1
    assert await _count(harness, "local_credentials") == 1


async def test_local_authentication_switched_off(harness) -> None:
    store = harness.provider(NativeUserStoreMixin, config=StandInConfig(enable_auth_hosting=False))
    await harness.add_user("u1")
    for attempt in (
        store.create_user_with_password(UserCreateInput(username="x"), "bad", DEFAULT_ORG),
        store.set_user_password("u1", "bad", DEFAULT_ORG),
    ):
        with pytest.raises(ConfigurationError, match="^Local authentication is not enabled$"):
            await attempt
    assert await store.verify_user_password("u1", GOOD, DEFAULT_ORG) is False
    assert store.ensure_calls == 0


async def test_set_password_without_the_authentication_mixin(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    user = await store.create_user(UserCreateInput(username="plain"), DEFAULT_ORG)
    assert await store.verify_user_password(user.id, GOOD, DEFAULT_ORG) is False
    assert await store.set_user_password(user.id, GOOD, DEFAULT_ORG) is True
    assert await store.verify_user_password(user.id, GOOD, DEFAULT_ORG) is True
    assert f"Admin reset password for user {user.id}" in caplog.messages
    await store.set_user_password(user.id, "Second2pass", DEFAULT_ORG)
    assert await store.verify_user_password(user.id, GOOD, DEFAULT_ORG) is False
    assert await store.verify_user_password(user.id, "Second2pass", DEFAULT_ORG) is True
    with pytest.raises(InvalidCredentialsError, match="at least one digit"):
        await store.set_user_password(user.id, "NoDigitsHere", DEFAULT_ORG)


async def test_concurrent_first_time_sets_both_succeed(harness, store) -> None:
    user = await store.create_user(UserCreateInput(username="race"), DEFAULT_ORG)
    results = await asyncio.gather(
        store.set_user_password(user.id, "First1pass", DEFAULT_ORG),
        store.set_user_password(user.id, "Second2pass", DEFAULT_ORG),
    )
    assert results == [True, True]
    assert await _count(harness, "local_credentials") == 1


async def test_set_password_delegates_to_the_administrative_reset(harness) -> None:
    store = harness.provider(_WithAdminReset)
    store.calls = []
    await harness.add_user("u1")
    assert await store.set_user_password("u1", GOOD, DEFAULT_ORG) is True
    assert store.calls == [("u1", GOOD)]


@pytest.mark.parametrize("mixin", [NativeUserStoreMixin, _WithAdminReset])
async def test_passwords_are_confined_to_the_organization(harness, mixin) -> None:
    store = harness.provider(mixin)
    store.calls = []
    await harness.add_org("org-b")
    user = await store.create_user_with_password(UserCreateInput(username="b"), GOOD, "org-b")
    with pytest.raises(UserNotFoundError) as caught:
        await store.set_user_password(user.id, "Other1pass", DEFAULT_ORG)
    assert str(caught.value) == f"User {user.id} not found"
    assert caught.value.details == {"user_id": user.id}
    with pytest.raises(UserNotFoundError):
        await store.set_user_password("nobody", "Other1pass", DEFAULT_ORG)
    assert store.calls == []
    assert await store.verify_user_password(user.id, GOOD, DEFAULT_ORG) is False
    assert await store.verify_user_password(user.id, GOOD, "org-b") is True
    assert await store.verify_user_password("nobody", GOOD, "org-b") is False
