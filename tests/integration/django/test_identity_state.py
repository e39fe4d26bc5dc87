"""A Django session does not outlive its korva identity: once the identity is deactivated or
deleted, korva's backend no longer restores the session's user and grants nothing through
Django's permission API, however the account was reached. Django's asynchronous permission
checks answer as the synchronous ones do."""

from __future__ import annotations

import uuid

import pytest
from asgiref.sync import async_to_sync
from django.contrib.auth import get_user_model
from django.test import Client
from support.gateway_fakes import spy

from korva.core.types.inputs import UserUpdateInput
from korva.django.utils import run_sync

memory_only = pytest.mark.parametrize("world", ["memory"], indirect=True)


def sign_in(client: Client, token: str, organization: str) -> int:
    answer = client.post("/login/", {"token": token, "organization_id": organization})
    assert answer.status_code == 200, answer.content
    return int(answer.json()["pk"])


def allowed(client: Client, perm: str) -> tuple[bool, bool]:
    """What the session's user is granted by `has_perm`, and by `ahas_perm` in an async view."""
    return (
        client.get(f"/can/{perm}/").json()["allowed"],
        client.get(f"/acan/{perm}/").json()["allowed"],
    )


def end(world, user, how: str) -> None:
    if how == "deactivated":
        update = UserUpdateInput(is_active=False)
        assert run_sync(world.gateway.update_user(user.id, update, world.org)).is_ok
    else:
        assert run_sync(world.provider.delete_user(user.id, world.org))


@pytest.mark.parametrize("how", ["deactivated", "deleted"])
def test_a_session_ends_with_its_identity(world, how):
    user, token = world.user(permissions=["doc:read"])
    client = Client()
    pk = sign_in(client, token, world.org)
    assert client.get("/whoami/").json()["django_user"] is not None
    assert allowed(client, "doc:read") == (True, True)

    end(world, user, how)
    assert client.get("/whoami/").json()["django_user"] is None
    assert client.cookies["sessionid"].value == ""  # flushed
    assert allowed(client, "doc:read") == (False, False)
    # The account reached another way (a view's own query, the admin's) holds nothing either.
    account = get_user_model().objects.get(pk=pk)
    assert account.is_active  # the row itself is untouched
    assert (account.has_perm("doc:read"), async_to_sync(account.ahas_perm)("doc:read")) == (
        False,
        False,
    )


def test_an_account_signed_in_by_its_local_password(world):
    """A local account claimed by an identity keeps its password and Django's model backend
    signs it in; korva's permissions still follow the identity's state."""
    unique = uuid.uuid4().hex[:8]
    email = f"local-{unique}@example.com"
    get_user_model().objects.create_user(f"local-{unique}", email, "local password")
    user, token = world.user(permissions=["doc:read"], email=email)
    sign_in(Client(), token, world.org)  # the identity claims the account
    client = Client()
    assert client.login(username=f"local-{unique}", password="local password")
    assert allowed(client, "doc:read") == (True, True)
    end(world, user, "deactivated")
    assert allowed(client, "doc:read") == (False, False)


@memory_only
def test_one_session_check_per_request_that_asks_for_its_user(world):
    """The session's korva session, checked once, gives the identity its permission checks
    ask about; a request that never asks for its user checks nothing."""
    _, token = world.user(permissions=["doc:read"])
    client = Client()
    sign_in(client, token, world.org)
    checks = spy(world.provider, "validate_session")
    look_ups = spy(world.provider, "get_user_by_id")
    assert allowed(client, "doc:read") == (True, True)
    assert (len(checks.calls), look_ups.calls) == (2, [])  # one for each request
    assert client.get("/health/").status_code == 200
    assert len(checks.calls) == 2


# Checks of Django's user API with their arguments and answer: korva's permission held by the
# user, one granted by the gateway only, one not held. Korva hands out no permission lists and
# no Django module permissions, and this account has no Django model permissions of its own.
CHECKS = [
    ("has_perm", ("doc:read",), True),
    ("has_perm", ("doc:approve",), True),
    ("has_perm", ("doc:write",), False),
    ("has_perms", (["doc:read", "doc:approve"],), True),
    ("has_perms", (["doc:read", "doc:write"],), False),
    ("has_module_perms", ("doc",), False),
    ("get_all_permissions", (), set()),
    ("get_user_permissions", (), set()),
    ("get_group_permissions", (), set()),
]


@memory_only
@pytest.mark.parametrize(("check", "args", "answer"), CHECKS)
def test_async_checks_answer_as_the_sync_ones(world, check, args, answer):
    _, token = world.user(permissions=["doc:read"])

    async def approval_only(user_id, permission, organization_id, resource_id=None):
        return permission == "doc:approve"

    world.provider.check_permission = approval_only
    pk = sign_in(Client(), token, world.org)
    accounts = get_user_model().objects  # each check on a fresh object, as a new request has
    assert getattr(accounts.get(pk=pk), check)(*args) == answer
    assert async_to_sync(getattr(accounts.get(pk=pk), "a" + check))(*args) == answer
