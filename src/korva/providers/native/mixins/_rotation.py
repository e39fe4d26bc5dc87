"""The grace-period rule of secret rotation, shared by the API key store and the partner registry.

Both stores let a replaced secret keep working for a while after a rotation; the limit and the
wording of a refusal are one rule, so they live here once.
"""

from __future__ import annotations

# A week: the longest a replaced secret may stay valid after a rotation.
GRACE_PERIOD_MAX_SECONDS = 604800


def check_grace_period(grace_period_seconds: int | None) -> None:
    """Refuse a grace period outside 0 .. GRACE_PERIOD_MAX_SECONDS (None means no grace)."""
    if grace_period_seconds is None:
        return
    if grace_period_seconds < 0:
        raise ValueError("grace_period_seconds must be non-negative")
    if grace_period_seconds > GRACE_PERIOD_MAX_SECONDS:
        raise ValueError(
            f"grace_period_seconds {grace_period_seconds} exceeds maximum allowed value of "
            f"{GRACE_PERIOD_MAX_SECONDS} seconds (7 days)"
        )
