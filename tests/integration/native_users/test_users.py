"""User lookups, creation, update, deletion, listing and search of the native user store."""

from __future__ import annotations

import logging
import re

import pytest
from sqlalchemy.exc import IntegrityError
from support.native import native_provider
from support.native_stores import DEFAULT_ORG, StandInConfig, StoreHarness

from korva.core.exceptions import (
    ConfigurationError,
    OrganizationNotFoundError,
    RoleNotFoundError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.gateway import IAMGateway
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import PasswordCredentials, UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider
from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins._user_creation import raise_creation_conflict
from korva.providers.native.mixins._user_queries import email_as_given_to_sign_in
from korva.providers.native.mixins.user_store import NativeUserStoreMixin, PostgreSQLUserStoreMixin

LOGGER = "korva.providers.native.mixins.user_store"
SIGN_IN_PASSWORD = "Mixed-Case-Passw0rd"


@pytest.fixture
def store(harness: StoreHarness) -> NativeUserStoreMixin:
    return harness.provider(NativeUserStoreMixin)


async def _count(harness: StoreHarness, table: str) -> int:
    return await harness.scalar(f"SELECT count(*) FROM {table}")


def test_deprecated_name_is_the_same_class() -> None:
    assert PostgreSQLUserStoreMixin is NativeUserStoreMixin


async def test_lookups_are_scoped_to_the_organization(harness: StoreHarness, store) -> None:
    await harness.add_org("org-b")
    a = await store.create_user(
        UserCreateInput(email="ann@example.com", username="ann", roles=["org_admin", "org_member"]),
        DEFAULT_ORG,
    )
    b = await store.create_user(UserCreateInput(email="ann@example.com", username="ann"), "org-b")
    assert a.id != b.id
    for found in (
        await store.get_user_by_id(a.id, DEFAULT_ORG),
        await store.get_user_by_email("ann@example.com", DEFAULT_ORG),
        await store.get_user_by_username("ann", DEFAULT_ORG),
    ):
        assert found is not None and found.id == a.id
        assert sorted(found.roles) == ["org_admin", "org_member"]
        assert found.permissions == []
        assert found.metadata == {"provider_type": "postgresql"}
    assert await store.get_user_by_id(a.id, "org-b") is None
    assert (await store.get_user_by_email("ann@example.com", "org-b")).id == b.id
    # Letter case does not matter; the address is read as a sign-in reads it (trimmed).
    assert (await store.get_user_by_email("Ann@EXAMPLE.com", DEFAULT_ORG)).id == a.id
    assert (await store.get_user_by_email(" ann@example.com", DEFAULT_ORG)).id == a.id


async def test_email_lookup_keeps_the_stored_case_and_prefers_the_exact_spelling(
    harness: StoreHarness, store
) -> None:
    gateway = IAMGateway(user_store=store)
    carol = await store.create_user(UserCreateInput(email="Carol@example.com"), DEFAULT_ORG)
    found = await gateway.get_user_by_email("carol@EXAMPLE.com", DEFAULT_ORG)
    assert found.is_ok and found.value.id == carol.id and found.value.email == "Carol@example.com"
    # The unique constraint still allows spellings that differ by case: the exact one wins,
    # and a third spelling names none of them.
    other = await store.create_user(UserCreateInput(email="carol@example.com"), DEFAULT_ORG)
    assert (await store.get_user_by_email("Carol@example.com", DEFAULT_ORG)).id == carol.id
    assert (await store.get_user_by_email("carol@example.com", DEFAULT_ORG)).id == other.id
    assert await store.get_user_by_email("CAROL@example.com", DEFAULT_ORG) is None


@pytest.mark.parametrize(
    "given",
    [
        "MIXED@EXAMPLE.COM",
        "mixed@EXAMPLE.COM",
        " MIXED@example.com ",
        "MIXED@example.com",
        # Neither spelling exactly: a sign-in finds no one, and neither does the look-up.
        "Mixed@Example.com",
    ],
)
async def test_an_email_look_up_finds_the_user_a_sign_in_with_it_finds(
    harness: StoreHarness, stores_url: str, given: str
) -> None:
    url = stores_url.replace("postgresql://", "postgresql+asyncpg://", 1)
    async with native_provider(
        NativeProvider, url, auto_create_tables=False, enable_audit_log=False
    ) as provider:
        gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
        for email in ("mixed@example.com", "MIXED@example.com"):
            await provider.create_user_with_password(
                UserCreateInput(email=email), SIGN_IN_PASSWORD, DEFAULT_ORG
            )
        signed_in = await gateway.authenticate(
            PasswordCredentials(email=given, password=SIGN_IN_PASSWORD), DEFAULT_ORG
        )
        found = await gateway.get_user_by_email(given, DEFAULT_ORG)
    if signed_in.is_ok:
        assert found.is_ok and found.value.id == signed_in.user.id
        assert found.value.email == given.strip().partition("@")[0] + "@example.com"
    else:
        assert signed_in.error.code == ErrorCode.AUTHENTICATION_FAILED
        assert found.is_err and found.error.code == ErrorCode.USER_NOT_FOUND


@pytest.mark.parametrize(
    "given", ["MIXED@EXAMPLE.COM", " ann@Example.com", "Jo <jo@EXAMPLE.org>", "ü@BÜCHER.example"]
)
def test_an_address_is_read_as_a_sign_in_reads_it(given: str) -> None:
    read = email_as_given_to_sign_in(given)
    assert read == PasswordCredentials(email=given, password="x").email
    assert read.rpartition("@")[2] == read.rpartition("@")[2].lower()


def test_text_that_is_no_address_is_looked_up_as_it_is() -> None:
    assert email_as_given_to_sign_in("no address") == "no address"
    assert email_as_given_to_sign_in("a@" + "b" * 300 + ".com") == "a@" + "b" * 300 + ".com"


async def test_stored_metadata_is_decoded_and_provider_type_forced(harness, store) -> None:
    await harness.add_user("u-meta", metadata_json='{"provider_type": "keycloak", "k": 1}')
    await harness.add_user("u-bad", metadata_json="{not json")
    assert (await store.get_user_by_id("u-meta", DEFAULT_ORG)).metadata == {
        "provider_type": "postgresql",
        "k": 1,
    }
    assert (await store.get_user_by_id("u-bad", DEFAULT_ORG)).metadata == {
        "provider_type": "postgresql"
    }
    async with harness.session() as session:
        assert await store._load_user_roles(session, "nobody") == []


async def test_creation_defaults_and_generated_usernames(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    with_email = await store.create_user(
        UserCreateInput(email="jo.ng@example.com", organization_id="ignored"), DEFAULT_ORG
    )
    assert re.fullmatch(r"jo\.ng_[0-9a-f]{8}", with_email.username)
    assert with_email.organization_id == DEFAULT_ORG
    assert with_email.roles == ["org_member"]
    assert with_email.created_at is not None
    assert len(with_email.id) == 36
    bare = await store.create_user(UserCreateInput(username=""), DEFAULT_ORG)
    assert re.fullmatch(r"user_[0-9a-f]{8}", bare.username) and bare.email is None
    given = await store.create_user(
        UserCreateInput(email="x@example.com", username="kept", roles=["org_admin", "org_admin"]),
        DEFAULT_ORG,
    )
    assert given.username == "kept" and given.roles == ["org_admin"]
    assert (
        await harness.scalar("SELECT count(*) FROM user_roles WHERE user_id = :u", u=given.id) == 1
    )
    assert f"Created user {given.id} with username kept" in caplog.messages


@pytest.mark.parametrize("default_role", [None, ""])
async def test_default_role_can_be_switched_off(harness, default_role) -> None:
    store = harness.provider(
        NativeUserStoreMixin, config=StandInConfig(auto_assign_default_role=default_role)
    )
    user = await store.create_user(UserCreateInput(username="plain"), DEFAULT_ORG)
    assert user.roles == []


async def test_missing_role_rolls_back_everything(harness, store) -> None:
    with pytest.raises(RoleNotFoundError) as caught:
        await store.create_user(
            UserCreateInput(username="r", roles=["ghost", "also-ghost"]), DEFAULT_ORG
        )
    assert str(caught.value) == "Role 'ghost' not found in database"
    assert caught.value.details == {"role": "ghost"}
    await harness.execute("DELETE FROM roles WHERE name = 'org_member'")
    with pytest.raises(RoleNotFoundError, match="Role 'org_member' not found in database"):
        await store.create_user(UserCreateInput(username="r2"), DEFAULT_ORG)
    assert await _count(harness, "users") == 0


async def test_duplicates_and_missing_organization_are_classified(harness, store) -> None:
    await store.create_user(UserCreateInput(email="dup@example.com", username="dup"), DEFAULT_ORG)
    with pytest.raises(UserAlreadyExistsError) as by_email:
        await store.create_user(UserCreateInput(email="dup@example.com"), DEFAULT_ORG)
    assert str(by_email.value) == "User with email dup@example.com already exists"
    assert isinstance(by_email.value.__cause__, IntegrityError)
    # The e-mail of this second user holds "email" in its local part; the username constraint
    # decides, not the words of the error text.
    with pytest.raises(UserAlreadyExistsError) as by_username:
        await store.create_user(
            UserCreateInput(email="email-holder@example.com", username="dup"), DEFAULT_ORG
        )
    assert str(by_username.value) == "User with username dup already exists"
    with pytest.raises(ConfigurationError) as no_org:
        await store.create_user(UserCreateInput(username="lost"), "no-such-org")
    assert str(no_org.value) == (
        "Organization 'no-such-org' does not exist. "
        "Create the organization first or use auto_create_default_org=True."
    )
    # Also the organization-not-found error, which is how the gateway answers it.
    assert isinstance(no_org.value, OrganizationNotFoundError)
    assert no_org.value.details == {"organization_id": "no-such-org"}
    identity = ExternalIdentity(provider_type="kc", provider_id="p", external_id="e1")
    await store.create_user(UserCreateInput(username="i1", external_identity=identity), DEFAULT_ORG)
    with pytest.raises(UserAlreadyExistsError) as other:
        await store.create_user(
            UserCreateInput(username="i2", external_identity=identity), DEFAULT_ORG
        )
    assert str(other.value) == "User already exists"
    assert await _count(harness, "users") == 2


class _DriverError(Exception):
    def __init__(self, sqlstate: str, constraint_name: str | None) -> None:
        super().__init__("duplicate key value violates unique constraint (email, username)")
        self.sqlstate = sqlstate
        self.constraint_name = constraint_name


@pytest.mark.parametrize(
    ("sqlstate", "constraint", "expected"),
    [
        ("23505", "uq_users_email_org", "User with email e@example.com already exists"),
        ("23505", "uq_users_email", "User with email e@example.com already exists"),
        ("23505", "users_email_key", "User with email e@example.com already exists"),
        ("23505", "uq_users_username_org", "User with username u already exists"),
        ("23505", "uq_users_username", "User with username u already exists"),
        ("23505", "users_username_key", "User with username u already exists"),
        ("23505", "uq_external_identity", "User already exists"),
        ("23503", "user_roles_role_id_fkey", "User already exists"),
    ],
)
def test_integrity_mapping_by_constraint_name(sqlstate, constraint, expected) -> None:
    error = IntegrityError("INSERT", {}, _DriverError(sqlstate, constraint))
    with pytest.raises(UserAlreadyExistsError) as caught:
        raise_creation_conflict(error, {"email": "e@example.com", "username": "u"}, DEFAULT_ORG)
    assert str(caught.value) == expected and caught.value.__cause__ is error


async def test_integrity_mapping_tolerates_a_missing_email() -> None:
    # Without driver details nothing is classified, and an absent e-mail is no KeyError.
    plain = IntegrityError("INSERT", {}, Exception("uq_users_email_org"))
    with pytest.raises(UserAlreadyExistsError, match="^User already exists$"):
        raise_creation_conflict(plain, {"username": "u"}, DEFAULT_ORG)


@pytest.mark.parametrize(
    ("settings", "organization", "advice"),
    [
        (None, "acme", "Create the organization first or use auto_create_default_org=True."),
        (
            {"auto_create_default_org": False},
            "default",
            "Create the organization first or use auto_create_default_org=True.",
        ),
        # Already on: that setting would not help.
        ({}, "acme", "Create the organization first."),
        (
            {"auto_create_tables": False},
            "default",
            "Create the organization first: with auto_create_tables=False the provider does not "
            "create it on start-up.",
        ),
    ],
)
def test_a_missing_organization_is_advised_by_the_settings(
    settings, organization, advice, monkeypatch
) -> None:
    monkeypatch.setenv("ENV", "test")
    config = None if settings is None else NativeConfig(database_url="x", **settings)
    error = IntegrityError("INSERT", {}, _DriverError("23503", "fk_users_organization_id"))
    with pytest.raises(ConfigurationError) as caught:
        raise_creation_conflict(error, {"username": "u"}, organization, config=config)
    assert str(caught.value) == f"Organization '{organization}' does not exist. {advice}"


async def test_creation_links_an_external_identity(harness, store) -> None:
    identity = ExternalIdentity(
        provider_type="keycloak", provider_id="kc1", external_id="ext-1", attributes={"a": 1}
    )
    user = await store.create_user(
        UserCreateInput(username="linked", external_identity=identity), DEFAULT_ORG
    )
    assert user.metadata["external_id"] == "ext-1"
    assert user.metadata["external_provider_type"] == "keycloak"
    assert user.metadata["external_provider_id"] == "kc1"
    rows = await harness.rows("SELECT user_id, attributes_json FROM external_identities")
    assert rows == [(user.id, '{"a": 1}')]


async def test_update_writes_given_fields_only(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    user = await store.create_user(
        UserCreateInput(
            email="up@example.com", username="up", display_name="Up", metadata={"a": 1, "b": 2}
        ),
        DEFAULT_ORG,
    )
    unchanged = await store.update_user(user.id, UserUpdateInput(metadata={}), DEFAULT_ORG)
    assert unchanged.roles == ["org_member"] and unchanged.updated_at is None
    assert not any(m.startswith("Updated user") for m in caplog.messages)
    updated = await store.update_user(
        user.id, UserUpdateInput(first_name="F", metadata={"c": 3}), DEFAULT_ORG
    )
    assert updated.first_name == "F" and updated.display_name == "Up"
    assert updated.metadata == {"c": 3, "provider_type": "postgresql"}
    # The roles stay as stored, and the answer says so.
    assert updated.roles == ["org_member"] and updated.updated_at is not None
    assert f"Updated user {user.id}" in caplog.messages


async def test_update_refusals(harness, store) -> None:
    await harness.add_org("org-b")
    other = await store.create_user(UserCreateInput(username="other"), "org-b")
    with pytest.raises(UserNotFoundError) as with_values:
        await store.update_user(other.id, UserUpdateInput(first_name="X"), DEFAULT_ORG)
    assert str(with_values.value) == f"User {other.id} not found in organization {DEFAULT_ORG}"
    assert with_values.value.details == {"user_id": other.id}
    with pytest.raises(UserNotFoundError, match=f"^User {other.id} not found$"):
        await store.update_user(other.id, UserUpdateInput(), DEFAULT_ORG)
    a = await store.create_user(UserCreateInput(email="a@example.com"), DEFAULT_ORG)
    await store.create_user(UserCreateInput(email="b@example.com", username="b"), DEFAULT_ORG)
    for taken, refusal in (
        (UserUpdateInput(email="b@example.com"), "User with email b@example.com already exists"),
        (UserUpdateInput(username="b", first_name="B"), "User with username b already exists"),
    ):
        with pytest.raises(UserAlreadyExistsError) as refused:
            await store.update_user(a.id, taken, DEFAULT_ORG)
        assert str(refused.value) == refusal
        assert isinstance(refused.value.__cause__, IntegrityError)
    kept = await store.get_user_by_id(a.id, DEFAULT_ORG)
    assert (kept.email, kept.first_name) == ("a@example.com", None)


@pytest.mark.parametrize(
    ("field", "holder_org", "held", "wanted", "refusal"),
    [
        (
            "email",
            DEFAULT_ORG,
            "t@example.com",
            "t@example.com",
            "User with email {} already exists",
        ),
        ("username", DEFAULT_ORG, "taken", "taken", "User with username {} already exists"),
        # The unique constraints hold per organization, and tell spellings apart by case.
        ("email", "org-b", "t@example.com", "t@example.com", None),
        ("email", DEFAULT_ORG, "t@example.com", "T@example.com", None),
        ("username", DEFAULT_ORG, "taken", "Taken", None),
    ],
)
async def test_an_update_to_a_taken_email_or_username_answers_as_a_creation(
    harness, store, caplog, field, holder_org, held, wanted, refusal
) -> None:
    gateway = IAMGateway(user_store=store)
    await harness.add_org("org-b")
    await store.create_user(UserCreateInput(**{field: held}), holder_org)
    mover = await store.create_user(
        UserCreateInput(email="mover@example.com", username="mover"), DEFAULT_ORG
    )
    caplog.set_level(logging.DEBUG)
    created = await gateway.create_user(UserCreateInput(**{field: wanted}), DEFAULT_ORG)
    if created.is_ok:
        await store.delete_user(created.value.id, DEFAULT_ORG)  # leaves the value free again
    updated = await gateway.update_user(mover.id, UserUpdateInput(**{field: wanted}), DEFAULT_ORG)
    answers = [
        ("err", r.error.code, r.error.message) if r.is_err else ("ok", getattr(r.value, field))
        for r in (created, updated)
    ]
    expected = (
        ("ok", wanted)
        if refusal is None
        else ("err", ErrorCode.USER_ALREADY_EXISTS, refusal.format(wanted))
    )
    assert answers == [expected, expected]
    # A refusal, not a fault: nothing logged as an error, no traceback, no statement.
    assert [r for r in caplog.records if r.levelno >= logging.ERROR or r.exc_info] == []
    assert "UPDATE" not in caplog.text and "INSERT" not in caplog.text
    stored = await store.get_user_by_id(mover.id, DEFAULT_ORG)
    before = {"email": "mover@example.com", "username": "mover"}[field]
    assert getattr(stored, field) == (wanted if refusal is None else before)


async def test_delete_removes_what_hangs_on_the_user(harness, store, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    identity = ExternalIdentity(provider_type="kc", provider_id="p", external_id="gone")
    user = await store.create_user(
        UserCreateInput(username="gone", external_identity=identity), DEFAULT_ORG
    )
    await harness.execute(
        "INSERT INTO local_credentials (user_id, hashed_secret, algo) VALUES (:u, 'h', 'x')",
        u=user.id,
    )
    assert await store.delete_user(user.id, DEFAULT_ORG) is True
    assert f"Deleted user {user.id}" in caplog.messages
    for table in ("users", "user_roles", "external_identities", "local_credentials"):
        assert await _count(harness, table) == 0
    with pytest.raises(UserNotFoundError, match="not found in organization default"):
        await store.delete_user(user.id, DEFAULT_ORG)


async def test_list_users_pages_in_a_stable_order(harness, store) -> None:
    # All rows share one creation time, so only the identifier orders them.
    ids = [f"u-{i:02d}" for i in range(12)]
    for user_id in reversed(ids):
        await harness.add_user(user_id)
    await harness.execute("UPDATE users SET created_at = '2026-01-01 00:00:00'")
    pages = [await store.list_users(DEFAULT_ORG, offset, 5) for offset in (0, 5, 10)]
    assert [u.id for page in pages for u in page] == ids
    assert all(u.roles == [] for u in pages[0])
    assert await store.list_users(DEFAULT_ORG, 12, 5) == []
    assert await store.list_users("org-without-users") == []


@pytest.mark.parametrize(
    ("listing", "bounds", "field"),
    [
        ("list", {"offset": -1}, "offset"),
        ("list", {"limit": -3}, "limit"),
        ("list", {"offset": 2**63}, "offset"),
        ("search", {"limit": -1}, "limit"),
        ("search", {"limit": 2**63}, "limit"),
    ],
)
async def test_a_bound_no_page_can_have_is_refused_by_name(
    harness, store, listing, bounds, field
) -> None:
    await harness.add_user("someone")
    page = {
        "list": lambda **kw: store.list_users(DEFAULT_ORG, **kw),
        "search": lambda **kw: store.search_users("some", DEFAULT_ORG, **kw),
    }[listing]
    with pytest.raises(ValidationError) as refused:
        await page(**bounds)
    assert refused.value.details["field"] == field
    assert await store.list_users(DEFAULT_ORG, 2**63 - 1, 2**63 - 1) == []


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("", {"pct", "under", "back", "spaces", "upper"}),
        ("50%", {"pct"}),
        ("a_b", {"under"}),
        ("x\\y", {"back"}),
        ("   ", {"spaces"}),
        ("MIXED", {"upper"}),
        ("nothing-like-this", set()),
    ],
)
async def test_search_escapes_wildcards_and_ignores_case(harness, store, query, expected) -> None:
    await harness.add_user("pct", display_name="50% off")
    await harness.add_user("under", display_name="a_b")
    await harness.add_user("back", display_name="x\\y")
    await harness.add_user("spaces", display_name="a   b")
    await harness.add_user("upper", first_name="mixed")
    found = await store.search_users(query, DEFAULT_ORG)
    assert {u.username for u in found} == expected


async def test_search_reads_the_first_200_characters(harness, store) -> None:
    await harness.add_user("long", email="x" * 200 + "@example.com")
    assert len(await store.search_users("x" * 200 + "z" * 100, DEFAULT_ORG)) == 1
    assert await store.search_users("x" * 199 + "z", DEFAULT_ORG) == []
