"""Client half of DPoP (RFC 9449): one EC key pair per client, a fresh signed proof per request."""

import time

from korva._engine import EcPrivateKey, dpop_create_proof

# Algorithm -> curve (as the elliptic-curve libraries name it) -> JWK curve name.
_CURVE_MAP = {"ES256": "secp256r1", "ES384": "secp384r1", "ES512": "secp521r1"}
_CURVE_NAMES = {"secp256r1": "P-256", "secp384r1": "P-384", "secp521r1": "P-521"}


class DPoPClient:
    """Signs DPoP proofs with a key pair created for this client; the key never leaves it."""

    def __init__(self, algorithm: str = "ES256") -> None:
        if algorithm not in _CURVE_MAP:
            raise ValueError(
                f"Unsupported algorithm: {algorithm}. Must be one of {list(_CURVE_MAP)}"
            )
        self.algorithm = algorithm
        self._private_key = EcPrivateKey.generate(_CURVE_NAMES[_CURVE_MAP[algorithm]])
        self.jwk = self._build_jwk()

    def _build_jwk(self) -> dict:
        """The public key as a JWK: `kty`, `crv`, `x`, `y` (coordinates at full length)."""
        return self._private_key.public_jwk()

    def create_proof(
        self,
        http_method: str,
        http_url: str,
        access_token: str | None = None,
        nonce: str | None = None,
    ) -> str:
        """A new proof for one request: `htu` is the URL without its query and fragment; `ath`
        and `nonce` are added when given (an empty string counts as given)."""
        return dpop_create_proof(
            self._private_key,
            self.algorithm,
            self.jwk,
            http_method.upper(),
            http_url,
            int(time.time()),
            access_token,
            nonce,
        )

    @property
    def jwk_thumbprint(self) -> str:
        """The RFC 7638 SHA-256 thumbprint of `jwk`, the value servers bind tokens to."""
        from korva.dpop.thumbprint import compute_jwk_thumbprint

        return compute_jwk_thumbprint(self.jwk)  # type: ignore[arg-type]  # an EC public JWK
