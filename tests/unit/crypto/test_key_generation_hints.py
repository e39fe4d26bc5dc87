"""Every text of korva's that tells a user how to make an encryption key names a way that works
with korva alone (an install of the wheel brings no cryptography package), and the key it makes
is accepted."""

from __future__ import annotations

from collections.abc import Callable

import pytest
from pydantic import ValidationError
from support.key_hints import hints_in, run_hint

from korva.core.crypto_config import CryptoConfig
from korva.core.exceptions import ConfigurationError
from korva.providers.native.config import NativeConfig
from korva.providers.native.crypto import VersionedFernet

URL = "postgresql+asyncpg://app@db.example:5432/app"
STRONG = "s" * 32


def _raised(call: Callable[[], object], kind: type[Exception]) -> str:
    with pytest.raises(kind) as info:
        call()
    return str(info.value)


def _verify_suggestion() -> str:
    (issue,) = (
        NativeConfig(database_url=URL, secret_key=STRONG, encryption_key="nope").verify().errors
    )
    assert issue.field == "encryption_key" and issue.suggestion
    return issue.suggestion


# Production is what the refusals need; the rest is the same in any environment.
TEXTS: dict[str, Callable[[], str]] = {
    "no key": lambda: _raised(lambda: VersionedFernet({}, 1), ConfigurationError),
    "invalid key": lambda: _raised(lambda: VersionedFernet({1: "short"}, 1), ConfigurationError),
    "verify's suggestion": _verify_suggestion,
    "encryption_key's description": lambda: (
        NativeConfig.model_fields["encryption_key"].description or ""
    ),
    "encryption_algorithm's description": lambda: (
        CryptoConfig.model_fields["encryption_algorithm"].description or ""
    ),
    # The documentation the refusals and the encryption errors of the mixins point at.
    "CryptoConfig's documentation": lambda: CryptoConfig.__doc__ or "",
    "third-party refusal": lambda: _raised(
        lambda: NativeConfig(database_url=URL, secret_key=STRONG), ValidationError
    ),
    "partner refusal": lambda: _raised(
        lambda: NativeConfig(
            database_url=URL,
            secret_key=STRONG,
            enable_third_party_provider=False,
            enable_partner_registry=True,
        ),
        ValidationError,
    ),
}


@pytest.mark.parametrize("source", list(TEXTS))
def test_each_key_generation_hint_runs_with_korva_alone(source, monkeypatch):
    monkeypatch.setenv("ENV", "production")
    monkeypatch.delenv("ENVIRONMENT", raising=False)
    text = TEXTS[source]()
    hints = hints_in(text)
    assert hints, text
    for code in hints:
        assert len(run_hint(code)) == 44


def test_the_third_party_refusal_names_the_other_way_out(monkeypatch):
    # Third-party integrations are on by default: a service that stores no such credentials
    # turns them off instead of keeping a key.
    monkeypatch.setenv("ENV", "production")
    monkeypatch.delenv("ENVIRONMENT", raising=False)
    assert "enable_third_party_provider=False" in TEXTS["third-party refusal"]()
    NativeConfig(database_url=URL, secret_key=STRONG, enable_third_party_provider=False)
