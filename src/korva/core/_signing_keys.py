"""Which signing keys korva refuses outside a development environment.

The built-in development key is published with the library, and an empty key is no key: anyone
could mint tokens that either would verify. Both are refused wherever a token or a binding tag
is signed or verified, unless ENV (or ENVIRONMENT) names a development environment.
"""

from __future__ import annotations

import os

from korva.core.exceptions import ConfigurationError

_DEFAULT_DEV_SECRET_KEY = "korva-local-signing-phrase-swap-before-use"

_DEVELOPMENT_ENVIRONMENTS = frozenset({"development", "dev", "local", "test", "testing", "ci"})
_MIN_SECRET_LENGTH = 32


def _environment_name() -> str:
    # ENV wins whenever it is set, even to the empty string; no trimming.
    if "ENV" in os.environ:
        return os.environ["ENV"]
    return os.environ.get("ENVIRONMENT", "production")


def is_development_environment() -> bool:
    """Whether ENV (or, when ENV is unset, ENVIRONMENT) names a development environment."""
    return _environment_name().lower() in _DEVELOPMENT_ENVIRONMENTS


def signing_key_refused(secret_key: str | None) -> bool:
    """Whether `secret_key` may not sign or verify anything here.

    Outside a development environment the built-in development key and an empty key are
    refused: anyone who has read the published default could otherwise mint valid tokens.
    """
    if secret_key and secret_key != _DEFAULT_DEV_SECRET_KEY:
        return False
    return not is_development_environment()


def require_signing_key(secret_key: str | None, setting: str = "secret_key") -> str:
    """`secret_key` itself, or a ConfigurationError naming `setting` when it is refused."""
    if signing_key_refused(secret_key):
        raise ConfigurationError(
            f"{setting} is empty or the built-in development key, which cannot sign or verify "
            f"tokens outside development. Set {setting} to your own random key of at least "
            f"{_MIN_SECRET_LENGTH} characters (or ENV=development for local work)."
        )
    return secret_key or ""
