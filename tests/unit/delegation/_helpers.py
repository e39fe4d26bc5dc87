"""Shared values and builders for the delegation tests."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

from korva.core.types.delegation import (
    DelegationLink,
    DelegationScope,
    PrincipalType,
)

SECRET = "s3cret-key-for-delegation-tests-0123456789"


def make_link(principal_id: str, kind: PrincipalType, scopes: list[str], **kw) -> DelegationLink:
    return DelegationLink(
        principal_id=principal_id,
        principal_type=kind,
        delegated_at=kw.pop("delegated_at", datetime(2025, 1, 2, 3, 4, 5, tzinfo=UTC)),
        scope=DelegationScope(scopes=scopes),
        **kw,
    )


def in_one_hour() -> datetime:
    return datetime.now(UTC) + timedelta(hours=1)
