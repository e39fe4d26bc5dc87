"""korva's native engine (private interface)."""

from collections.abc import Buffer, Iterable, Mapping
from typing import Any, Literal


class InvalidTag(Exception):
    """AES-GCM authentication failed (wrong key, AAD or data)."""

class InvalidToken(Exception):
    """A Fernet token was rejected (key, signature or format)."""

class JoseError(ValueError):
    """
    A token, key or JOSE structure was refused. `kind` names the reason: invalid_input, invalid_signature, unsupported, expired, not_yet_valid, claim_invalid, crypto_failure or internal. Messages never contain token or key material.
    """

    kind: str = 'internal'

class DPoPRefusal(Exception):
    """
    A DPoP proof was refused: args are (error_code, message) and `check` names the rule that refused it. The Python layer turns it into DPoPValidationError.
    """

    check: str = 'malformed'

def crypto_urlsafe_b64decode(data: str | Buffer) -> bytes:
    """
    URL-safe Base64 decoding with the host's lenient rules (both alphabets, padding required, stray characters skipped).
    """

def split_versioned(text: str) -> tuple[int, str] | None:
    """
    (version, payload) of a "v{version}:{payload}" text, or None when it is outside the format; the same answer as ENCRYPTED_PATTERN.match.
    """

def generate_encryption_key() -> str:
    """A new random 32-byte key as padded URL-safe Base64 (44 characters)."""

class AesGcm:
    """AES-256-GCM under one 32-byte key."""

    def __init__(self, key: Buffer) -> None: ...

    def seal(self, plaintext: str, aad: Buffer | None = None) -> str:
        """
        Encrypts with a fresh nonce; returns URL-safe Base64 of nonce, ciphertext and tag.
        """

    def open(self, data: Buffer, aad: Buffer | None = None) -> str:
        """
        Decrypts nonce || ciphertext || tag to text; raises InvalidTag when authentication fails, ValueError when the plaintext is not UTF-8.
        """

class Fernet:
    """Fernet tokens under one key (no time-to-live)."""

    def __init__(self, key: str | Buffer) -> None: ...

    def encrypt(self, data: str) -> str:
        """A new token (current time, fresh IV) as text."""

    def decrypt(self, token: str | Buffer) -> str:
        """
        The plaintext of a token as text; raises InvalidToken when the token is rejected, ValueError when the plaintext is not UTF-8.
        """

def pbkdf2_hmac_sha256(password: Buffer, salt: Buffer, iterations: int, length: int = 32) -> bytes:
    """PBKDF2 with HMAC-SHA256 (GIL released)."""

def bcrypt_hash(password: Buffer, rounds: int) -> str:
    """
    A new "$2b$" bcrypt hash (GIL released). Input: at most 72 bytes, no NUL.
    """

def bcrypt_verify(password: Buffer, hashed_password: str | Buffer) -> bool:
    """
    Whether the input matches a "$2a$", "$2b$" or "$2y$" hash (GIL released); ValueError for a malformed hash or an unusable input.
    """

def argon2id_hash(password: Buffer, time_cost: int, memory_cost: int, parallelism: int, salt_len: int = 16, hash_len: int = 32) -> str:
    """
    A new Argon2id (v=19) PHC string with a fresh salt (GIL released); ValueError for costs past what verification accepts (2 GiB, 100 passes, 64 lanes, 8 GiB-passes).
    """

def argon2_verify(hash: str | Buffer, password: Buffer) -> bool:
    """
    Whether the password matches an Argon2 PHC string (variant from its prefix; GIL released); False without running Argon2 when the string asks for more than 2 GiB, 100 passes, 64 lanes or 8 GiB-passes; ValueError when the string is not a usable Argon2 hash.
    """

def argon2_parameters(hash: str | Buffer) -> tuple[str, int, int, int, int, int, int]:
    """
    (variant, version, memory_cost, time_cost, parallelism, salt_len, hash_len) of an Argon2 PHC string; ValueError when it is malformed.
    """

def hash_cost_over_bound(hash: str | Buffer) -> tuple[str, str] | None:
    """
    (algorithm, costs) of a well-formed bcrypt or Argon2 hash whose costs are above what one verification may run (such a hash never verifies), else None.
    """

def dpop_validate_proof(dpop_proof: str, http_method: str, http_url: str, access_token: str | None, allowed_algorithms: Iterable[str], window: int, now: int, expected_nonce: str | None) -> tuple[str, str, str, int, str | None, str | None, str]:
    """
    Validates a DPoP proof against a request. Returns (jti, htm, htu, iat, ath, nonce, jwk_thumbprint); raises DPoPRefusal when the proof is refused.
    """

def dpop_extract_header(dpop_proof: str, allowed_algorithms: Iterable[str]) -> tuple[str, dict[str, Any]]:
    """
    Rules 1 to 8 of a proof's header: returns (alg, jwk); raises DPoPRefusal.
    """

def dpop_verify_signature(dpop_proof: str, alg: str, jwk: Mapping[str, Any], now: int) -> dict[str, Any]:
    """
    Rules 9 to 12: the key, the signature and the registered claims; returns the claims.
    """

def dpop_check_claims(claims_json: str, http_method: str, http_url: str, window: int, access_token: str | None, expected_nonce: str | None, now: int) -> None:
    """Rules 13 to 18 on a claims set given as JSON text; raises DPoPRefusal."""

def dpop_check_access_token_hash(claims_json: str, access_token: str | None) -> None:
    """
    Rules 16 and 17 on a claims set given as JSON text; raises DPoPRefusal.
    """

def dpop_jwk_thumbprint(jwk: Mapping[str, Any]) -> str | None:
    """
    RFC 7638 SHA-256 thumbprint of an EC or RSA JWK mapping; None for another key type.
    """

def dpop_normalize_url(url: str) -> str:
    """
    scheme://netloc/path of a URL as urllib.parse.urlparse splits it; ValueError when the parser refuses the URL.
    """

class DPoPNonceStore:
    """Single-use server nonces (thread-safe)."""

    def __init__(self) -> None: ...

    def generate(self, now: float, lifetime: float, max_size: int) -> str | None:
        """A new nonce, or None when the pool is full."""

    def validate(self, nonce: object, now: float, lifetime: float) -> bool:
        """True once for an issued, unexpired nonce, which is consumed."""

    def sweep(self, now: float, lifetime: float) -> None:
        """Drops every expired nonce."""

    def snapshot(self) -> dict[str, float]:
        """A copy of the pool: nonce -> issue time."""

    def __len__(self) -> int: ...

class DPoPReplayCache:
    """Accepted proof identifiers (thread-safe)."""

    def __init__(self) -> None: ...

    def check_and_store(self, jti: str, now: float, ttl: float, max_size: int, hold: float = ...) -> bool:
        """
        True when jti is new (then stored until ttl passes and hold is reached).
        """

    def sweep(self, now: float, ttl: float) -> None:
        """Drops every expired identifier."""

    def snapshot(self) -> dict[str, float]:
        """A copy of the cache: jti -> first-seen time."""

    def __len__(self) -> int: ...

def dpop_proof_state_key(jwk_thumbprint: str, jti: str) -> bytes:
    """The 32-byte key under which a store remembers an accepted proof."""

def dpop_nonce_state_key(nonce: str) -> bytes:
    """The 32-byte key under which a store remembers a used nonce."""

class DPoPDigestStore:
    """
    Remembered 32-byte keys with their expiry, in fixed-size slots (thread-safe).
    """

    def __init__(self, max_entries: int) -> None: ...

    def add(self, key: bytes, expires_at: int, now: int) -> Literal['added', 'present', 'full']:
        """
        Remembers key until expires_at (Unix seconds) unless a live entry holds it.
        """

    def contains(self, key: bytes, now: int) -> bool:
        """Whether a live entry holds key."""

    def live(self, now: int) -> int:
        """The number of live entries (a scan of the table)."""

    @property
    def slots(self) -> int:
        """Slots of the table now."""

    @property
    def max_slots(self) -> int:
        """Slots of the table at its largest."""

    def memory_bytes(self) -> int:
        """Bytes held by the table now."""

    SLOT_BYTES: int = 36

class DPoPNonceKey:
    """Issues and checks server nonces under a secret (wiped when freed)."""

    def __init__(self, secret: bytes) -> None: ...

    def issue(self, now: int) -> str:
        """A new nonce issued at now (Unix seconds)."""

    def check(self, nonce: object, now: int, lifetime: int) -> int | None:
        """
        The issue time of a nonce made under this secret within lifetime of now, or None.
        """

def dpop_create_proof(key: EcPrivateKey, algorithm: str, jwk: Mapping[str, Any], htm: str, http_url: str, iat: int, access_token: str | None, nonce: str | None) -> str:
    """
    Signs a DPoP proof with an EcPrivateKey; htu is the URL without query and fragment.
    """

class JwkPublicKey:
    """An EC or RSA public key imported from a JWK, for verifying."""

    @staticmethod
    def from_jwk(jwk: dict[str, Any]) -> JwkPublicKey:
        """
        Imports the public part of an EC (P-256/384/521, point checked on the curve) or RSA (2048 to 16384 bits) JWK; raises JoseError.
        """

    @property
    def kty(self) -> str: ...

class EcPrivateKey:
    """An EC key pair for signing proofs."""

    @staticmethod
    def generate(crv: str = 'P-256') -> EcPrivateKey:
        """A new key on "P-256", "P-384" or "P-521"."""

    @staticmethod
    def from_jwk(jwk: dict[str, Any]) -> EcPrivateKey:
        """Imports a private EC JWK ("crv", "x", "y", "d")."""

    @property
    def crv(self) -> str: ...

    def public_jwk(self) -> dict[str, Any]:
        """The public JWK: {"kty", "crv", "x", "y"} in that order."""

    def private_jwk(self) -> dict[str, Any]:
        """The public JWK followed by the private scalar "d"."""

    def public_key(self) -> JwkPublicKey:
        """The matching JwkPublicKey."""

def jwt_encode(claims: dict[str, Any], key: str | bytes | EcPrivateKey, algorithm: str = 'HS256', headers: dict[str, Any] | None = None) -> str:
    """
    Signs a claims dict as a compact JWT. The header is {"alg", "typ": "JWT"} plus `headers`, members sorted. Top-level exp/iat/nbf datetimes become NumericDates (a naive datetime is UTC). HS* take a str/bytes secret, ES* an EcPrivateKey.
    """

def jwt_decode(token: str | bytes, key: str | bytes | JwkPublicKey, algorithms: Iterable[str], *, audience: str | Iterable[str] | None = None, issuer: str | None = None, require: Iterable[str] | None = None, verify_exp: bool = True, verify_nbf: bool = True, verify_iat: bool = True, verify_aud: bool = True, leeway: float = 0.0, skew: float = 0.0, now: float | None = None) -> dict[str, Any]:
    """
    Verifies a compact JWT (header alg must be in `algorithms` and fit the key), checks the registered claims against `now` (default: the system clock) and returns the claims as a dict. `leeway` seconds of tolerance hold for exp, nbf and iat; `skew` further seconds for nbf and iat alone (the issuer's clock may run ahead of this one). Raises JoseError.
    """

def jwt_header(token: str | bytes) -> dict[str, Any]:
    """The protected header of a compact JWS, unverified."""

def jwk_thumbprint(jwk: dict[str, Any]) -> str:
    """
    RFC 7638 SHA-256 thumbprint of an EC or RSA JWK (base64url, no padding).
    """

def access_token_hash(access_token: str | bytes) -> str:
    """
    The DPoP ath value: base64url SHA-256 of the token's ASCII bytes, no padding.
    """

def hmac_sha256_hex(key: str | bytes, message: str | bytes) -> str:
    """Lower-case hex HMAC-SHA256 of message under key (text as UTF-8)."""

def constant_time_equal(a: str | bytes, b: str | bytes) -> bool:
    """
    Whether two values are equal, compared in constant time (text as UTF-8). Text with no UTF-8 form and values of different lengths compare unequal.
    """

def mfa_binding_tag(secret_key: str, challenge_id: str, organization_id: str, provider_id: str, external_id: str) -> str:
    """
    The hex HMAC-SHA256 tag binding a pending MFA sign-in to its external identity.
    """

class ApiKeyMemo:
    """
    Remembers which API key last verified against a stored hash, so a repeated request skips the slow hash check. Keeps only a keyed MAC of the key; thread-safe, bounded (least recently used entries go first).
    """

    def __init__(self, capacity: int = 10000) -> None: ...

    def check(self, presented_key: str, stored_hash: str) -> bool:
        """Whether presented_key is the key remembered for stored_hash."""

    def remember(self, presented_key: str, stored_hash: str) -> None:
        """Records that presented_key verified against stored_hash."""

    def forget(self, stored_hash: str) -> None:
        """Drops the entry for stored_hash, if any."""

    def clear(self) -> None:
        """Drops every entry."""

    def __len__(self) -> int: ...

def scope_matches(granted: str, required: str) -> bool:
    """
    Whether one granted scope covers the required scope (wildcards on the granted side only).
    """

def is_permitted(granted_scopes: Iterable[str], required_scope: str) -> bool:
    """Whether at least one granted scope covers the required scope."""
