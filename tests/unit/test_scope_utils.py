import pytest

from korva.core import scope_utils
from korva.core.scope_utils import is_permitted, scope_matches

CASES = [
    ("calendar:read", "calendar:read", True),
    ("*", "calendar:read", True),
    ("*", "read", True),
    ("calendar:*", "calendar:read", True),
    ("api:*", "docs:read", False),
    ("*:read", "docs:read", True),
    ("*:read", "api:write", False),
    ("users:read", "users:write", False),
    ("read", "read", True),
    ("read", "api:read", False),
    ("api:read", "read", False),
    ("api:read", "api:*", False),
    ("api:read", "*", False),
    ("*", "*", True),
    ("calendar:*", "calendar:events:read", True),
    ("*:read", "calendar:events:read", False),
    ("calendar:events:*", "calendar:events:read", False),
    ("*:*", "calendar:*", True),
    ("*:*", "*:read", True),
    ("*:*", "calendar:read", False),
    ("calendar:*", "Calendar:read", False),
    ("", "", True),
    ("", "x", False),
    ("*:", "calendar:", True),
    ("*:", "calendar:read", False),
    ("calendar:*", "calendar:r\udcffad", True),
]


@pytest.mark.parametrize(("granted", "required", "expected"), CASES)
def test_scope_table(granted, required, expected):
    assert scope_matches(granted, required) is expected
    assert scope_matches(granted=granted, required=required) is expected
    assert is_permitted([granted], required) is expected


def test_module_surface():
    assert scope_utils.__all__ == ["is_permitted", "scope_matches"]


@pytest.mark.parametrize(
    "granted",
    [["x", "calendar:*"], {"calendar:*"}, ("calendar:*",), (g for g in ["a", "calendar:*"])],
)
def test_is_permitted_accepts_any_iterable(granted):
    assert is_permitted(granted, "calendar:read")
    assert is_permitted(granted_scopes=[], required_scope="*") is False


def test_is_permitted_stops_at_first_match():
    def scopes():
        yield "calendar:*"
        raise AssertionError("looked past the first match")

    assert is_permitted(scopes(), "calendar:read")


@pytest.mark.parametrize(
    ("granted_scopes", "required"),
    [(None, "x"), (["nope", None], "calendar:read"), (["calendar:read"], None)],
)
def test_non_text_values_raise_type_error(granted_scopes, required):
    with pytest.raises(TypeError):
        is_permitted(granted_scopes, required)


def test_equality_decides_before_type_checks():
    assert is_permitted(["calendar:*", None], "calendar:read")
    assert scope_matches(None, None) is True
