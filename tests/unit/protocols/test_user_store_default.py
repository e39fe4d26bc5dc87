"""The contract's default `create_user_with_password`: two writes, cleaned up on failure."""

from __future__ import annotations

import logging

import pytest
from support.memory_provider import MemoryProvider

from korva.core.exceptions import UserAlreadyExistsError, ValidationError
from korva.core.protocols import FullstackProvider, UserStoreProvider
from korva.core.types.inputs import UserCreateInput

ORG = "org-1"


class PasswordRefused(MemoryProvider):
    def __init__(self, answer, **kwargs):
        super().__init__(**kwargs)
        self.answer = answer
        self.calls = []

    async def set_user_password(self, user_id, password, organization_id):
        self.calls.append((user_id, password, organization_id))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


async def test_creates_the_user_and_sets_the_password():
    store = MemoryProvider()
    user = await store.create_user_with_password(
        UserCreateInput(email="a@example.com", roles=["org_member"]), "correct horse", ORG
    )
    assert user.roles == ["org_member"]
    assert await store.verify_user_password(user.id, "correct horse", ORG)
    assert not await store.verify_user_password(user.id, "wrong horse", ORG)


async def test_calls_the_providers_own_operations_with_the_documented_arguments():
    store = PasswordRefused(True)
    user = await store.create_user_with_password(
        UserCreateInput(), "pw-123456", organization_id=ORG
    )
    assert store.calls == [(user.id, "pw-123456", ORG)]


async def test_password_exception_removes_the_new_user_and_propagates():
    store = MemoryProvider()
    with pytest.raises(ValidationError, match="at least 8"):
        await store.create_user_with_password(UserCreateInput(email="a@example.com"), "short", ORG)
    assert store.users == {}
    assert await store.get_user_by_email("a@example.com", ORG) is None


async def test_false_from_set_user_password_is_a_validation_error_and_removes_the_user():
    store = PasswordRefused(False)
    with pytest.raises(ValidationError) as caught:
        await store.create_user_with_password(
            UserCreateInput(email="a@example.com"), "s3cret-value", ORG
        )
    assert caught.value.error_code == "validation_error"
    assert caught.value.message.startswith("Failed to set password for user '")
    assert "s3cret-value" not in caught.value.message
    assert store.users == {}


async def test_none_from_a_store_without_local_passwords_keeps_the_user():
    store = PasswordRefused(None)
    user = await store.create_user_with_password(UserCreateInput(email="a@example.com"), "pw", ORG)
    assert await store.get_user_by_id(user.id, ORG) is not None


async def test_cleanup_failure_is_logged_and_the_original_error_still_propagates(caplog):
    class UndeletableStore(PasswordRefused):
        async def delete_user(self, user_id, organization_id):
            raise RuntimeError("store offline")

    store = UndeletableStore(RuntimeError("hash backend down"))
    caplog.set_level(logging.WARNING, logger="korva.core.protocols.user_store")
    with pytest.raises(RuntimeError, match="hash backend down"):
        await store.create_user_with_password(UserCreateInput(), "pw-123456", ORG)
    (record,) = [r for r in caplog.records if r.name == "korva.core.protocols.user_store"]
    assert "pw-123456" not in record.getMessage()


async def test_create_user_failure_skips_the_password():
    store = PasswordRefused(True)
    await store.create_user(UserCreateInput(email="a@example.com"), ORG)
    with pytest.raises(UserAlreadyExistsError):
        await store.create_user_with_password(UserCreateInput(email="a@example.com"), "pw", ORG)
    assert store.calls == []
    assert len(store.users) == 1


async def test_default_is_inherited_by_classes_naming_the_contract():
    """A store that names the contract as a base gets the default and its overrides are used."""

    class Minimal(UserStoreProvider):
        def __init__(self):
            self.log = []

        async def create_user(self, user_data, organization_id):
            self.log.append("create")
            return type("U", (), {"id": "u-1"})()

        async def set_user_password(self, user_id, password, organization_id):
            self.log.append(("password", user_id))
            return True

    store = Minimal()
    user = await store.create_user_with_password(UserCreateInput(), "pw", ORG)
    assert user.id == "u-1"
    assert store.log == ["create", ("password", "u-1")]
    assert (
        FullstackProvider.create_user_with_password is UserStoreProvider.create_user_with_password
    )
