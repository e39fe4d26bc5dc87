"""Mirroring gateway users into the project's user model."""

from __future__ import annotations

import logging
import uuid

import pytest
from django.conf import settings
from django.contrib.auth import get_user_model
from django.test import override_settings

from korva.core.types.user import User
from korva.django.conf import reload_settings
from korva.django.user_sync import UserSynchronizer, get_user_synchronizer

Member = get_user_model()


def identity(**fields) -> User:
    fields.setdefault("id", f"user-{uuid.uuid4()}")
    fields.setdefault("organization_id", "org-1")
    return User(**fields)


@pytest.fixture
def sync() -> UserSynchronizer:
    return UserSynchronizer(cache_seconds=0)


def test_create_link_and_update(sync):
    person = identity(email="Jane.Doe@example.com", display_name="Jane Doe", is_active=True)
    created = sync.sync_user(person)
    assert (created.username, created.first_name, created.last_name) == ("Jane.Doe", "Jane", "Doe")
    assert created.korva_id == person.id and created._korva_user is person
    assert not created.has_usable_password()

    changed = person.model_copy(update={"email": "jane@example.com", "is_active": False})
    again = sync.sync_user(changed)
    assert again.pk == created.pk
    again.refresh_from_db()
    assert (again.email, again.is_active) == ("jane@example.com", False)
    # A missing value never clears a stored one.
    sync.sync_user(changed.model_copy(update={"email": None}))
    again.refresh_from_db()
    assert again.email == "jane@example.com"


def test_username_generation(sync):
    for expected in ["Jane.Doe", "Jane.Doe_1", "Jane.Doe_2"]:
        assert (
            sync.sync_user(identity(email=f"Jane.Doe@{uuid.uuid4().hex}.test")).username == expected
        )
    made = sync.sync_user(identity(display_name="Mary Ann Smith"))
    assert (made.username, made.first_name, made.last_name) == (
        "mary_ann_smith",
        "Mary",
        "Ann Smith",
    )
    anonymous = identity()
    assert sync.sync_user(anonymous).username == f"user_{anonymous.id[:8]}"


def test_an_existing_row_is_linked_by_email(sync, caplog):
    row = Member.objects.create(username="jane", email="JANE@example.com")
    person = identity(email="jane@example.com")
    with caplog.at_level(logging.INFO, logger="korva.django.user_sync"):
        assert sync.sync_user(person).pk == row.pk
    row.refresh_from_db()
    assert row.korva_id == person.id
    assert "Linked Korva ID to Django user" in caplog.messages


@pytest.mark.parametrize(
    "existing",
    [{"is_staff": True}, {"is_superuser": True}, {"korva_id": "user-someone-else"}],
)
def test_no_takeover_by_email(sync, existing):
    row = Member.objects.create(username="admin", email="admin@example.com", **existing)
    person = identity(email="admin@example.com")
    got = sync.sync_user(person)
    assert got is None or got.pk != row.pk
    row.refresh_from_db()
    assert (row.is_staff, row.is_superuser, row.korva_id) == (
        existing.get("is_staff", False),
        existing.get("is_superuser", False),
        existing.get("korva_id"),
    )


def test_no_takeover_among_several_matches(sync):
    staff = Member.objects.create(username="a", email="dup@example.com", is_staff=True)
    plain = Member.objects.create(username="b", email="DUP@example.com")
    person = identity(email="dup@example.com")
    assert sync.sync_user(person).pk == plain.pk
    staff.refresh_from_db()
    assert staff.korva_id is None


def test_no_takeover_on_a_username_clash(sync):
    # Another account holds the identity's username: the identity gets an account of its own.
    root = Member.objects.create(username="root", email="root@example.com", is_staff=True)
    person = identity(email="root@example.com", username="root")
    with override_settings(KORVA={}):
        created = sync._create_user(person)
    assert (created.username, created.korva_id) == ("root_1", person.id)
    root.refresh_from_db()
    assert root.korva_id is None


def test_cache(gateway):
    with override_settings(KORVA={"CACHE_USER_SECONDS": 60}):
        reload_settings()
        sync = get_user_synchronizer()
        person = identity(email="cached@example.com", first_name="Old")
        first = sync.sync_user(person)
        renamed = person.model_copy(update={"first_name": "New"})
        hit = sync.sync_user(renamed)
        assert hit.pk == first.pk and hit.first_name == "Old"
        assert hit._korva_user is renamed  # for permission checks
        sync.invalidate_cache(person.id)
        assert sync.sync_user(renamed).first_name == "New"
        first.delete()
        recreated = sync.sync_user(renamed)
        assert recreated.pk != first.pk


@pytest.mark.parametrize("setting", ["USER_MODEL_SYNC", "JIT_PROVISIONING_ENABLED"])
def test_switches(sync, setting):
    with override_settings(KORVA={setting: False}):
        reload_settings()
        assert sync.sync_user(identity(email="off@example.com")) is None
    assert not Member.objects.filter(email="off@example.com").exists()


def test_a_claim_is_decided_by_the_link_itself(sync, monkeypatch):
    row = Member.objects.create(username="shared", email="shared@example.com")
    assert sync.sync_user(identity(email="shared@example.com")).pk == row.pk
    # A second identity whose look-up saw the row unclaimed a moment before the first claimed
    # it: the link's uniqueness refuses the claim, and the second identity gets its own row.
    monkeypatch.setattr(UserSynchronizer, "_may_take_over", lambda self, user, korva_id: True)
    second = sync.sync_user(identity(email="shared@example.com"))
    assert second.pk != row.pk and second.username == "shared_1"


def test_a_concurrent_creation_of_the_same_identity_returns_the_winner(sync):
    person = identity(email="race@example.com")
    winner = sync._create_user(person)
    assert sync._create_user(person).pk == winner.pk
    assert Member.objects.filter(email="race@example.com").count() == 1


def test_the_links_need_the_application(sync):
    from django.core.exceptions import ImproperlyConfigured

    apps = [app for app in settings.INSTALLED_APPS if app != "korva.django"]
    with override_settings(INSTALLED_APPS=apps), pytest.raises(ImproperlyConfigured) as raised:
        sync.sync_user(identity(email="nowhere@example.com"))
    assert "add 'korva.django' to INSTALLED_APPS" in str(raised.value)
