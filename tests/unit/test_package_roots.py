"""The two package roots: exact exports, same objects, no optional parts loaded."""

import subprocess
import sys
import textwrap

from support.waiting import HANG_SECONDS

import korva
import korva.core
import korva.core.token_manager

NOT_AT_ROOT = {
    "AuditConfig",
    "NotSupportedError",
    "CryptoConfig",
    "ApiKeyHashAlgorithm",
    "EncryptionFailureMode",
    "ConfigIssue",
    "VerificationResult",
    "VerificationSeverity",
}
TOKEN_MANAGER_NAMES = ["ManagedToken", "RefreshStrategy", "TokenManager", "TokenManagerConfig"]


def test_export_counts_and_bindings():
    assert len(korva.core.__all__) == len(set(korva.core.__all__)) == 129
    assert len(korva.__all__) == len(set(korva.__all__)) == 125
    for name in korva.core.__all__:
        assert hasattr(korva.core, name), name
    assert NOT_AT_ROOT <= set(korva.core.__all__)


def test_root_names_are_the_core_objects():
    expected = [n for n in korva.core.__all__ if n not in NOT_AT_ROOT] + TOKEN_MANAGER_NAMES
    assert korva.__all__ == expected
    for name in korva.__all__:
        source = korva.core.token_manager if name in TOKEN_MANAGER_NAMES else korva.core
        assert getattr(korva, name) is getattr(source, name), name
    for name in NOT_AT_ROOT:
        assert not hasattr(korva, name), name
    assert not hasattr(korva.core, "TokenManager")
    assert "PasswordHashAlgorithm" in korva.__all__
    assert not hasattr(korva, "UserCreateInput")


def _fresh(code: str) -> str:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=True,
        timeout=HANG_SECONDS,
    ).stdout


def test_star_import_and_lazy_parts():
    out = _fresh(
        """
        import sys
        ns = {}
        exec("from korva import *", ns)
        names = sorted(k for k in ns if not k.startswith("__"))
        import korva
        assert names == sorted(korva.__all__), set(names) ^ set(korva.__all__)
        loaded = [m for m in sys.modules if m.startswith("korva")]
        bad = ("korva.providers", "korva.fastapi", "korva.django", "korva.dpop", "korva.client",
               "korva.cli", "korva.migration", "korva.utils", "korva.core.config",
               "korva.core.delegation_utils")
        print([m for m in loaded if any(m == b or m.startswith(b + ".") for b in bad)])
        """
    )
    assert out.strip() == "[]"


def test_version_resolution(monkeypatch):
    from importlib.metadata import PackageNotFoundError

    installed = {"korva-binary": "9.9.9"}

    def fake_version(dist):
        if dist in installed:
            return installed[dist]
        raise PackageNotFoundError(dist)

    monkeypatch.setattr("importlib.metadata.version", fake_version)
    assert korva._resolve_version() == "9.9.9"
    installed["korva"] = "1.2.3"
    assert korva._resolve_version() == "1.2.3"
    installed.clear()
    assert korva._resolve_version() == "0.0.0+dev"
    assert isinstance(korva.__version__, str)


def test_record_schemas_are_built_on_first_use():
    out = _fresh(
        """
        import korva
        from korva.core.types import User
        print(User.__pydantic_complete__)
        user = User(id="u1", email="a@example.com", username="a", organization_id="o1")
        print(user.id, User.__pydantic_complete__, korva.__version__ != "")
        """
    )
    assert out.split() == ["False", "u1", "True", "True"]


def test_root_loads_its_names_on_first_access():
    out = _fresh(
        """
        import sys
        import korva
        print(sorted(m for m in sys.modules if m.startswith("korva.") and m != "korva._engine"))
        from korva import IAMGateway
        import korva.core
        print(IAMGateway is korva.core.IAMGateway, "IAMGateway" in dir(korva))
        """
    )
    assert out.splitlines() == ["[]", "True True"]
