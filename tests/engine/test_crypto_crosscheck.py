"""korva's encryption and hashing formats against the reference libraries, both directions."""

import base64
import hashlib
import json
import os
import secrets
from datetime import datetime, timedelta

import argon2
import bcrypt
import cryptography_vectors
import jwt
import pytest
from cryptography.fernet import Fernet, InvalidToken
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from passlib.context import CryptContext

from korva import _engine
from korva.core.exceptions import ConfigurationError
from korva.providers.native.crypto import (
    AesGcmEncryption,
    Argon2Hasher,
    BcryptHasher,
    VersionedFernet,
)
from korva.providers.native.crypto.password_context import PasswordContext
from korva.providers.native.utils import (
    create_access_token,
    decode_access_token,
    get_password_hash,
    verify_password,
)

FERNET_VECTORS = os.path.join(os.path.dirname(cryptography_vectors.__file__), "fernet")
FAST = {"time_cost": 1, "memory_cost": 8192, "parallelism": 1}


def load_vectors(name):
    with open(os.path.join(FERNET_VECTORS, name)) as fh:
        return json.load(fh)


def b64(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode()


# ---- Fernet ---------------------------------------------------------------------------------


@pytest.mark.parametrize("vector", load_vectors("generate.json"))
def test_fernet_generate_vectors(vector):
    fernet = _engine.Fernet(vector["secret"])
    now = int(datetime.fromisoformat(vector["now"]).timestamp())
    token = fernet._encrypt_at(vector["src"], now, bytes(vector["iv"]))
    assert token == vector["token"]


@pytest.mark.parametrize("vector", load_vectors("verify.json"))
def test_fernet_verify_vectors(vector):
    backend = VersionedFernet.from_single_key(vector["secret"])
    assert backend.decrypt("v1:" + vector["token"]) == vector["src"]


# Tokens refused only by a time-to-live check stay readable: stored values never expire.
TTL_ONLY = {"far-future TS (unacceptable clock skew)", "expired TTL"}


@pytest.mark.parametrize("vector", load_vectors("invalid.json"), ids=lambda v: v["desc"])
def test_fernet_invalid_vectors(vector):
    backend = VersionedFernet.from_single_key(vector["secret"])
    if vector["desc"] in TTL_ONLY:
        Fernet(vector["secret"].encode()).decrypt(vector["token"].encode())  # also no TTL there
        backend.decrypt("v1:" + vector["token"])
        return
    with pytest.raises(ConfigurationError, match="^Failed to decrypt data with key version 1"):
        backend.decrypt("v1:" + vector["token"])
    with pytest.raises(InvalidToken):
        Fernet(vector["secret"].encode()).decrypt(vector["token"].encode())


@pytest.mark.parametrize("plaintext", ["", "hello", "ünïcödé ✓", "x" * 4096])
def test_fernet_both_directions(plaintext):
    key = Fernet.generate_key().decode()
    backend = VersionedFernet.from_single_key(key)
    ours = backend.encrypt(plaintext)
    assert Fernet(key.encode()).decrypt(ours[3:].encode()).decode() == plaintext
    theirs = Fernet(key.encode()).encrypt(plaintext.encode()).decode()
    assert backend.decrypt("v1:" + theirs) == plaintext
    Fernet(VersionedFernet.generate_key().encode())  # our keys are valid Fernet keys


def test_fernet_rejects_what_the_reference_rejects():
    key = Fernet.generate_key().decode()
    backend = VersionedFernet.from_single_key(key)
    other = Fernet.generate_key()
    token = Fernet(other).encrypt(b"secret").decode()
    with pytest.raises(ConfigurationError):
        backend.decrypt("v1:" + token)


# ---- AES-256-GCM ----------------------------------------------------------------------------


@pytest.mark.parametrize("aad", [None, b"", b"integration:1:auth"])
@pytest.mark.parametrize("plaintext", ["", "secret", "ünïcödé" * 100])
def test_aes_gcm_both_directions(plaintext, aad):
    raw = AESGCM.generate_key(bit_length=256)
    backend = AesGcmEncryption.from_single_key(b64(raw))
    ours = base64.urlsafe_b64decode(backend.encrypt(plaintext, aad=aad)[3:])
    assert AESGCM(raw).decrypt(ours[:12], ours[12:], aad).decode() == plaintext
    nonce = secrets.token_bytes(12)
    theirs = nonce + AESGCM(raw).encrypt(nonce, plaintext.encode(), aad)
    assert backend.decrypt("v1:" + b64(theirs), aad=aad) == plaintext


@pytest.mark.parametrize(
    "password, salt, iterations",
    [(b"password", b"salt", 1), (b"", b"", 1), (b"pw" * 100, secrets.token_bytes(16), 1000)],
)
def test_pbkdf2_matches_hashlib_and_cryptography(password, salt, iterations):
    expected = hashlib.pbkdf2_hmac("sha256", password, salt, iterations, 32)
    assert _engine.pbkdf2_hmac_sha256(password, salt, iterations, 32) == expected
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations)
    derived = AesGcmEncryption.derive_pbkdf2_key(password, salt, iterations)
    assert base64.urlsafe_b64decode(derived) == kdf.derive(password) == expected
    for length in (1, 33, 64):
        assert _engine.pbkdf2_hmac_sha256(
            password, salt, iterations, length
        ) == hashlib.pbkdf2_hmac("sha256", password, salt, iterations, length)


# ---- bcrypt ---------------------------------------------------------------------------------

KEYS = ["korva_" + "A" * 43, "", "pässwörd", "k" * 72, "k" * 100, "€" * 30]


@pytest.mark.parametrize("key", KEYS)
def test_bcrypt_both_directions(key):
    hasher = BcryptHasher(rounds=4)
    prepared = hasher._prepare_input(key)
    ours = hasher.hash(key)
    assert bcrypt.checkpw(prepared, ours.encode())
    theirs = bcrypt.hashpw(prepared, bcrypt.gensalt(rounds=5)).decode()
    assert hasher.verify(key, theirs)
    assert not hasher.verify(key + "x", theirs)


@pytest.mark.parametrize("prefix", [b"2a", b"2b"])
@pytest.mark.parametrize(
    "password", [b"plain", "ünïcödé".encode(), bytes(range(1, 73)), bytes(range(128, 200))]
)
def test_bcrypt_variants_from_the_reference(prefix, password):
    stored = bcrypt.hashpw(password, bcrypt.gensalt(rounds=4, prefix=prefix))
    as_2y = b"$2y$" + stored[4:]
    for hashed in (stored, as_2y):
        assert _engine.bcrypt_verify(password, hashed)
        assert not _engine.bcrypt_verify(b"wrong", hashed)


# ---- Argon2 ---------------------------------------------------------------------------------


@pytest.mark.parametrize("key", ["korva_" + "B" * 43, "", "pässwörd", "k" * 500])
def test_argon2_both_directions(key):
    hasher = Argon2Hasher(**FAST)
    reference = argon2.PasswordHasher(**FAST)
    ours = hasher.hash(key)
    assert reference.verify(ours, key)
    assert not reference.check_needs_rehash(ours)
    theirs = reference.hash(key)
    assert hasher.verify(key, theirs)
    assert not hasher.verify(key + "x", theirs)


def test_argon2_default_costs_match_the_reference_defaults():
    ours = Argon2Hasher().hash("key")
    reference = argon2.PasswordHasher()
    assert reference.verify(ours, "key")
    assert not reference.check_needs_rehash(ours)


@pytest.mark.parametrize("variant", [argon2.Type.I, argon2.Type.D, argon2.Type.ID])
def test_argon2_variants_verify(variant):
    stored = argon2.PasswordHasher(type=variant, **FAST).hash("key")
    assert Argon2Hasher(**FAST).verify("key", stored)
    assert not Argon2Hasher(**FAST).verify("kez", stored)


def test_argon2_reference_refuses_what_we_refuse():
    stored = bcrypt.hashpw(b"key", bcrypt.gensalt(4)).decode()
    with pytest.raises(argon2.exceptions.InvalidHashError):
        argon2.PasswordHasher().verify(stored, "key")
    assert Argon2Hasher(**FAST).verify("key", stored) is False


# ---- user passwords (passlib's formats) -----------------------------------------------------


@pytest.fixture(scope="module")
def passlib_context():
    return CryptContext(schemes=["argon2", "bcrypt"], deprecated="auto", default="argon2")


def test_user_passwords_both_directions(passlib_context):
    ours = get_password_hash("Correct1horse")
    assert passlib_context.verify("Correct1horse", ours)
    assert not passlib_context.needs_update(ours)
    theirs = passlib_context.hash("Correct1horse")
    assert verify_password("Correct1horse", theirs)
    assert not verify_password("Correct1hors", theirs)


def test_passlib_bcrypt_and_old_argon2_hashes_verify(passlib_context):
    context = PasswordContext(**FAST)
    legacy = CryptContext(schemes=["bcrypt"]).hash("Legacy1pw")
    assert legacy.startswith("$2b$")
    assert context.verify("Legacy1pw", legacy) and context.needs_update(legacy)
    assert passlib_context.needs_update(legacy)
    cheap = CryptContext(
        schemes=["argon2"], argon2__memory_cost=8192, argon2__rounds=1, argon2__parallelism=1
    ).hash("Pw1pw1pw")
    assert verify_password("Pw1pw1pw", cheap)
    assert passlib_context.needs_update(cheap) == PasswordContext(
        time_cost=3, memory_cost=65536, parallelism=4
    ).needs_update(cheap)


# ---- access tokens (PyJWT) ------------------------------------------------------------------

SECRET = "k" * 64


@pytest.mark.parametrize("alg", ["HS256", "HS384", "HS512"])
def test_access_tokens_both_directions(alg):
    ours = create_access_token({"sub": "u1", "org": "o"}, SECRET, algorithm=alg)
    claims = jwt.decode(ours, SECRET, algorithms=[alg], options={"require": ["exp", "sub"]})
    assert claims["sub"] == "u1" and claims["org"] == "o"
    theirs = jwt.encode(
        {"sub": "u2", "exp": datetime.now().astimezone() + timedelta(minutes=5)},
        SECRET,
        algorithm=alg,
    )
    assert decode_access_token(theirs, SECRET)["sub"] == "u2"
