"""Local password sign-in, token hand-over, and the multi-factor answers."""

from __future__ import annotations

import asyncio
import threading
from datetime import UTC, datetime, timedelta

import pytest
from sqlalchemy import select
from support.native import native_provider

from korva.core.exceptions import ConfigurationError, InvalidCredentialsError
from korva.core.types.inputs import PasswordCredentials, TokenCredentials
from korva.core.types.mfa import MFAMethod
from korva.core.types.user import User
from korva.providers.native.mixins import auth as auth_module
from korva.providers.native.models import LocalCredentialModel

from .conftest import PASSWORD, CoreProvider


class Creds:
    """Any object with to_dict serves as credentials."""

    def __init__(self, **data):
        self.data = data

    def to_dict(self):
        return dict(self.data)


async def test_sign_in_by_email_and_username(provider, make_user):
    row = await make_user(
        email="alice@example.com", username="Alice", display_name="Alice A", first_name="Al"
    )
    started = datetime.now(UTC)
    identity = await provider.authenticate(
        PasswordCredentials(email="  ALICE@Example.com ", password=PASSWORD), "default"
    )
    assert (identity.provider_type, identity.provider_id) == ("postgresql", "postgresql")
    assert identity.external_id == row.id and identity.email == "alice@example.com"
    assert (identity.username, identity.display_name, identity.first_name) == (
        "Alice",
        "Alice A",
        "Al",
    )
    assert identity.last_name is None
    assert identity.groups == [] and identity.attributes == {}
    assert identity.authenticated_at >= started

    by_name = await provider.authenticate(Creds(username=" Alice ", password=PASSWORD), "default")
    assert by_name.external_id == row.id
    # The e-mail decides when both are given.
    assert (
        await provider.authenticate(
            Creds(email="alice@example.com", username="nobody", password=PASSWORD), "default"
        )
    ).external_id == row.id


@pytest.mark.parametrize(
    ("data", "message"),
    [
        ({}, "Password is required"),
        ({"username": "x", "password": ""}, "Password is required"),
        ({"password": PASSWORD}, "Username or email is required"),
        ({"username": "alice", "password": PASSWORD}, "Invalid credentials"),  # case-sensitive
        ({"email": "   ", "password": PASSWORD}, "Invalid credentials"),
        (
            {"email": "bob@example.com", "username": "Bob", "password": PASSWORD},
            "Invalid credentials",
        ),
        ({"username": "Alice", "password": "wrong-password"}, "Invalid credentials"),
        # Identifiers no text column can hold: refused like an unknown user, not a driver error.
        ({"username": "Al\x00ice", "password": PASSWORD}, "Invalid credentials"),
        ({"username": "\ud800", "password": PASSWORD}, "Invalid credentials"),
        ({"email": "alice\x00@example.com", "password": PASSWORD}, "Invalid credentials"),
    ],
)
async def test_refusals(provider, make_user, data, message):
    await make_user(email="alice@example.com", username="Alice")
    with pytest.raises(InvalidCredentialsError) as refused:
        await provider.authenticate(Creds(**data), "default")
    assert str(refused.value) == message
    assert refused.value.error_code == "invalid_credentials" and refused.value.details == {}


async def test_token_credentials_organizations_and_missing_credential(provider, make_user):
    await make_user(email="carol@example.com", username="Carol", organization_id="acme")
    await make_user(email="dave@example.com", username="Dave", password=None)
    with pytest.raises(InvalidCredentialsError, match="Password is required"):
        await provider.authenticate(TokenCredentials(access_token="t"), "default")
    for org in ("default", "", "no-such-org", "acme\x00", "\udfff"):
        with pytest.raises(InvalidCredentialsError, match="^Invalid credentials$"):
            await provider.authenticate(Creds(email="carol@example.com", password=PASSWORD), org)
    # A user without a password reads like any other refusal.
    with pytest.raises(InvalidCredentialsError, match="^Invalid credentials$"):
        await provider.authenticate(Creds(username="Dave", password=PASSWORD), "default")


async def test_email_matches_without_regard_to_case(provider, make_user):
    carol = await make_user(email="Carol@Example.com", username="Carol")
    for given in ("carol@example.com", " CAROL@EXAMPLE.COM ", "Carol@Example.com"):
        identity = await provider.authenticate(Creds(email=given, password=PASSWORD), "default")
        assert identity.external_id == carol.id and identity.email == "Carol@Example.com"

    # Two stored spellings that differ only by case: the exact one is meant; any other
    # spelling names neither.
    upper = await make_user(email="DAN@example.com", username="Dan1")
    lower = await make_user(email="dan@example.com", username="Dan2")
    for given, row in (("DAN@example.com", upper), ("dan@example.com", lower)):
        identity = await provider.authenticate(Creds(email=given, password=PASSWORD), "default")
        assert identity.external_id == row.id
    with pytest.raises(InvalidCredentialsError, match="^Invalid credentials$"):
        await provider.authenticate(Creds(email="Dan@Example.com", password=PASSWORD), "default")


@pytest.mark.parametrize("account", ["unknown", "no-password", "wrong-password", "inactive"])
async def test_account_refusals_read_alike_and_cost_one_verification(
    provider, make_user, monkeypatch, account
):
    await make_user(username="Known")
    await make_user(username="NoPassword", password=None)
    await make_user(username="Inactive", is_active=False)
    username, password = {
        "unknown": ("Nobody", PASSWORD),
        "no-password": ("NoPassword", PASSWORD),
        "wrong-password": ("Known", "Wrong-Horse-9"),
        "inactive": ("Inactive", PASSWORD),
    }[account]
    verified = []
    real_verify = auth_module.verify_password

    def verify(plain, hashed):
        verified.append(hashed)
        return real_verify(plain, hashed)

    monkeypatch.setattr(auth_module, "verify_password", verify)
    with pytest.raises(InvalidCredentialsError) as refused:
        await provider.authenticate(Creds(username=username, password=password), "default")
    assert str(refused.value) == "Invalid credentials" and refused.value.details == {}
    # The same work whether or not the account exists or has a password: without a stored
    # hash, one made with the current parameters stands in.
    assert len(verified) == 1
    if account in ("unknown", "no-password"):
        current = auth_module.get_password_hash("x")
        assert verified[0].rsplit("$", 2)[0] == current.rsplit("$", 2)[0]


async def test_deactivated_user_cannot_sign_in(provider, make_user):
    await make_user(username="Eve", is_active=False)
    for password in (PASSWORD, "wrong"):
        with pytest.raises(InvalidCredentialsError) as refused:
            await provider.authenticate(Creds(username="Eve", password=password), "default")
        assert str(refused.value) == "Invalid credentials"


async def test_repeated_failures_change_nothing(provider, make_user):
    row = await make_user(username="Frank")
    for _ in range(5):
        with pytest.raises(InvalidCredentialsError):
            await provider.authenticate(Creds(username="Frank", password="nope"), "default")
    assert await provider.authenticate(Creds(username="Frank", password=PASSWORD), "default")
    async with provider._session_factory() as session:
        cred = (
            await session.execute(
                select(LocalCredentialModel).where(LocalCredentialModel.user_id == row.id)
            )
        ).scalar_one()
    assert cred.algo == "bcrypt"


async def test_password_check_runs_off_the_event_loop(provider, make_user, monkeypatch):
    await make_user(username="Gina")
    loop_thread = threading.current_thread()
    seen = []
    real_verify = auth_module.verify_password

    def verify(plain, hashed):
        seen.append(threading.current_thread())
        return real_verify(plain, hashed)

    monkeypatch.setattr(auth_module, "verify_password", verify)
    await provider.authenticate(Creds(username="Gina", password=PASSWORD), "default")
    assert seen and seen[0] is not loop_thread


async def test_hosting_off_touches_nothing(config_for):
    config = config_for(enable_auth_hosting=False)
    provider = CoreProvider(config)
    try:
        with pytest.raises(ConfigurationError, match="Local authentication is not enabled"):
            await provider.authenticate(Creds(), "default")
        assert provider._tables_created is False
    finally:
        await provider.close()


async def test_validate_and_revoke_token_hand_over(provider, make_user):
    row = await make_user(display_name="Shown", first_name="F")
    token = await provider.create_session(User(id=row.id, organization_id="default"), "default")
    identity = await provider.validate_token(token.access_token, "default")
    assert identity.external_id == row.id and identity.email == row.email
    assert (identity.display_name, identity.first_name, identity.last_name) == (None, None, None)
    assert await provider.revoke_token(token.access_token, "default") is True
    assert await provider.validate_token(token.access_token, "default") is None
    assert await provider.revoke_token("garbage", "default") is False


async def test_multi_factor_answers(provider):
    assert await provider.is_mfa_required("u", "o") is False
    assert await provider.is_mfa_enabled("nobody", "nowhere") is False
    first = await provider.get_mfa_enrollments("u", "o")
    first.append("x")
    assert await provider.get_mfa_enrollments("u", "o") == []
    assert await provider.generate_backup_codes("u", "o") == []
    assert await provider.generate_backup_codes("u", "o", 10) == []
    assert await provider.verify_mfa_enrollment("e", "123456") is False
    assert await provider.remove_mfa_enrollment("e") is False
    assert await provider.verify_mfa_challenge("c", "123456") is False
    assert await provider.verify_backup_code("u", "code", "o") is False
    for method in MFAMethod:
        with pytest.raises(NotImplementedError, match="MFA enrollment is not implemented"):
            await provider.enroll_mfa("u", method, "o")
    for args in (("u", "o"), ("u", "o", MFAMethod.TOTP)):
        with pytest.raises(NotImplementedError, match="MFA challenges are not implemented"):
            await provider.create_mfa_challenge(*args)
    with pytest.raises(TypeError):
        await provider.is_mfa_required(user_id="u", organization_id="o")


async def test_multi_factor_answers_yield_once(provider):
    order = []

    async def other():
        order.append("other")

    task = asyncio.ensure_future(other())
    assert await provider.is_mfa_enabled("u", "o") is False
    order.append("answer")
    await task
    assert order == ["other", "answer"]


async def test_token_lifetime_record(config_for, make_user):
    row = await make_user()
    async with native_provider(CoreProvider, config_for(token_expiry_hours=2)) as two_hours:
        token = await two_hours.create_session(
            User(id=row.id, organization_id="default"), "default"
        )
        assert token.expires_at - datetime.now(UTC) > timedelta(hours=1, minutes=59)
