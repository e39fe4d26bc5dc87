"""The password hashing context behind user password storage.

New hashes are Argon2id PHC strings with explicit costs; Argon2 strings of any variant and
bcrypt strings ("$2a$", "$2b$", "$2y$") verify, in the formats that the common Python password
libraries read and write. The work runs in korva's native engine with the GIL released.
"""

from __future__ import annotations

from korva import _engine
from korva.providers.native.crypto._hash_costs import exceeds_cost_bound

_BCRYPT_PREFIXES = ("$2a$", "$2b$", "$2y$")
_ARGON2_PREFIXES = ("$argon2id$", "$argon2i$", "$argon2d$")
_ARGON2_VERSION = 0x13
_BCRYPT_MAX_BYTES = 72


class _NotEncodable(ValueError):
    pass


def _secret_bytes(secret: str | bytes) -> bytes:
    if isinstance(secret, str):
        # The codec's own error carries the whole password: raised outside the handler, the
        # new error keeps no reference to it (not even as a suppressed context).
        try:
            return secret.encode("utf-8")
        except UnicodeEncodeError:
            pass
        raise _NotEncodable("password is not encodable as UTF-8 (lone surrogate)")
    if isinstance(secret, bytes):
        return secret
    raise TypeError(f"secret must be str or bytes, not {type(secret).__name__}")


def _hash_text(hash: str | bytes) -> str:
    if isinstance(hash, bytes):
        try:
            return hash.decode("ascii")
        except UnicodeDecodeError:
            pass
        raise ValueError("hash could not be identified")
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
        A password that cannot be hashed (text with lone surrogates, NUL bytes for bcrypt) and
        a hash whose costs are above the verification bound never verify.
        """
        if hash is None:
            self._dummy_verify(secret)
            return False
        text = _hash_text(hash)
        try:
            secret_bytes = _secret_bytes(secret)
        except _NotEncodable:
            secret_bytes = None
        if text.startswith(_ARGON2_PREFIXES):
            if exceeds_cost_bound(text) or secret_bytes is None:
                return False
            return _engine.argon2_verify(text, secret_bytes)
        if text.startswith(_BCRYPT_PREFIXES):
            if exceeds_cost_bound(text) or secret_bytes is None:
                return False
            # bcrypt reads at most 72 bytes; hashes from other systems were made that way.
            truncated = secret_bytes[:_BCRYPT_MAX_BYTES]
            if b"\0" in truncated:
                # bcrypt's interface ends its input at a NUL: no such password can match.
                return False
            return _engine.bcrypt_verify(truncated, text)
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
        try:
            secret_bytes = _secret_bytes(secret)
        except _NotEncodable:
            secret_bytes = b""
        _engine.argon2_verify(self._dummy_hash, secret_bytes)
