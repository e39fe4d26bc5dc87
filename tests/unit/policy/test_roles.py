"""Standard roles, their hierarchy, provider role maps and the roles package root."""

import dataclasses
import importlib
import subprocess
import sys
import textwrap

import pytest
from support.waiting import HANG_SECONDS

import korva.core.roles as roles
from korva.core.roles import mappings, standard
from korva.core.roles.mappings import (
    ProviderType,
    get_provider_roles,
    get_standard_role_from_provider,
)
from korva.core.roles.standard import ROLE_HIERARCHY, StandardRole, get_implied_roles, role_implies

PA, OA, OM = StandardRole.PLATFORM_ADMIN, StandardRole.ORG_ADMIN, StandardRole.ORG_MEMBER


def test_standard_role_enum():
    assert [m.value for m in StandardRole] == ["platform_admin", "org_admin", "org_member"]
    assert StandardRole.__bases__ == (str, standard.Enum)
    assert StandardRole("org_admin") is OA
    assert OA == "org_admin" and hash(OA) == hash("org_admin") and "org_admin" in {OA}
    assert str(OA) == "StandardRole.ORG_ADMIN" and f"{OA}" == "StandardRole.ORG_ADMIN"
    for bad in ("ORG_ADMIN", "Org_Admin", "viewer"):
        with pytest.raises(ValueError):
            StandardRole(bad)


def test_hierarchy_table():
    assert ROLE_HIERARCHY == {PA: [OA], OA: [OM], OM: []}
    assert list(ROLE_HIERARCHY) == [PA, OA, OM]
    assert OM in ROLE_HIERARCHY and ROLE_HIERARCHY[OM] == []


@pytest.mark.parametrize(
    ("role", "expected"),
    [
        (PA, {PA, OA, OM}),
        (OA, {OA, OM}),
        (OM, {OM}),
        ("org_admin", {OA, OM}),
        ("viewer", {"viewer"}),
    ],
)
def test_get_implied_roles(role, expected):
    assert get_implied_roles(role) == expected


def test_implied_roles_keep_the_given_value_and_are_fresh_sets():
    result = get_implied_roles("org_admin")
    assert any(type(r) is str and r == "org_admin" for r in result)
    first, second = get_implied_roles(PA), get_implied_roles(PA)
    assert first is not second
    first.clear()
    assert get_implied_roles(PA) == {PA, OA, OM} and ROLE_HIERARCHY[PA] == [OA]


@pytest.mark.parametrize(
    ("higher", "lower", "expected"),
    [
        (PA, OM, True), (PA, OA, True), (OA, OM, True), (OA, OA, True),
        (OA, PA, False), (OM, OA, False), ("org_admin", "org_member", True),
        ("viewer", OM, False), ("viewer", "viewer", True),
    ],
)  # fmt: skip
def test_role_implies(higher, lower, expected):
    assert role_implies(higher, lower) is expected


def test_provider_type_enum_and_alias():
    assert [m.name for m in ProviderType] == ["STACKAUTH", "KEYCLOAK", "POSTGRESQL"]
    assert len(ProviderType) == 3
    assert list(ProviderType.__members__) == ["STACKAUTH", "KEYCLOAK", "POSTGRESQL", "NATIVE"]
    assert ProviderType.NATIVE is ProviderType.POSTGRESQL
    assert ProviderType["NATIVE"] is ProviderType.POSTGRESQL
    assert ProviderType("native") is ProviderType.POSTGRESQL
    assert ProviderType("postgresql") is ProviderType.POSTGRESQL
    assert str(ProviderType.KEYCLOAK) == "ProviderType.KEYCLOAK"
    for bad in ("Native", "NATIVE", " native", "ldap"):
        with pytest.raises(ValueError):
            ProviderType(bad)
    assert ProviderType._missing_.__annotations__ == {
        "value": "object",
        "return": "'ProviderType | None'",
    }


@pytest.mark.parametrize(
    ("role", "provider", "expected"),
    [
        ("$admin", ProviderType.STACKAUTH, OA),
        ("admin", "stackauth", OA),
        ("$member", "stackauth", OM),
        ("viewer", ProviderType.KEYCLOAK, OM),
        ("admin", "KEYCLOAK", OA),
        ("admin", "StackAuth", OA),
        ("Admin", "keycloak", None),
        ("$invite_members", "stackauth", None),
        ("$read_members", "stackauth", None),
        ("platform_admin", "native", PA),
        ("platform_admin", "NATIVE", PA),
        ("platform_admin", "Native", PA),
        ("platform_admin", ProviderType.NATIVE, PA),
        ("platform_admin", "postgresql", PA),
        ("platform_admin", "keycloak", None),
        ("platform_admin", "stackauth", None),
        ("admin", "native", None),
        ("admin", "ldap", None),
        ("admin", " keycloak", None),
        ("admin", None, None),
    ],
)
def test_get_standard_role_from_provider(role, provider, expected):
    assert get_standard_role_from_provider(role, provider) == expected


@pytest.mark.parametrize(
    ("standard_role", "provider", "expected"),
    [
        (PA, "stackauth", []), (PA, "keycloak", []), (PA, "postgresql", ["platform_admin"]),
        (OA, "stackauth", ["$admin", "admin"]), (OA, "keycloak", ["admin"]),
        (OA, "native", ["org_admin"]), (OM, ProviderType.STACKAUTH, ["$member", "member"]),
        (OM, "KEYCLOAK", ["member", "viewer"]), (OM, "postgresql", ["org_member"]),
        ("org_member", "keycloak", ["member", "viewer"]), ("viewer", "keycloak", []),
        (OA, "ldap", []), (OA, None, []),
    ],
)  # fmt: skip
def test_get_provider_roles(standard_role, provider, expected):
    assert get_provider_roles(standard_role, provider) == expected


def test_get_provider_roles_returns_new_lists():
    first = get_provider_roles(OA, "stackauth")
    first.append("x")
    assert get_provider_roles(OA, "stackauth") == ["$admin", "admin"]
    assert get_provider_roles(PA, "ldap") is not get_provider_roles(PA, "ldap")


def test_unhashable_provider_type_is_not_swallowed():
    with pytest.raises(TypeError):
        get_standard_role_from_provider("admin", ["keycloak"])


def test_tables():
    m = mappings
    assert (m.STACKAUTH_ADMIN_ROLE, m.STACKAUTH_MEMBER_ROLE) == ("$admin", "$member")
    assert list(m.STACKAUTH_TO_STANDARD.items()) == [
        ("$admin", OA),
        ("admin", OA),
        ("$member", OM),
        ("member", OM),
    ]
    assert list(m.KEYCLOAK_TO_STANDARD.items()) == [("admin", OA), ("member", OM), ("viewer", OM)]
    assert list(m.POSTGRESQL_TO_STANDARD.items()) == [
        ("org_admin", OA),
        ("org_member", OM),
        ("platform_admin", PA),
    ]
    assert m.STANDARD_TO_STACKAUTH == {OA: "$admin", OM: "$member"}
    assert m.STANDARD_TO_KEYCLOAK == {OA: "admin", OM: "member"}
    assert list(m.STANDARD_TO_POSTGRESQL.items()) == [
        (OA, "org_admin"),
        (OM, "org_member"),
        (PA, "platform_admin"),
    ]
    assert list(m.PROVIDER_MAPPINGS) == [
        ProviderType.STACKAUTH,
        ProviderType.KEYCLOAK,
        ProviderType.POSTGRESQL,
    ]
    assert m.PROVIDER_MAPPINGS[ProviderType.KEYCLOAK] is m.KEYCLOAK_TO_STANDARD
    assert m.PROVIDER_MAPPINGS[ProviderType.POSTGRESQL] is m.POSTGRESQL_TO_STANDARD
    assert not hasattr(m, "__all__") and not hasattr(standard, "__all__")


def test_role_mapping_records():
    assert mappings.STACKAUTH_MAPPING == mappings.StackAuthRoleMapping()
    assert mappings.STACKAUTH_MAPPING.admin_roles == ("$admin", "admin")
    assert mappings.STACKAUTH_MAPPING.member_roles == ("$member", "member")
    assert mappings.KEYCLOAK_MAPPING == mappings.KeycloakRoleMapping()
    assert mappings.KEYCLOAK_MAPPING.admin_roles == ("admin",)
    assert mappings.KEYCLOAK_MAPPING.member_roles == ("member", "viewer")
    with pytest.raises(dataclasses.FrozenInstanceError):
        mappings.STACKAUTH_MAPPING.admin_roles = ()
    assert hash(mappings.KeycloakRoleMapping()) == hash(mappings.KEYCLOAK_MAPPING)
    assert mappings.KeycloakRoleMapping.__annotations__ == {
        "admin_roles": "tuple[str, ...]",
        "member_roles": "tuple[str, ...]",
    }


def test_annotations_are_postponed():
    assert standard.get_implied_roles.__annotations__ == {
        "role": "StandardRole",
        "return": "set[StandardRole]",
    }
    assert standard.__annotations__ == {"ROLE_HIERARCHY": "dict[StandardRole, list[StandardRole]]"}
    assert get_standard_role_from_provider.__annotations__ == {
        "provider_role": "str",
        "provider_type": "ProviderType | str",
        "return": "StandardRole | None",
    }
    assert (
        mappings.__annotations__["PROVIDER_MAPPINGS"]
        == "dict[ProviderType, dict[str, StandardRole]]"
    )


def test_package_root_reexports():
    assert roles.__all__ == [
        "StandardRole", "ROLE_HIERARCHY", "get_implied_roles", "role_implies", "ProviderType",
        "StackAuthRoleMapping", "STACKAUTH_TO_STANDARD", "STANDARD_TO_STACKAUTH",
        "KeycloakRoleMapping", "KEYCLOAK_TO_STANDARD", "STANDARD_TO_KEYCLOAK", "PROVIDER_MAPPINGS",
        "get_standard_role_from_provider", "get_provider_roles",
    ]  # fmt: skip
    for name in roles.__all__:
        source = mappings if hasattr(mappings, name) else standard
        assert getattr(roles, name) is getattr(source, name)
    assert roles.StandardRole is standard.StandardRole
    assert roles.PROVIDER_MAPPINGS is mappings.PROVIDER_MAPPINGS
    assert roles.mappings is mappings and roles.standard is standard
    for hidden in (
        "POSTGRESQL_TO_STANDARD",
        "STANDARD_TO_POSTGRESQL",
        "STACKAUTH_MAPPING",
        "KEYCLOAK_MAPPING",
        "STACKAUTH_ADMIN_ROLE",
        "STACKAUTH_MEMBER_ROLE",
    ):
        assert not hasattr(roles, hidden)


def test_package_root_imported_first_loads_both_submodules():
    code = textwrap.dedent(
        """
        import sys
        import korva.core.roles
        print("korva.core.roles.mappings" in sys.modules, "korva.core.roles.standard" in sys.modules)
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        check=True,
        timeout=HANG_SECONDS,
    )
    assert out.stdout.split() == ["True", "True"]
    assert importlib.import_module("korva.core.roles") is roles
