import pytest

from korva.core.types.user import User


def make(roles=(), **metadata):
    return User(id="u1", organization_id="o1", roles=list(roles), metadata=metadata)


@pytest.fixture(scope="module")
def roles():
    from korva.core.roles.mappings import ProviderType
    from korva.core.roles.standard import StandardRole

    return StandardRole, ProviderType


def test_defaults_and_fresh_collections():
    a, b = User(id="u", organization_id="o", bogus=1), User(id="u", organization_id="o")
    assert (a.is_active, a.is_verified) == (True, False)
    assert a.roles == [] and a.permissions == [] and a.metadata == {}
    assert a.email is a.created_at is a.last_login_at is None
    assert a.roles is not b.roles and a.metadata is not b.metadata
    assert not hasattr(a, "bogus")


@pytest.mark.parametrize("missing", ["id", "organization_id"])
def test_required_fields(missing):
    from pydantic import ValidationError

    kwargs = {"id": "u", "organization_id": "o"}
    del kwargs[missing]
    with pytest.raises(ValidationError):
        User(**kwargs)


@pytest.mark.parametrize(
    ("method", "arg", "expected"),
    [
        ("has_permission", "users:read", True),
        ("has_permission", "Users:Read", False),
        ("has_permission", "users:*", False),
        ("has_any_permission", [], False),
        ("has_any_permission", ["x", "users:read"], True),
        ("has_any_permission", "users:read", False),  # a string is iterated by character
        ("has_all_permissions", [], True),
        ("has_all_permissions", ["users:read", "x"], False),
        ("has_role", "admin", True),
        ("has_role", "Admin", False),
    ],
)
def test_name_tests(method, arg, expected):
    u = User(id="u", organization_id="o", permissions=["users:read"], roles=["admin"])
    assert getattr(u, method)(arg) is expected


def test_non_iterable_permissions_raise():
    with pytest.raises(TypeError):
        make().has_any_permission(None)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("KEYCLOAK", "KEYCLOAK"),
        ("keycloak", "KEYCLOAK"),
        ("StackAuth", "STACKAUTH"),
        ("Native", "POSTGRESQL"),
        ("postgresql", "POSTGRESQL"),
        ("okta", None),
        ("", None),
        (None, None),
    ],
)
def test_provider_type(roles, value, expected):
    _, ProviderType = roles
    got = make(provider_type=value)._get_provider_type()
    assert got is (ProviderType[expected] if expected else None)


def test_provider_type_without_lower_raises():
    with pytest.raises(AttributeError):
        make(["org_admin"], provider_type=5).get_standard_roles()


# (roles, provider_type, standard roles held, {role: (with hierarchy, without)})
RESOLUTION = [
    (
        ["$admin"],
        "stackauth",
        {"org_admin"},
        {"org_admin": (True, True), "org_member": (True, False), "platform_admin": (False, False)},
    ),
    (["platform_admin"], "keycloak", set(), {"org_member": (False, False)}),
    (
        ["platform_admin"],
        None,
        {"platform_admin"},
        {"platform_admin": (True, True), "org_admin": (True, False), "org_member": (True, False)},
    ),
    (["platform_admin"], "okta", {"platform_admin"}, {"org_member": (True, False)}),
    (["viewer"], None, {"org_member"}, {"org_member": (True, True), "org_admin": (False, False)}),
    (["admin"], None, {"org_admin"}, {"org_member": (True, False)}),  # Stack Auth map first
    (["admin"], "native", set(), {"org_admin": (False, False)}),
    (["Admin", "$read_members"], None, set(), {"org_member": (False, False)}),
    (["member", "org_admin"], "keycloak", {"org_member"}, {"org_admin": (False, False)}),
]


@pytest.mark.parametrize(("names", "provider", "held", "checks"), RESOLUTION)
def test_standard_role_resolution(roles, names, provider, held, checks):
    StandardRole, _ = roles
    u = make(names, **({"provider_type": provider} if provider is not None else {}))
    got = u.get_standard_roles()
    assert set(got) == held and len(got) == len(held)
    assert all(isinstance(r, StandardRole) for r in got)
    for role, (with_hierarchy, without) in checks.items():
        member = StandardRole(role)
        for arg in (member, role):  # the value answers as the member does
            assert u.has_standard_role(arg) is with_hierarchy
            assert u.has_standard_role(arg, respect_hierarchy=False) is without


def test_platform_admin_flag(roles):
    StandardRole, _ = roles
    u = make(is_platform_admin=True)
    assert u.get_standard_roles() == [StandardRole.PLATFORM_ADMIN]
    for role in (*StandardRole, "anything"):
        assert u.has_standard_role(role) is True
    assert u.has_standard_role(StandardRole.PLATFORM_ADMIN, respect_hierarchy=False) is True
    assert u.has_standard_role("platform_admin", respect_hierarchy=False) is True
    assert u.has_standard_role(StandardRole.ORG_ADMIN, respect_hierarchy=False) is False
    # The flag decides before the provider type is read.
    assert make(is_platform_admin=True, provider_type=5).has_standard_role("x") is True


def test_platform_admin_flag_listed_once(roles):
    StandardRole, _ = roles
    u = make(["platform_admin", "org_member"], is_platform_admin=True)
    got = u.get_standard_roles()
    assert got[0] is StandardRole.PLATFORM_ADMIN
    assert sorted(got) == sorted([StandardRole.PLATFORM_ADMIN, StandardRole.ORG_MEMBER])


@pytest.mark.parametrize("flag", ["false", "true", "yes", 1, [True], "True"])
def test_only_boolean_true_grants_platform_admin(roles, flag):
    StandardRole, _ = roles
    u = make(["org_member"], is_platform_admin=flag)
    assert StandardRole.PLATFORM_ADMIN not in u.get_standard_roles()
    assert u.has_standard_role(StandardRole.PLATFORM_ADMIN) is False
    assert u.has_standard_role(StandardRole.ORG_ADMIN) is False
    assert u.has_standard_role(StandardRole.ORG_MEMBER) is True


def test_changes_show_in_next_call(roles):
    StandardRole, _ = roles
    u = make(["org_member"])
    assert not u.has_standard_role(StandardRole.ORG_ADMIN)
    u.roles.append("org_admin")
    assert u.has_standard_role(StandardRole.ORG_ADMIN)
    u.metadata["provider_type"] = "keycloak"
    assert u.get_standard_roles() == []


def test_overridden_helper_is_used(roles):
    StandardRole, _ = roles

    class Custom(User):
        def _collect_standard_roles(self):
            return {StandardRole.ORG_ADMIN}

    u = Custom(id="u", organization_id="o")
    assert u.get_standard_roles() == [StandardRole.ORG_ADMIN]
    assert u.has_standard_role(StandardRole.ORG_MEMBER)
