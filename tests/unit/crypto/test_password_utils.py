"""User password hashing, algorithm detection and the password policy."""

import pytest

from korva.core.crypto_config import CryptoConfig, PasswordHashAlgorithm
from korva.providers.native import utils
from korva.providers.native.crypto.password_context import PasswordContext
from korva.providers.native.utils import (
    PasswordValidationError,
    detect_password_hash_algorithm,
    get_password_hash,
    validate_password,
    verify_password,
)


@pytest.fixture
def policy(monkeypatch):
    """Lets a test change the module's policy settings and restores them afterwards."""

    def set_(name, value):
        monkeypatch.setattr(utils, name, value)

    return set_


def test_policy_defaults():
    assert (utils.MIN_PASSWORD_LENGTH, utils.MAX_PASSWORD_LENGTH) == (8, 128)
    assert utils.PASSWORD_REQUIRES_UPPERCASE and utils.PASSWORD_REQUIRES_LOWERCASE
    assert utils.PASSWORD_REQUIRES_DIGIT and not utils.PASSWORD_REQUIRES_SPECIAL


@pytest.mark.parametrize(
    "password, message",
    [
        ("", "Password is required"),
        (None, "Password is required"),
        ("Abcde1!", "Password must be at least 8 characters long"),
        ("abc", "Password must be at least 8 characters long"),
        ("Abcdefg1" + "x" * 121, "Password must not exceed 128 characters"),
        ("abcdefg1", "Password must contain at least one uppercase letter"),
        ("ABCDEFG1", "Password must contain at least one lowercase letter"),
        ("Abcdefgh", "Password must contain at least one digit"),
        ("Ébcdefg1", "Password must contain at least one uppercase letter"),
        # A lone surrogate has no UTF-8 form: nothing to hash.
        ("Abcdefg1\udc80", "Password contains characters that cannot be stored"),
    ],
)
def test_validate_password_refusals(password, message):
    with pytest.raises(PasswordValidationError) as info:
        validate_password(password)
    assert str(info.value) == message
    assert isinstance(info.value, ValueError)


@pytest.mark.parametrize("password", ["Abcdefg1", "Abcdefg1" + "x" * 120, "Abcdefg١", "  Abcd 1  "])
def test_validate_password_accepts(password):
    assert validate_password(password) is None


def test_special_characters_policy(policy):
    policy("PASSWORD_REQUIRES_SPECIAL", True)
    with pytest.raises(PasswordValidationError) as info:
        validate_password("Abcdefg1")
    assert str(info.value) == "Password must contain at least one special character"
    validate_password("Abcdefg1!")
    for not_special in ["-", "_", " ", "\\"]:
        with pytest.raises(PasswordValidationError):
            validate_password("Abcdefg1" + not_special)
    for special in '!@#$%^&*(),.?":{}|<>':
        validate_password("Abcdefg1" + special)


def test_policy_read_afresh(policy):
    policy("MIN_PASSWORD_LENGTH", 12)
    with pytest.raises(PasswordValidationError) as info:
        validate_password("Abcdefghij1")
    assert str(info.value) == "Password must be at least 12 characters long"
    policy("MAX_PASSWORD_LENGTH", 20)
    with pytest.raises(PasswordValidationError, match="^Password must not exceed 20 characters$"):
        validate_password("Abcdefghij1" * 2)
    policy("PASSWORD_REQUIRES_DIGIT", False)
    validate_password("Abcdefghijkl")


def test_get_password_hash_uses_argon2id_with_the_settings_costs():
    defaults = CryptoConfig()
    h = get_password_hash("Correct1horse")
    assert h.startswith(
        f"$argon2id$v=19$m={defaults.argon2_memory_cost},t={defaults.argon2_time_cost},"
        f"p={defaults.argon2_parallelism}$"
    )
    assert detect_password_hash_algorithm(h) is PasswordHashAlgorithm.ARGON2ID
    assert verify_password("Correct1horse", h) is True
    assert verify_password("Correct1hors", h) is False
    other = get_password_hash("Correct1horse")
    assert other != h and verify_password("Correct1horse", other)


@pytest.fixture(scope="module")
def fast_context():
    return PasswordContext(time_cost=1, memory_cost=8192, parallelism=1)


def test_context_verifies_bcrypt_and_other_argon2_variants(fast_context):
    import bcrypt

    for prefix in (b"2b", b"2a"):
        stored = bcrypt.hashpw(b"pw", bcrypt.gensalt(4, prefix=prefix)).decode()
        assert fast_context.verify("pw", stored) and not fast_context.verify("px", stored)
        assert detect_password_hash_algorithm(stored) is PasswordHashAlgorithm.BCRYPT
        assert fast_context.needs_update(stored) is True
    y = bcrypt.hashpw(b"pw", bcrypt.gensalt(4)).decode().replace("$2b$", "$2y$")
    assert fast_context.verify("pw", y)


def test_context_truncates_long_passwords_for_bcrypt_like_bcrypt_does(fast_context):
    import bcrypt

    stored = bcrypt.hashpw(b"p" * 72, bcrypt.gensalt(4)).decode()
    assert fast_context.verify("p" * 72 + "tail", stored)


def test_context_errors(fast_context):
    for bad in ["plain", "", "$ARGON2ID$v=19$m=8192,t=1,p=1$abc$def", "$2x$04$" + "a" * 53]:
        with pytest.raises(ValueError, match="hash could not be identified"):
            fast_context.verify("pw", bad)
    with pytest.raises(ValueError):
        fast_context.verify("pw", "$argon2id$v=19$m=1$broken")
    with pytest.raises(ValueError):
        fast_context.verify("pw", "$2b$04$short")
    with pytest.raises(TypeError):
        fast_context.verify(None, fast_context.hash("pw"))
    assert fast_context.verify("pw", None) is False


def test_context_needs_update(fast_context):
    assert fast_context.needs_update(fast_context.hash("pw")) is False
    assert PasswordContext(time_cost=2, memory_cost=8192, parallelism=1).needs_update(
        fast_context.hash("pw")
    )
    argon2i = "$argon2i$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$sQnd4eqt/oilahmEsDKq6p0AMD3LnliVIe+6WJxMXdw"
    assert fast_context.verify("secret", argon2i)
    assert fast_context.needs_update(argon2i) is True
    with pytest.raises(ValueError):
        fast_context.needs_update("plain")
    assert "memory_cost" in repr(fast_context)


@pytest.mark.parametrize(
    ("hashed", "algorithm"),
    [
        ("$argon2id$v=19$m=1", PasswordHashAlgorithm.ARGON2ID),
        ("$argon2i$v=19$m=1", PasswordHashAlgorithm.ARGON2I),
        ("$argon2d$v=19$m=1", PasswordHashAlgorithm.ARGON2D),
        ("$2b$04$abc", PasswordHashAlgorithm.BCRYPT),
        ("$2a$04$abc", PasswordHashAlgorithm.BCRYPT),
        ("$2y$04$abc", PasswordHashAlgorithm.BCRYPT),
    ],
)
def test_detect_names_every_form_that_verifies(hashed, algorithm):
    assert detect_password_hash_algorithm(hashed) is algorithm


@pytest.mark.parametrize(
    "hashed, message",
    [
        (
            "$2x$04$abc",
            "Unrecognized password hash format. Korva supports argon2id and bcrypt only.",
        ),
        (
            "$ARGON2ID$v=19",
            "Unrecognized password hash format. Korva supports argon2id and bcrypt only.",
        ),
        ("", "Unrecognized password hash format. Korva supports argon2id and bcrypt only."),
        (
            "plain text",
            "Unrecognized password hash format. Korva supports argon2id and bcrypt only.",
        ),
    ],
)
def test_detect_refusals(hashed, message):
    with pytest.raises(ValueError) as info:
        detect_password_hash_algorithm(hashed)
    assert str(info.value) == message
    assert not isinstance(info.value, PasswordValidationError)
