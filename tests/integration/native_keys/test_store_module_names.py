"""Names the native user and API key store modules bind besides their classes (no database
needed): the stores' clock, the label of the session factory's type and the message of the
stubs for what the provider base supplies."""

from __future__ import annotations

import importlib
import inspect
from datetime import UTC, datetime

import pytest

from korva.providers.native import utils

STORES = "korva.providers.native.mixins"


def _module(name: str):
    return importlib.import_module(f"{STORES}.{name}")


@pytest.mark.parametrize("module", ["user_store", "api_key"])
def test_the_clock_is_the_native_naive_utc_clock(module: str) -> None:
    clock = _module(module)._utcnow_naive
    assert clock is utils.utcnow_naive
    before = datetime.now(UTC).replace(tzinfo=None)
    now = clock()
    assert now.tzinfo is None
    assert before <= now <= datetime.now(UTC).replace(tzinfo=None)


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("_SessionFactoryType", "async_sessionmaker[AsyncSession]"),
        ("_BASE_MIXIN_REQUIRED", "Must be provided by base mixin"),
    ],
)
def test_api_key_module_constants(name: str, value: str) -> None:
    assert getattr(_module("api_key"), name) == value


@pytest.mark.parametrize("member", ["_get_hasher", "_get_encryption_backend", "_ensure_tables"])
async def test_without_the_base_the_stubs_raise_the_named_message(member: str) -> None:
    api_key = _module("api_key")
    with pytest.raises(NotImplementedError) as caught:
        answer = getattr(api_key.NativeApiKeyMixin(), member)()
        if inspect.isawaitable(answer):
            await answer
    assert caught.value.args == (api_key._BASE_MIXIN_REQUIRED,)
