"""Reading a token's claims without verifying it."""

from __future__ import annotations

import base64
import json
from typing import Any

_JWT_MIN_PARTS = 3


def read_unverified_claims(token: object) -> dict[str, Any] | None:
    """The payload object of a compact JWT (its second dot-separated segment), unverified.

    None when the token is not text, has fewer than three segments or the payload is not Base64url-encoded
    JSON holding an object. Nothing here is checked: use the answer only to refuse a token or
    to read a claim of a token whose signature was verified elsewhere.
    """
    if not isinstance(token, str):
        return None
    parts = token.split(".")
    if len(parts) < _JWT_MIN_PARTS:
        return None
    segment = parts[1]
    try:
        claims = json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))
    except (ValueError, RecursionError):
        # Bad padding, non-ASCII text, undecodable bytes and bad JSON are all value errors.
        return None
    return claims if isinstance(claims, dict) else None
