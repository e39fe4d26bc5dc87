"""Fixtures of the SSO partner registry tests: one private database with the native schema and a
partner-registry provider on the native base, built afresh for every test."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from typing import Any

import pytest
from sqlalchemy.ext.asyncio import AsyncEngine
from support.native import native_provider, private_database
from support.native_keys import CountingHasher

from korva.providers.native.mixins.base import NativeBaseMixin
from korva.providers.native.mixins.partner_registry import NativePartnerRegistryMixin

_FROM_CONFIG = object()


class PartnerProvider(NativeBaseMixin, NativePartnerRegistryMixin):
    """The registry on the native base. Tests may wire an organization provider and replace the
    encryption backend (the configured one by default; None for none)."""

    organization_provider: Any = None
    backend: Any = _FROM_CONFIG

    @property
    def hasher(self) -> CountingHasher:
        return self._hasher  # type: ignore[return-value]

    def _get_organization_provider(self) -> Any:
        return self.organization_provider

    def _get_encryption_backend(self) -> Any:
        if self.backend is _FROM_CONFIG:
            return super()._get_encryption_backend()
        return self.backend


class Organizations:
    """An organization provider that knows a fixed set of identifiers."""

    def __init__(self, *known: str) -> None:
        self.known = set(known)
        self.asked: list[str] = []

    async def get_organization(self, organization_id: str) -> object | None:
        self.asked.append(organization_id)
        return object() if organization_id in self.known else None


@pytest.fixture(scope="session")
def sso_db_url(pg_url: str) -> Iterator[str]:
    with private_database(pg_url) as url:
        yield url


@pytest.fixture
async def provider(sso_db_url: str) -> AsyncIterator[PartnerProvider]:
    async with native_provider(PartnerProvider, sso_db_url) as made:
        made._hasher = CountingHasher()
        yield made


@pytest.fixture
def engine(provider: PartnerProvider) -> AsyncEngine:
    return provider.engine
