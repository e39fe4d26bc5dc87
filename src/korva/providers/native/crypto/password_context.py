"""The password hashing context behind user password storage.

New hashes are Argon2id PHC strings with explicit costs; Argon2 strings of any variant and
bcrypt strings ("$2a$", "$2b$", "$2y$") verify, in the formats that the common Python password
libraries read and write. The work runs in korva's native engine with the GIL released.
"""

from __future__ import annotations

from korva import _engine

_BCRYPT_PREFIXES = ("$2a$", "$2b$", "$2y$")
_ARGON2_PREFIXES = ("$argon2id$", "$argon2i$", "$argon2d$")
_ARGON2_VERSION = 0x13
_BCRYPT_MAX_BYTES = 72


def _secret_bytes(secret: str | bytes) -> bytes:
    if isinstance(secret, str):
        try:
            return secret.encode("utf-8")
        except UnicodeEncodeError:
            # The codec's own error would quote part of the password.
            raise ValueError("password is not encodable as UTF-8 (lone surrogate)") from None
    if isinstance(secret, bytes):
        return secret
    raise TypeError(f"secret must be str or bytes, not {type(secret).__name__}")


def _hash_text(hash: str | bytes) -> str:
    if isinstance(hash, bytes):
        try:
            return hash.decode("ascii")
        except UnicodeDecodeError:
            raise ValueError("hash could not be identified") from None
    if isinstance(hash, str):
        return hash
    raise TypeError(f"hash must be str or bytes, not {type(hash).__name__}")


class PasswordContext:
    """hash / verify / needs_update over Argon2id (default) and bcrypt (accepted, deprecated)."""

    def __init__(
        self,
        *,
        time_cost: int,
        memory_cost: int,
        parallelism: int,
        salt_len: int = 16,
        hash_len: int = 32,
    ) -> None:
        self.time_cost = time_cost
        self.memory_cost = memory_cost
        self.parallelism = parallelism
        self.salt_len = salt_len
        self.hash_len = hash_len
        self._dummy_hash: str | None = None

    def __repr__(self) -> str:
        return (
            f"PasswordContext(schemes=['argon2', 'bcrypt'], default='argon2', "
            f"time_cost={self.time_cost}, memory_cost={self.memory_cost}, "
            f"parallelism={self.parallelism})"
        )

    def hash(self, secret: str | bytes) -> str:
        """A new Argon2id hash of the secret with a fresh salt."""
        return _engine.argon2id_hash(
            _secret_bytes(secret),
            self.time_cost,
            self.memory_cost,
            self.parallelism,
            self.salt_len,
            self.hash_len,
        )

    def verify(self, secret: str | bytes, hash: str | bytes | None) -> bool:
        """Whether the secret matches the stored hash.

        A hash of None never verifies (after a dummy check of the same cost, so a missing user
        takes as long as a wrong password); an unrecognised or malformed hash raises ValueError.
        """
        if hash is None:
            self._dummy_verify(secret)
            return False
        text = _hash_text(hash)
        secret_bytes = _secret_bytes(secret)
        if text.startswith(_ARGON2_PREFIXES):
            return _engine.argon2_verify(text, secret_bytes)
        if text.startswith(_BCRYPT_PREFIXES):
            # bcrypt reads at most 72 bytes; hashes from other systems were made that way.
            return _engine.bcrypt_verify(secret_bytes[:_BCRYPT_MAX_BYTES], text)
        raise ValueError("hash could not be identified")

    def needs_update(self, hash: str | bytes) -> bool:
        """Whether the hash should be replaced: bcrypt, another Argon2 variant or version, or
        costs and sizes other than this context's."""
        text = _hash_text(hash)
        if text.startswith(_ARGON2_PREFIXES):
            variant, version, memory, time, lanes, _salt_len, hash_len = _engine.argon2_parameters(
                text
            )
            return (
                variant != "argon2id"
                or version != _ARGON2_VERSION
                or memory != self.memory_cost
                or time != self.time_cost
                or lanes != self.parallelism
                or hash_len != self.hash_len
            )
        if text.startswith(_BCRYPT_PREFIXES):
            return True
        raise ValueError("hash could not be identified")

    def _dummy_verify(self, secret: str | bytes) -> None:
        if self._dummy_hash is None:
            self._dummy_hash = self.hash(b"korva dummy password")
        _engine.argon2_verify(self._dummy_hash, _secret_bytes(secret))
