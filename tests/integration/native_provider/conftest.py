import uuid

import pytest
from support.native import TEST_SECRET_KEY, native_config, private_database

SECRET = TEST_SECRET_KEY


@pytest.fixture(scope="session")
def native_url(pg_url):
    """A database of its own: the session database stays free of the native schema."""
    with private_database(pg_url) as url:
        yield url


@pytest.fixture
def config(native_url):
    return native_config(native_url)


@pytest.fixture
def unique():
    """A fresh suffix, so tests sharing the session database never collide."""
    return uuid.uuid4().hex[:10]


@pytest.fixture
def open_providers():
    """Providers built in a test; closed at its end on the test's own event loop."""
    return []


@pytest.fixture
async def closing(open_providers):
    def keep(provider):
        open_providers.append(provider)
        return provider

    yield keep
    for provider in open_providers:
        await provider.close()
