from datetime import UTC, datetime, timedelta, timezone

import pytest
from pydantic import ValidationError

from korva.core.types import auth
from korva.core.types.auth import AuthMethod, AuthToken, ExternalIdentity, SessionInfo
from korva.core.types.credentials import UserCredentials
from korva.core.types.mfa import MFAEnrollment, MFAMethod
from korva.core.types.organization import Organization
from korva.core.types.permission import Permission
from korva.core.types.role import Role


@pytest.mark.parametrize(
    ("name", "resource", "action"),
    [
        ("users:read", "users", "read"),
        ("users:read:own", "users", "read:own"),
        ("users", None, None),
        (":read", "", "read"),
        ("users:", "users", ""),
    ],
)
def test_permission_from_name(name, resource, action):
    p = Permission.from_name(name)
    assert (p.id, p.name, p.resource, p.action) == (name, name, resource, action)
    assert (p.description, p.display_name, p.is_system, p.metadata, p.created_at) == (
        None,
        None,
        False,
        {},
        None,
    )


def test_permission_details():
    assert Permission.from_name("a:b", "Read things").description == "Read things"
    direct = Permission(id="1", name="users:read")
    assert direct.resource is None and direct.action is None

    class Sub(Permission):
        pass

    assert type(Sub.from_name("a:b")) is Sub
    with pytest.raises(TypeError):
        Permission.from_name(None)


def test_role_defaults():
    a, b = Role(id="r", name="admin"), Role(id="r2", name="x")
    assert (a.permissions, a.is_system, a.organization_id, a.metadata) == ([], False, None, {})
    assert a.permissions is not b.permissions and a.metadata is not b.metadata


def test_organization_defaults():
    a, b = Organization(id="o", name="Acme"), Organization(id="o2", name="B")
    assert a.is_active is True
    assert a.slug is a.description is a.owner_id is a.created_at is a.updated_at is None
    a.settings["x"] = 1
    assert b.settings == {} and a.metadata is not b.metadata
    assert Organization(id="o", name="n", slug="Not A Slug " * 20).slug.startswith("Not")
    assert Organization(id="o", name="n", is_active=False).is_active is False
    with pytest.raises(ValidationError):
        Organization(id="o")


def test_auth_token_defaults():
    t = AuthToken(access_token="at")
    assert (t.token_type, t.expires_at, t.refresh_token, t.refresh_expires_at, t.scope) == (
        "Bearer",
        None,
        None,
        None,
        None,
    )
    assert t.metadata == {} and t.is_expired is False


@pytest.mark.parametrize(
    ("times", "expired"),
    [
        (lambda now: (now - timedelta(seconds=1), None), True),
        (lambda now: (now + timedelta(days=1), None), False),
        (lambda now: (None, now - timedelta(days=1)), False),
        # naive times are read as UTC, as the database stores them
        (lambda now: ((now - timedelta(seconds=5)).replace(tzinfo=None), None), True),
        (lambda now: ((now + timedelta(days=1)).replace(tzinfo=None), None), False),
        # aware times in another zone compare by instant
        (lambda now: ((now + timedelta(days=1)).astimezone(timezone(timedelta(hours=-5))), None), False),
    ],
)  # fmt: skip
def test_auth_token_is_expired(times, expired):
    expires_at, refresh_expires_at = times(datetime.now(UTC))
    t = AuthToken(access_token="a", expires_at=expires_at, refresh_expires_at=refresh_expires_at)
    assert t.is_expired is expired


def test_is_expired_reads_module_clock(monkeypatch):
    fixed = datetime(2030, 1, 1, tzinfo=UTC)

    class Clock(datetime):
        @classmethod
        def now(cls, tz=None):
            return fixed

    monkeypatch.setattr(auth, "datetime", Clock)
    assert AuthToken(access_token="a", expires_at=fixed).is_expired is False
    assert AuthToken(access_token="a", expires_at=fixed - timedelta(microseconds=1)).is_expired


def test_auth_token_repr_hides_tokens():
    t = AuthToken(access_token="access-secret", refresh_token="refresh-secret", scope="read")
    for text in (repr(t), str(t)):
        assert "access-secret" not in text and "refresh-secret" not in text
        assert "read" in text
    assert t.model_dump()["access_token"] == "access-secret"


def test_external_identity():
    before = datetime.now(UTC)
    a = ExternalIdentity(provider_type="k", provider_id="p", external_id="x", junk=1)
    b = ExternalIdentity(provider_type="k", provider_id="p", external_id="y")
    assert a.groups == [] and a.attributes == {}
    assert a.groups is not b.groups and a.attributes is not b.attributes
    assert (
        a.authenticated_at.tzinfo is not None and before <= a.authenticated_at <= b.authenticated_at
    )
    naive = datetime(2024, 1, 1)
    assert (
        ExternalIdentity(
            provider_type="k", provider_id="p", external_id="x", authenticated_at=naive
        ).authenticated_at
        == naive
    )
    for bad in ({"authenticated_at": None}, {"groups": [1]}):
        with pytest.raises(ValidationError):
            ExternalIdentity(provider_type="k", provider_id="p", external_id="x", **bad)


def test_enums():
    assert [m.value for m in AuthMethod] == [
        "password", "ldap", "saml", "oauth2", "api_key", "token", "mfa",
    ]  # fmt: skip
    assert AuthMethod("api_key") is AuthMethod.API_KEY and AuthMethod.API_KEY == "api_key"
    assert str(AuthMethod.API_KEY) == "AuthMethod.API_KEY"
    assert [m.value for m in MFAMethod] == ["totp", "sms", "email", "webauthn", "backup_codes"]
    for bad in ("PASSWORD",):
        with pytest.raises(ValueError):
            AuthMethod(bad)


def test_session_info_is_plain_dict():
    s = SessionInfo(id="s1")
    assert type(s) is dict and s == {"id": "s1"}


def test_mfa_enrollment():
    a = MFAEnrollment(id="e", user_id="u", method="backup_codes", backup_codes_remaining=0)
    b = MFAEnrollment(id="e2", user_id="u", method=MFAMethod.TOTP)
    assert a.method is MFAMethod.BACKUP_CODES and a.backup_codes_remaining == 0
    assert (b.is_verified, b.is_primary, b.secret, b.phone_number, b.backup_codes_remaining) == (
        False,
        False,
        None,
        None,
        None,
    )
    assert a.metadata is not b.metadata
    with pytest.raises(ValidationError):
        MFAEnrollment(id="e", user_id="u", method="TOTP")


def test_mfa_secret_hidden_from_repr():
    e = MFAEnrollment(id="e", user_id="u", method="totp", secret="JBSWY3DPEHPK3PXP")
    assert "JBSWY3DPEHPK3PXP" not in repr(e) and "JBSWY3DPEHPK3PXP" not in str(e)
    assert e.secret == "JBSWY3DPEHPK3PXP"


def test_user_credentials():
    c = UserCredentials(id="c", user_id="u", identifier="")
    assert c.model_dump() == {
        "id": "c",
        "user_id": "u",
        "identifier": "",
        "organization_id": None,
        "is_active": True,
        "created_at": None,
        "updated_at": None,
        "last_used_at": None,
    }
    assert list(c.model_dump()) == list(UserCredentials.model_fields)
    naive, aware = datetime(2024, 1, 1), datetime(2024, 1, 1, tzinfo=UTC)
    c = UserCredentials(id="c", user_id="u", identifier="x", created_at=naive, updated_at=aware)
    assert c.created_at.tzinfo is None and c.updated_at == aware
    with pytest.raises(ValidationError):
        UserCredentials(id="c", user_id="u")
