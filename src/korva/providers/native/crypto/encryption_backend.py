"""The contract of the native provider's encryption backends and the stored-value format.

Every secret the native provider must read back is stored as "v{version}:{ciphertext}": the
version names the key that encrypted it, so keys rotate without migrating stored data. The value
does not name its algorithm; only a backend of the algorithm that wrote it can read it.
"""

from __future__ import annotations

import re
from abc import ABC, abstractmethod

ENCRYPTED_PATTERN = re.compile(r"^v(\d+):(.+)$")


class EncryptionBackend(ABC):
    """An encryption backend with versioned keys, fixed when the backend is built."""

    @abstractmethod
    def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
        """Encrypt under the active key version; returns "v{version}:{ciphertext}"."""

    @abstractmethod
    def decrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        """Return the plaintext of a versioned value; raises ConfigurationError when unreadable."""

    @property
    @abstractmethod
    def active_version(self) -> int:
        """The key version used for new encryptions."""

    @property
    @abstractmethod
    def available_versions(self) -> list[int]:
        """The versions for which a key is held, ascending."""

    @property
    @abstractmethod
    def algorithm_name(self) -> str:
        """The algorithm's name ("aes-256-gcm" or "fernet")."""

    @property
    def supports_aad(self) -> bool:
        """Whether encrypt and decrypt accept associated data."""
        return False

    def needs_reencryption(self, versioned_ciphertext: str) -> bool:
        """Whether the value should be rewritten under the active key.

        A value outside the format (legacy or plain) always does; otherwise only its version
        counts, whether or not a key for it is held.
        """
        match = ENCRYPTED_PATTERN.match(versioned_ciphertext)
        if not match:
            return True
        return int(match.group(1)) != self.active_version

    def reencrypt(self, versioned_ciphertext: str, *, aad: bytes | None = None) -> str:
        """Decrypt and encrypt again under the active key, with the same associated data."""
        plaintext = self.decrypt(versioned_ciphertext, aad=aad)
        return self.encrypt(plaintext, aad=aad)

    @staticmethod
    def is_encrypted(value: str | None) -> bool:
        """Whether a stored value has the versioned format (syntax only: no key is consulted)."""
        if value is None or not isinstance(value, str):
            return False
        return ENCRYPTED_PATTERN.match(value) is not None
