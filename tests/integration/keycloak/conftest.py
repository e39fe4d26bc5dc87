"""The stand-in Keycloak, started once for the session and emptied before every test."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from support.declines import fresh_declines  # noqa: F401 - every test's own
from support.keycloak_standin import (
    ADMIN_PASSWORD,
    ADMIN_USERNAME,
    CLIENT_ID,
    CLIENT_SECRET,
    StandInKeycloak,
    closed_port_url,
)
from support.waiting import HANG_SECONDS

from korva.providers.keycloak.client import KeycloakClient
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider


def _running_standin() -> Iterator[StandInKeycloak]:
    standin = StandInKeycloak()
    standin.start()
    try:
        yield standin
    finally:
        standin.stop()


@pytest.fixture(scope="session")
def _standin() -> Iterator[StandInKeycloak]:
    yield from _running_standin()


@pytest.fixture
def kc(_standin: StandInKeycloak) -> StandInKeycloak:
    _standin.reset()
    return _standin


@pytest.fixture(scope="session")
def _elsewhere() -> Iterator[StandInKeycloak]:
    yield from _running_standin()


@pytest.fixture
def elsewhere(_elsewhere: StandInKeycloak) -> StandInKeycloak:
    """A second server (another port) that must never hear from the client."""
    _elsewhere.reset()
    return _elsewhere


@pytest.fixture
def config(kc: StandInKeycloak) -> KeycloakConfig:
    return KeycloakConfig(
        server_url=kc.url,
        realm=kc.realm,
        client_id=CLIENT_ID,
        client_secret=CLIENT_SECRET,
        admin_username=ADMIN_USERNAME,
        admin_password=ADMIN_PASSWORD,
        timeout=HANG_SECONDS,
        # Plain HTTP: no CA bundle to load.
        verify_ssl=False,
    )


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
