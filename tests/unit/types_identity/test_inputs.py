import pytest
from pydantic import ValidationError

from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
    UserUpdateInput,
)

IDENTIFIER_MESSAGE = "Either email or username must be provided"


def test_user_create_to_dict_minimal():
    d = UserCreateInput().to_dict()
    assert list(d.items()) == [
        ("is_active", True),
        ("is_verified", False),
        ("roles", []),
        ("metadata", {}),
    ]


def test_user_create_to_dict_full_and_identity():
    ident = ExternalIdentity(provider_type="k", provider_id="p", external_id="x")
    inp = UserCreateInput(
        email="A@Example.com",
        username="ann",
        roles=["r"],
        metadata={"m": 1},
        external_identity=ident,
    )
    assert "external_identity" not in inp.model_dump()
    assert "external_identity" not in inp.model_dump_json()
    d = inp.to_dict()
    assert list(d) == [
        "email",
        "username",
        "is_active",
        "is_verified",
        "roles",
        "metadata",
        "external_identity",
    ]
    assert d["external_identity"] is ident and d["roles"] == ["r"]
    assert d["email"].endswith("@example.com")


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, {}),
        ({"is_active": False}, {"is_active": False}),
        ({"display_name": None}, {}),
        ({"roles": ["admin"]}, {}),
        ({"display_name": "", "metadata": {}}, {"display_name": "", "metadata": {}}),
    ],
)
def test_user_update_to_dict(kwargs, expected):
    assert UserUpdateInput(**kwargs).to_dict() == expected


@pytest.mark.parametrize("model", [UserCreateInput, UserUpdateInput])
def test_invalid_email(model):
    with pytest.raises(ValidationError):
        model(email="not-an-address")


@pytest.mark.parametrize(
    ("kwargs", "ok"),
    [
        ({"password": "pw"}, False),
        ({"password": "pw", "username": ""}, False),
        ({"password": "pw", "username": " "}, True),
        ({"password": "pw", "email": "a@example.com"}, True),
    ],
)
def test_password_credentials_identifier(kwargs, ok):
    if ok:
        PasswordCredentials(**kwargs)
        return
    with pytest.raises(ValidationError) as info:
        PasswordCredentials(**kwargs)
    assert IDENTIFIER_MESSAGE in str(info.value)


def test_invalid_email_reported_before_identifier_check():
    with pytest.raises(ValidationError) as info:
        PasswordCredentials(email="bad", password="pw")
    assert [e["loc"] for e in info.value.errors()] == [("email",)]


def test_credentials_to_dict():
    assert list(PasswordCredentials(username="u", password="p").to_dict().items()) == [
        ("password", "p"),
        ("username", "u"),
    ]
    both = PasswordCredentials(email="a@example.com", username="u", password="p").to_dict()
    assert list(both) == ["password", "email", "username"]
    assert TokenCredentials(access_token="a", refresh_token="").to_dict() == {"access_token": "a"}
    assert TokenCredentials(access_token="a", refresh_token="r").to_dict() == {
        "access_token": "a",
        "refresh_token": "r",
    }


def test_credentials_union():
    assert isinstance(PasswordCredentials(username="u", password="p"), Credentials)
    assert isinstance(TokenCredentials(access_token="a"), Credentials)
    assert not isinstance(UserCreateInput(), Credentials)


@pytest.mark.parametrize(
    "model",
    [
        lambda: PasswordCredentials(username="user", password="hunter2-secret"),
        lambda: TokenCredentials(access_token="hunter2-secret", refresh_token="hunter2-refresh"),
    ],
)
def test_credentials_hide_secrets_in_repr(model):
    m = model()
    for text in (repr(m), str(m)):
        assert "hunter2" not in text


@pytest.mark.parametrize(
    ("model", "kwargs"),
    [
        (PasswordCredentials, {"password": "hunter2-secret"}),
        (PasswordCredentials, {"password": "hunter2-secret", "email": "bad"}),
        (TokenCredentials, {"refresh_token": "hunter2-secret"}),
        (TokenCredentials, {"access_token": "hunter2-secret", "refresh_token": 7}),
    ],
)
def test_credentials_validation_errors_do_not_echo_input(model, kwargs):
    with pytest.raises(ValidationError) as info:
        model(**kwargs)
    assert "hunter2" not in str(info.value)
    assert "input_value" not in str(info.value)


LONG = "x" * 256

ORG_BOUNDS = [
    ({"name": ""}, False),
    ({"name": "x"}, True),
    ({"name": "x" * 255}, True),
    ({"name": LONG}, False),
    ({"slug": "acme"}, True),
    ({"slug": "9lives"}, True),
    ({"slug": "acme-"}, True),
    ({"slug": "a" * 100}, True),
    ({"slug": "a" * 101}, False),
    ({"slug": "Acme"}, False),
    ({"slug": "-acme"}, False),
    ({"slug": "ac_me"}, False),
    ({"slug": "ac me"}, False),
    ({"slug": ""}, False),
    ({"owner_id": "o" * 36}, True),
    ({"owner_id": "o" * 37}, False),
    ({"description": "d" * 2000}, True),
    ({"description": "d" * 2001}, False),
]


@pytest.mark.parametrize("model", [OrganizationCreateInput, OrganizationUpdateInput])
@pytest.mark.parametrize(("kwargs", "ok"), ORG_BOUNDS)
def test_organization_bounds(model, kwargs, ok):
    if model is OrganizationCreateInput:
        kwargs = {"name": "n", **kwargs}
    if ok:
        model(**kwargs)
    else:
        with pytest.raises(ValidationError):
            model(**kwargs)


def test_organization_create_to_dict():
    d = OrganizationCreateInput(name="Acme").to_dict()
    assert list(d.items()) == [
        ("name", "Acme"),
        ("is_active", True),
        ("settings", {}),
        ("metadata", {}),
    ]
    full = OrganizationCreateInput(
        name="Acme", slug="acme", description="d", owner_id="o", settings={"a": 1}
    ).to_dict()
    assert list(full) == [
        "name",
        "slug",
        "description",
        "is_active",
        "owner_id",
        "settings",
        "metadata",
    ]
    assert full["settings"] == {"a": 1}
    with pytest.raises(ValidationError):
        OrganizationCreateInput()


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, {}),
        ({"slug": None}, {}),
        ({"is_active": False, "settings": {}}, {"is_active": False, "settings": {}}),
    ],
)
def test_organization_update_to_dict(kwargs, expected):
    assert OrganizationUpdateInput(**kwargs).to_dict() == expected
