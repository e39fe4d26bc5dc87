import pydantic
import pytest

from korva.core.types import third_party
from korva.core.types.third_party import ThirdPartyIntegration

REQUIRED = {"id": "i", "user_id": "u", "connector": "github", "user_identifier": "me@x"}


def test_defaults():
    assert third_party.__all__ == ["ThirdPartyIntegration"]
    rec = ThirdPartyIntegration(**REQUIRED)
    assert rec.scopes == [] and rec.metadata == {}
    assert (rec.is_selected, rec.is_active) == (False, True)
    for field in ("auth_string_preview", "organization_id", "created_at", "updated_at"):
        assert getattr(rec, field) is None
    rec.scopes.append("read")
    assert ThirdPartyIntegration(**REQUIRED).scopes == []


@pytest.mark.parametrize("missing", list(REQUIRED))
def test_required_fields(missing):
    with pytest.raises(pydantic.ValidationError):
        ThirdPartyIntegration(**{k: v for k, v in REQUIRED.items() if k != missing})


@pytest.mark.parametrize(
    ("scopes", "scope", "expected"),
    [
        (["read", "write"], "read", True),
        (["read", "write"], "admin", False),
        (["*"], "read", False),
        (["*"], "*", True),
        ([], "*", False),
        (["read"], "READ", False),
        (["repo"], "repo:read", False),
    ],
)
def test_has_scope_is_exact(scopes, scope, expected):
    assert ThirdPartyIntegration(**REQUIRED, scopes=scopes).has_scope(scope) is expected
