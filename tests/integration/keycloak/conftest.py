"""The stand-in Keycloak, started once for the session and emptied before every test."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from support.declines import fresh_declines  # noqa: F401 - every test's own
from support.keycloak_standin import (
    StandInKeycloak,
    closed_port_url,
    running_standin,
    standin_config,
)
from support.waiting import HANG_SECONDS

from korva.providers.keycloak.client import KeycloakClient
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider


@pytest.fixture(scope="session")
def _standin() -> Iterator[StandInKeycloak]:
    with running_standin() as standin:
        yield standin


@pytest.fixture
def kc(_standin: StandInKeycloak) -> StandInKeycloak:
    _standin.reset()
    return _standin


@pytest.fixture(scope="session")
def _elsewhere() -> Iterator[StandInKeycloak]:
    with running_standin() as standin:
        yield standin


@pytest.fixture
def elsewhere(_elsewhere: StandInKeycloak) -> StandInKeycloak:
    """A second server (another port) that must never hear from the client."""
    _elsewhere.reset()
    return _elsewhere


@pytest.fixture
def config(kc: StandInKeycloak) -> KeycloakConfig:
    return standin_config(kc.url, kc.realm, timeout=HANG_SECONDS)


@pytest.fixture
def client(config: KeycloakConfig) -> KeycloakClient:
    return KeycloakClient(config)


@pytest.fixture
def provider(config: KeycloakConfig) -> KeycloakProvider:
    return KeycloakProvider(config)


@pytest.fixture(name="closed_port_url")
def _closed_port_url() -> str:
    """An address on 127.0.0.1 where nothing listens."""
    return closed_port_url()
