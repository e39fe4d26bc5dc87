"""Helpers of the native provider: user password hashing and policy, access tokens, search
text escaping and the naive-UTC clock of the native schema."""

from __future__ import annotations

import re
from datetime import UTC, datetime, timedelta
from typing import TYPE_CHECKING, Any

from korva import _engine
from korva.core._unfit_text import UNFIT_TEXT
from korva.core.crypto_config import CryptoConfig
from korva.providers.native.crypto.password_context import PasswordContext

if TYPE_CHECKING:
    from korva.core.crypto_config import PasswordHashAlgorithm

# Password policy, read afresh by validate_password (applications may assign new values).
MIN_PASSWORD_LENGTH = 8
MAX_PASSWORD_LENGTH = 128
PASSWORD_REQUIRES_UPPERCASE = True
PASSWORD_REQUIRES_LOWERCASE = True
PASSWORD_REQUIRES_DIGIT = True
PASSWORD_REQUIRES_SPECIAL = False

ALLOWED_JWT_ALGORITHMS = ["HS256", "HS384", "HS512"]


def _build_password_context() -> PasswordContext:
    # Explicit Argon2id costs from the settings' defaults, never a hashing library's.
    defaults = CryptoConfig()
    return PasswordContext(
        time_cost=defaults.argon2_time_cost,
        memory_cost=defaults.argon2_memory_cost,
        parallelism=defaults.argon2_parallelism,
    )


pwd_context = _build_password_context()

_UPPERCASE = re.compile(r"[A-Z]")
_LOWERCASE = re.compile(r"[a-z]")
_DIGIT = re.compile(r"\d")
_SPECIAL = re.compile(r"[!@#$%^&*(),.?\":{}|<>]")


def utcnow_naive() -> datetime:
    """The current UTC time without a time zone, as the native schema stores it."""
    return datetime.now(UTC).replace(tzinfo=None)


def storable_text(*values: object) -> bool:
    """Whether each value is None or text that a PostgreSQL text column can hold (no NUL
    character, no lone surrogate). Outside input that fails this can match no stored row, so
    look-ups answer "not found" for it instead of a driver error."""
    return all(
        value is None or (isinstance(value, str) and not UNFIT_TEXT.search(value))
        for value in values
    )


def verify_password(plain_password: str, hashed_password: str) -> bool:
    """Whether the password matches the stored hash (Argon2id or bcrypt)."""
    return pwd_context.verify(plain_password, hashed_password)


def get_password_hash(password: str) -> str:
    """A new Argon2id hash of the password."""
    return pwd_context.hash(password)


def detect_password_hash_algorithm(hashed_secret: str) -> PasswordHashAlgorithm:
    """The algorithm of a stored password hash, from its prefix alone."""
    from korva.core.crypto_config import PasswordHashAlgorithm

    # Every form that verify_password accepts is named, so a migrated hash can be stored.
    if hashed_secret.startswith("$argon2id$"):
        return PasswordHashAlgorithm.ARGON2ID
    if hashed_secret.startswith("$argon2i$"):
        return PasswordHashAlgorithm.ARGON2I
    if hashed_secret.startswith("$argon2d$"):
        return PasswordHashAlgorithm.ARGON2D
    if hashed_secret.startswith(("$2b$", "$2a$", "$2y$")):
        return PasswordHashAlgorithm.BCRYPT
    raise ValueError("Unrecognized password hash format. Korva supports argon2id and bcrypt only.")


class PasswordValidationError(ValueError):
    """Raised when a password does not meet the security requirements."""


def validate_password(password: str) -> None:
    """Check the password against the policy; raise for the first requirement it fails."""
    if not password:
        raise PasswordValidationError("Password is required")
    try:
        password.encode("utf-8")
    except UnicodeEncodeError:
        # A lone surrogate: no UTF-8 form, so nothing to hash.
        raise PasswordValidationError(
            "Password contains characters that cannot be stored"
        ) from None
    if len(password) < MIN_PASSWORD_LENGTH:
        raise PasswordValidationError(
            f"Password must be at least {MIN_PASSWORD_LENGTH} characters long"
        )
    if len(password) > MAX_PASSWORD_LENGTH:
        raise PasswordValidationError(f"Password must not exceed {MAX_PASSWORD_LENGTH} characters")
    if PASSWORD_REQUIRES_UPPERCASE and not _UPPERCASE.search(password):
        raise PasswordValidationError("Password must contain at least one uppercase letter")
    if PASSWORD_REQUIRES_LOWERCASE and not _LOWERCASE.search(password):
        raise PasswordValidationError("Password must contain at least one lowercase letter")
    if PASSWORD_REQUIRES_DIGIT and not _DIGIT.search(password):
        raise PasswordValidationError("Password must contain at least one digit")
    if PASSWORD_REQUIRES_SPECIAL and not _SPECIAL.search(password):
        raise PasswordValidationError("Password must contain at least one special character")


MAX_SEARCH_QUERY_LENGTH = 200


def sanitize_search_query(query: str, max_length: int = MAX_SEARCH_QUERY_LENGTH) -> str:
    """The query cut to `max_length` characters, with LIKE wildcards and backslashes escaped."""
    if not query:
        return ""
    cut = query[:max_length]
    return cut.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


def create_access_token(
    data: dict[str, Any],
    secret_key: str,
    expires_delta: timedelta | None = None,
    algorithm: str = "HS256",
) -> str:
    """A compact JWT of the claims plus "exp" (15 minutes ahead unless `expires_delta` is set)."""
    to_encode = data.copy()
    expire = datetime.now(UTC) + (expires_delta if expires_delta else timedelta(minutes=15))
    to_encode["exp"] = expire
    return _engine.jwt_encode(to_encode, secret_key, algorithm=algorithm)


def decode_access_token(
    token: str, secret_key: str, algorithms: list[str] | None = None
) -> dict[str, Any]:
    """The verified claims of a token; "exp" and "sub" are required and the expiry is checked.

    Refuses an algorithm list naming "none" or anything outside ALLOWED_JWT_ALGORITHMS before
    the token is looked at. Token failures raise the engine's JoseError.
    """
    if algorithms is None:
        algorithms = list(ALLOWED_JWT_ALGORITHMS)
    if any(alg.lower() == "none" for alg in algorithms):
        raise ValueError("The 'none' algorithm is not allowed for security reasons")
    for alg in algorithms:
        if alg not in ALLOWED_JWT_ALGORITHMS:
            raise ValueError(
                f"Algorithm '{alg}' is not in the allowed list: {ALLOWED_JWT_ALGORITHMS}"
            )
    return _engine.jwt_decode(token, secret_key, algorithms, require=["exp", "sub"])
