"""Third-party integrations of the native store: protected credentials, the selected account,
lookups, update and delete."""

from __future__ import annotations

import asyncio
import json
import logging

import pytest
from support.native_stores import DEFAULT_ORG, StoreHarness

from korva.core.exceptions import (
    ConfigurationError,
    IntegrationAlreadyExistsError,
    IntegrationNotFoundError,
    OrganizationNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from korva.providers.native.crypto import AesGcmEncryption, VersionedFernet
from korva.providers.native.mixins.third_party import (
    NativeThirdPartyMixin,
    PostgreSQLThirdPartyMixin,
    _build_aad,
    _mask_auth_string,
)

LOGGER = "korva.providers.native.mixins.third_party"
TOKEN = "ghp_0123456789abcdefghijXYZ"


class _Recording(AesGcmEncryption):
    """AES-GCM that records the associated data it is given."""

    seen: list[bytes | None]

    def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
        self.seen.append(aad)
        return super().encrypt(plaintext, aad=aad)

    def decrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        self.seen.append(aad)
        return super().decrypt(versioned_ciphertext, aad=aad)


def _aes() -> _Recording:
    backend = _Recording({1: AesGcmEncryption.generate_key()}, 1)
    backend.seen = []
    return backend


@pytest.fixture
def store(harness: StoreHarness) -> NativeThirdPartyMixin:
    provider = harness.provider(NativeThirdPartyMixin)
    provider.encryption_backend = _aes()
    return provider


@pytest.fixture
async def users(harness: StoreHarness) -> None:
    await harness.add_org("org-b")
    for user_id in ("u1", "u2"):
        await harness.add_user(user_id)
    await harness.add_user("u1b", "org-b")


async def _selected(harness: StoreHarness, org: str = DEFAULT_ORG) -> list[tuple[str, bool]]:
    return await harness.rows(
        "SELECT user_identifier, is_selected FROM third_party_integrations "
        "WHERE organization_id = :o ORDER BY user_identifier",
        o=org,
    )


async def _id(harness: StoreHarness, user_identifier: str) -> str | None:
    return await harness.scalar(
        "SELECT id FROM third_party_integrations WHERE user_identifier = :u", u=user_identifier
    )


def test_deprecated_name_and_stub() -> None:
    assert PostgreSQLThirdPartyMixin is NativeThirdPartyMixin
    with pytest.raises(NotImplementedError, match="^Must be provided by base mixin$"):
        NativeThirdPartyMixin()._get_encryption_backend()


def test_associated_data() -> None:
    first, second = _build_aad("0" * 36), _build_aad("1" * 36)
    assert len(first) == 52 and len(_build_aad("abc")) == 19
    assert first != second and _build_aad("abc") == _build_aad("abc")


@pytest.mark.parametrize(
    ("credential", "preview"),
    [
        ("", ""),
        ("12345678", "********"),
        ("123456789", "*********"),
        ("x" * 19, "*" * 19),
        ("abcd" + "x" * 12 + "wxyz", "abcd****wxyz"),
        (TOKEN, "ghp_****jXYZ"),
    ],
)
def test_masked_preview(credential, preview) -> None:
    assert _mask_auth_string(credential) == preview


async def test_store_and_read(harness, store, users, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    first = await store.store_integration(
        "u1", "github", TOKEN, DEFAULT_ORG, "alice", ["repo", "ümlaut"], {"b": 1, "a": "é"}
    )
    assert first.is_selected and first.is_active and first.updated_at is None
    assert first.created_at is not None and len(first.id) == 36
    assert first.auth_string_preview == "ghp_****jXYZ"
    assert (first.scopes, first.metadata) == (["repo", "ümlaut"], {"b": 1, "a": "é"})
    stored = (
        await harness.rows(
            "SELECT scopes_json, metadata_json, encrypted_auth_string "
            "FROM third_party_integrations WHERE id = :i",
            i=first.id,
        )
    )[0]
    assert stored[0] == json.dumps(["repo", "ümlaut"]) and stored[1] == json.dumps(
        {"b": 1, "a": "é"}
    )
    assert stored[2].startswith("v1:") and TOKEN not in stored[2]
    assert store.encryption_backend.seen[0] == _build_aad(first.id)
    assert caplog.messages[-1] == (
        f"Created integration {first.id} for user u1, connector github, user_identifier alice"
    )
    assert all(TOKEN not in m for m in caplog.messages)
    second = await store.store_integration("u1", "github", "short", DEFAULT_ORG, "bob")
    assert not second.is_selected and second.scopes == [] and second.metadata == {}
    assert await harness.scalar(
        "SELECT scopes_json IS NULL AND metadata_json IS NULL FROM third_party_integrations "
        "WHERE id = :i",
        i=second.id,
    )
    assert (await store.get_selected_integration("u1", "github", DEFAULT_ORG)).id == first.id
    assert await store.get_integration("u1", "github", DEFAULT_ORG) == (
        await store.get_selected_integration("u1", "github", DEFAULT_ORG)
    )
    # Other connectors, users and organizations select their own first accounts.
    for args in (
        ("u1", "GitHub", DEFAULT_ORG),
        ("u2", "github", DEFAULT_ORG),
        ("u1b", "github", "org-b"),
    ):
        user, connector, org = args
        assert (await store.store_integration(user, connector, "t", org, "alice")).is_selected
    assert [i.id for i in await store.get_integrations("u1", DEFAULT_ORG, "github")] == [
        second.id,
        first.id,
    ]
    assert len(await store.get_integrations("u1", DEFAULT_ORG)) == 3
    assert len(await store.get_integrations("u1", DEFAULT_ORG, "")) == 3
    assert await store.get_integrations("u1", "org-b") == []
    assert await store.has_integration("u1", "github", DEFAULT_ORG)
    assert not await store.has_integration("u1", "github", "org-b")
    assert not await store.has_integration("u1", "gitlab", DEFAULT_ORG)


async def test_store_conflicts(harness, store, users) -> None:
    await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "alice")
    with pytest.raises(IntegrationAlreadyExistsError) as caught:
        await store.store_integration("u1", "github", "other", DEFAULT_ORG, "alice")
    assert str(caught.value) == (
        "Integration already exists for connector 'github' with user_identifier 'alice'"
    )
    assert caught.value.error_code == "integration_already_exists"
    assert caught.value.details == {"connector": "github", "user_identifier": "alice"}
    assert await harness.scalar("SELECT count(*) FROM third_party_integrations") == 1


@pytest.mark.parametrize(
    ("user", "organization", "refusal", "message", "details"),
    [
        (
            "no-such-user",
            DEFAULT_ORG,
            UserNotFoundError,
            "User no-such-user not found",
            {"user_id": "no-such-user"},
        ),
        (
            "deleted",
            DEFAULT_ORG,
            UserNotFoundError,
            "User deleted not found",
            {"user_id": "deleted"},
        ),
        (
            "u1",
            "no-such-org",
            OrganizationNotFoundError,
            "Organization no-such-org not found",
            {"organization_id": "no-such-org"},
        ),
    ],
)
async def test_store_for_an_owner_that_does_not_exist(
    harness, store, users, user, organization, refusal, message, details
) -> None:
    # The account already stored for u1 is no reason: the missing owner is named, whatever
    # else the same names hold.
    await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "alice")
    await harness.add_user("deleted")
    await harness.execute("DELETE FROM users WHERE id = 'deleted'")
    with pytest.raises(refusal) as caught:
        await store.store_integration(user, "github", "other", organization, "alice")
    assert (str(caught.value), caught.value.details) == (message, details)
    assert await harness.scalar("SELECT count(*) FROM third_party_integrations") == 1


async def test_concurrent_first_stores_select_exactly_one(harness, store, users) -> None:
    results = await asyncio.gather(
        *(
            store.store_integration("u1", "slack", f"token-{i}", DEFAULT_ORG, f"acct-{i}")
            for i in range(4)
        )
    )
    assert sum(r.is_selected for r in results) == 1
    assert await store.get_selected_integration("u1", "slack", DEFAULT_ORG) is not None


async def test_without_an_encryption_backend(harness, store, users) -> None:
    stored = await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "alice")
    store.encryption_backend = None
    with pytest.raises(ConfigurationError, match="^encryption_key or crypto_config"):
        await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "bob")
    assert (await store.get_integration("u1", "github", DEFAULT_ORG)).auth_string_preview == "****"
    with pytest.raises(ConfigurationError, match="^No encryption handler available$"):
        await store.get_decrypted_auth_string(stored.id, DEFAULT_ORG)
    with pytest.raises(ConfigurationError):
        await store.update_integration(stored.id, DEFAULT_ORG, auth_string="new", scopes=["x"])
    assert await harness.rows("SELECT scopes_json, updated_at FROM third_party_integrations") == [
        (None, None)
    ]
    assert await harness.scalar("SELECT count(*) FROM third_party_integrations") == 1


async def test_ciphertexts_are_bound_to_their_row(harness, store, users) -> None:
    a = await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "alice")
    b = await store.store_integration("u1", "github", "other-token-value-xyz", DEFAULT_ORG, "bob")
    await harness.execute(
        "UPDATE third_party_integrations SET encrypted_auth_string = "
        "(SELECT encrypted_auth_string FROM third_party_integrations WHERE id = :a) WHERE id = :b",
        a=a.id,
        b=b.id,
    )
    assert (
        await store.get_integration_by_user_identifier("u1", "github", "bob", DEFAULT_ORG)
    ).auth_string_preview == "****"
    with pytest.raises(ConfigurationError):
        await store.get_decrypted_auth_string(b.id, DEFAULT_ORG)
    assert await store.get_decrypted_auth_string(a.id, DEFAULT_ORG) == TOKEN


async def test_fernet_and_unprefixed_values(harness, store, users) -> None:
    fernet = VersionedFernet({1: VersionedFernet.generate_key()}, 1)
    store.encryption_backend = fernet
    stored = await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "alice")
    assert await store.get_decrypted_auth_string(stored.id, DEFAULT_ORG) == TOKEN
    await harness.execute(
        "UPDATE third_party_integrations SET encrypted_auth_string = "
        "substr(encrypted_auth_string, 4)"
    )
    assert await store.get_decrypted_auth_string(stored.id, DEFAULT_ORG) == TOKEN
    assert (await store.get_integration("u1", "github", DEFAULT_ORG)).auth_string_preview == (
        "ghp_****jXYZ"
    )


async def test_corrupt_json_columns_fall_back(harness, store, users, caplog) -> None:
    stored = await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "alice")
    await harness.execute(
        "UPDATE third_party_integrations SET scopes_json = '[', metadata_json = '{'"
    )
    found = await store.get_integration("u1", "github", DEFAULT_ORG)
    assert (found.scopes, found.metadata) == ([], {})
    assert f"Invalid scopes JSON for integration {stored.id}" in caplog.messages
    assert f"Invalid metadata JSON for integration {stored.id}" in caplog.messages
    caplog.clear()
    updated = await store.update_integration(stored.id, DEFAULT_ORG, metadata={"k": 1})
    assert updated.metadata == {"k": 1}
    assert not any("metadata" in m for m in caplog.messages)


async def test_selection_switches(harness, store, users, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    await store.store_integration("u1", "github", "t", DEFAULT_ORG, "a")
    await store.store_integration("u1", "github", "t", DEFAULT_ORG, "b")
    await store.store_integration("u1b", "github", "t", "org-b", "a")
    await store.update_integration(
        (await store.get_integration_by_user_identifier("u1", "github", "b", DEFAULT_ORG)).id,
        DEFAULT_ORG,
        is_active=False,
    )
    assert await store.set_selected_integration("u1", "github", "b", DEFAULT_ORG) is True
    assert (
        caplog.messages[-1]
        == "Set selected integration for user u1, connector github to user_identifier b"
    )
    assert await _selected(harness) == [("a", False), ("b", True)]
    assert await _selected(harness, "org-b") == [("a", True)]
    before = await harness.scalar(
        "SELECT updated_at FROM third_party_integrations WHERE user_identifier = 'b' "
        "AND organization_id = :o",
        o=DEFAULT_ORG,
    )
    # Selecting the selected account keeps it selected.
    assert await store.set_selected_integration("u1", "github", "b", DEFAULT_ORG) is True
    assert await _selected(harness) == [("a", False), ("b", True)]
    assert (await store.get_integration("u1", "github", DEFAULT_ORG)).user_identifier == "b"
    after = await harness.scalar(
        "SELECT updated_at FROM third_party_integrations WHERE user_identifier = 'b' "
        "AND organization_id = :o",
        o=DEFAULT_ORG,
    )
    assert after > before
    with pytest.raises(IntegrationNotFoundError) as caught:
        await store.set_selected_integration("u1", "github", "B", DEFAULT_ORG)
    assert (
        str(caught.value) == "Integration not found for connector 'github' with user_identifier 'B'"
    )
    assert caught.value.details == {"connector": "github", "user_identifier": "B"}
    assert await _selected(harness) == [("a", False), ("b", True)]
    assert await store.get_integration_by_user_identifier("u1", "github", "a", "org-b") is None


async def test_several_selected_rows_are_resolved_by_selecting(harness, store, users) -> None:
    for name in ("a", "b", "c"):
        await store.store_integration("u1", "github", "t", DEFAULT_ORG, name)
    await harness.execute("UPDATE third_party_integrations SET is_selected = true")
    assert await store.set_selected_integration("u1", "github", "c", DEFAULT_ORG)
    assert await _selected(harness) == [("a", False), ("b", False), ("c", True)]


async def test_concurrent_selection_changes_leave_one_selected(harness, store, users) -> None:
    for name in ("a", "b", "c"):
        await store.store_integration("u1", "github", "t", DEFAULT_ORG, name)
    selected = await store.get_integration("u1", "github", DEFAULT_ORG)
    await asyncio.gather(
        store.delete_integration(selected.id, DEFAULT_ORG),
        store.set_selected_integration("u1", "github", "b", DEFAULT_ORG),
        store.set_selected_integration("u1", "github", "c", DEFAULT_ORG),
    )
    assert sum(flag for _, flag in await _selected(harness)) == 1


async def test_a_store_racing_the_deletion_of_the_selected_account(harness, store, users) -> None:
    # Accounts left behind always include the selected one, whichever of the two commits first.
    for attempt in range(10):
        only = await store.store_integration("u2", "gitlab", "t", DEFAULT_ORG, f"only-{attempt}")
        await asyncio.gather(
            store.store_integration("u2", "gitlab", "t", DEFAULT_ORG, f"next-{attempt}"),
            store.delete_integration(only.id, DEFAULT_ORG),
        )
        assert [flag for _, flag in await _selected(harness)] == [True], attempt
        await harness.execute("DELETE FROM third_party_integrations")


@pytest.mark.parametrize(
    ("field", "arguments", "reason"),
    [
        ("connector", ("u1", "c" * 101, "alice"), "connector must be at most 100 characters"),
        (
            "user_identifier",
            ("u1", "c", "a" * 256),
            "user_identifier must be at most 255 characters",
        ),
        ("user_id", ("u" * 37, "c", "alice"), "user_id must be at most 36 characters"),
        (
            "connector",
            ("u1", "git\x00hub", "alice"),
            "connector contains characters that cannot be stored",
        ),
        (
            "user_identifier",
            ("u1", "c", "\udc80"),
            "user_identifier contains characters that cannot be stored",
        ),
    ],
)
async def test_unstorable_account_fields_are_named(harness, store, users, field, arguments, reason):
    user_id, connector, user_identifier = arguments
    with pytest.raises(ValidationError) as refused:
        await store.store_integration(user_id, connector, TOKEN, DEFAULT_ORG, user_identifier)
    assert str(refused.value) == reason and refused.value.details == {"field": field}
    assert refused.value.error_code == "validation_error"
    assert await harness.scalar("SELECT count(*) FROM third_party_integrations") == 0


async def test_lookups_by_connector(harness, store, users) -> None:
    await store.store_integration("u1", "github", "t", DEFAULT_ORG, "a")
    await store.store_integration("u2", "github", "t", DEFAULT_ORG, "b")
    await store.store_integration("u1b", "github", "t", "org-b", "c")
    await store.store_integration("u1", "gitlab", "t", DEFAULT_ORG, "d")
    for org in (None, ""):
        assert [
            i.user_identifier for i in await store.get_integrations_by_connector("github", org)
        ] == [
            "c",
            "b",
            "a",
        ]
    assert {
        i.user_identifier for i in await store.get_integrations_by_connector("github", "org-b")
    } == {"c"}
    assert await store.get_integrations_by_connector("none") == []


async def test_update(harness, store, users, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    stored = await store.store_integration(
        "u1", "github", TOKEN, DEFAULT_ORG, "alice", ["repo"], {"a": 1, "b": 2}
    )
    touched = await store.update_integration(stored.id, DEFAULT_ORG)
    assert touched.updated_at is not None and touched.scopes == ["repo"]
    assert caplog.messages[-1] == f"Updated integration {stored.id}"
    updated = await store.update_integration(
        stored.id,
        DEFAULT_ORG,
        auth_string="",
        scopes=[],
        metadata={"a": 9, "c": None},
        is_active=False,
    )
    assert updated.scopes == [] and updated.is_selected and not updated.is_active
    assert updated.auth_string_preview == ""
    assert await store.get_decrypted_auth_string(stored.id, DEFAULT_ORG) is None  # deactivated
    await store.update_integration(stored.id, DEFAULT_ORG, is_active=True)
    assert await store.get_decrypted_auth_string(stored.id, DEFAULT_ORG) == ""
    assert await harness.rows(
        "SELECT scopes_json, metadata_json FROM third_party_integrations"
    ) == [("[]", '{"a": 9, "b": 2, "c": null}')]
    bare = await store.store_integration("u1", "github", "t", DEFAULT_ORG, "bare")
    await store.update_integration(bare.id, DEFAULT_ORG, metadata={})
    assert (
        await harness.scalar(
            "SELECT metadata_json FROM third_party_integrations WHERE id = :i", i=bare.id
        )
        == "{}"
    )
    await harness.execute(
        "UPDATE third_party_integrations SET metadata_json = '[1]' WHERE id = :i", i=bare.id
    )
    with pytest.raises(ValueError):
        await store.update_integration(bare.id, DEFAULT_ORG, metadata={"k": 1}, is_active=False)
    assert await harness.scalar(
        "SELECT is_active FROM third_party_integrations WHERE id = :i", i=bare.id
    )
    for call in (
        store.update_integration(stored.id, "org-b", scopes=["x"]),
        store.delete_integration(stored.id, "org-b"),
    ):
        with pytest.raises(IntegrationNotFoundError) as caught:
            await call
        assert str(caught.value) == f"Integration {stored.id} not found"
        assert caught.value.details == {"integration_id": stored.id}
    assert await store.get_decrypted_auth_string(stored.id, "org-b") is None
    assert await store.get_decrypted_auth_string("missing", DEFAULT_ORG) is None


async def test_a_deactivated_integration_is_withheld(harness, store, users) -> None:
    first = await store.store_integration("u1", "github", TOKEN, DEFAULT_ORG, "a")
    await store.update_integration(first.id, DEFAULT_ORG, is_active=False)
    assert await store.get_decrypted_auth_string(first.id, DEFAULT_ORG) is None
    assert await store.has_integration("u1", "github", DEFAULT_ORG) is False
    # The record stays, marked inactive, and still counts for the selection.
    assert (await store.get_integration("u1", "github", DEFAULT_ORG)).is_active is False
    second = await store.store_integration("u1", "github", "t", DEFAULT_ORG, "b")
    assert not second.is_selected
    assert await store.has_integration("u1", "github", DEFAULT_ORG) is True
    assert await store.get_decrypted_auth_string(second.id, DEFAULT_ORG) == "t"
    await store.update_integration(first.id, DEFAULT_ORG, is_active=True)
    assert await store.get_decrypted_auth_string(first.id, DEFAULT_ORG) == TOKEN


async def test_delete_reselects_the_newest_remaining(harness, store, users, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    first = await store.store_integration("u1", "github", "t", DEFAULT_ORG, "a")
    await store.store_integration("u1", "github", "t", DEFAULT_ORG, "b")
    newest = await store.store_integration("u1", "github", "t", DEFAULT_ORG, "c")
    await store.store_integration("u1b", "github", "t", "org-b", "z")
    await harness.execute(
        "UPDATE third_party_integrations SET created_at = created_at + interval '1 hour', "
        "is_active = false WHERE id = :i",
        i=newest.id,
    )
    caplog.clear()
    assert await store.delete_integration(first.id, DEFAULT_ORG) is True
    assert caplog.messages == [
        f"Re-selected integration {newest.id} for user u1, connector github",
        f"Deleted integration {first.id}",
    ]
    assert await _selected(harness) == [("b", False), ("c", True)]
    assert await _selected(harness, "org-b") == [("z", True)]
    middle = await _id(harness, "b")
    caplog.clear()
    assert await store.delete_integration_by_user_identifier("u1", "github", "b", DEFAULT_ORG)
    assert caplog.messages == [f"Deleted integration {middle}"]
    assert await _selected(harness) == [("c", True)]
    await store.delete_integration(newest.id, DEFAULT_ORG)
    assert await _selected(harness) == []
    with pytest.raises(IntegrationNotFoundError):
        await store.delete_integration(newest.id, DEFAULT_ORG)
    with pytest.raises(IntegrationNotFoundError) as caught:
        await store.delete_integration_by_user_identifier("u1", "github", "c", DEFAULT_ORG)
    assert (
        str(caught.value) == "Integration not found for connector 'github' with user_identifier 'c'"
    )
    assert caught.value.details == {"connector": "github", "user_identifier": "c"}
