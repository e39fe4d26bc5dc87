"""The provider base: construction, engine settings, lazy crypto, first-use preparation, health
and shutdown."""

from __future__ import annotations

import base64
import logging
from types import SimpleNamespace

import pytest
from sqlalchemy import select, text
from sqlalchemy.engine import Engine
from sqlalchemy.pool import NullPool
from support.native import TEST_ENCRYPTION_KEY, development_environment, native_config

from korva.core.crypto_config import CryptoConfig, EncryptionAlgorithm
from korva.core.exceptions import ConfigurationError
from korva.core.types.audit import AuditEvent
from korva.providers.native._loop_pool import LoopBoundPool
from korva.providers.native.config import NativeConfig
from korva.providers.native.migrations import MigrationError, MigrationRunner
from korva.providers.native.mixins import base as base_module
from korva.providers.native.mixins.base import NativeBaseMixin, PostgreSQLBaseMixin
from korva.providers.native.models import AuditEventModel

from .conftest import CoreProvider

BASE_LOGGER = "korva.providers.native.mixins.base"
UNREACHABLE = "postgresql+asyncpg://app:hunter2-pw@127.0.0.1:1/nowhere"


class BaseOnly(NativeBaseMixin):
    pass


def test_constructor_refusals():
    with development_environment():
        for hosting in (True, False):
            with pytest.raises(ConfigurationError, match="PostgreSQL database_url is required"):
                BaseOnly(NativeConfig(database_url="", enable_auth_hosting=hosting))
        with pytest.raises(ConfigurationError, match="^secret_key is required when"):
            BaseOnly(NativeConfig(database_url=UNREACHABLE, secret_key=""))
        BaseOnly(NativeConfig(database_url=UNREACHABLE, secret_key="", enable_auth_hosting=False))
    assert PostgreSQLBaseMixin is NativeBaseMixin


def test_engine_arguments(monkeypatch):
    captured = []

    def fake_engine(url, **kwargs):
        captured.append((url, kwargs))
        # The sessions' factory derives the writes' bind from the engine.
        return SimpleNamespace(url=url, execution_options=lambda **options: None)

    monkeypatch.setattr(base_module, "create_async_engine", fake_engine)
    with development_environment():
        BaseOnly(NativeConfig(database_url=UNREACHABLE))
        BaseOnly(NativeConfig(database_url=UNREACHABLE, use_null_pool=True, echo_sql=True))
    bare = SimpleNamespace(
        database_url=UNREACHABLE,
        enable_auth_hosting=False,
        secret_key="",
        echo_sql=False,
        pool_size=1,
        max_overflow=0,
        pool_timeout=2,
        pool_recycle=3,
    )
    BaseOnly(bare)  # type: ignore[arg-type]

    common = {
        "execution_options": {"schema_translate_map": {None: "korva"}},
        "connect_args": {"server_settings": {"search_path": "korva,public"}},
    }
    pooled, null, no_attribute = captured
    assert pooled == (
        UNREACHABLE,
        {
            "echo": False,
            "hide_parameters": True,
            **common,
            "poolclass": LoopBoundPool,
            "pool_size": 5,
            "max_overflow": 10,
            "pool_timeout": 30,
            "pool_recycle": 1800,
        },
    )
    assert list(pooled[1]) == [
        "echo",
        "hide_parameters",
        "execution_options",
        "poolclass",
        "pool_size",
        "max_overflow",
        "pool_timeout",
        "pool_recycle",
        "connect_args",
    ]
    assert null[1] == {"echo": True, "hide_parameters": True, **common, "poolclass": NullPool}
    assert no_attribute[1]["pool_size"] == 1 and no_attribute[1]["poolclass"] is LoopBoundPool


async def test_database_errors_carry_no_statement_parameters(provider):
    # A refused statement's text reaches logs and result messages: its values must not.
    secret = "$argon2id$v=19$m=65536,t=3,p=4$c2VjcmV0LWhhc2g"
    with pytest.raises(Exception) as caught:  # noqa: B017 - the driver's error, wrapped
        async with provider._session_factory() as session:
            await session.execute(text("SELECT CAST(:value AS integer)"), {"value": secret})
    assert secret not in str(caught.value)


async def test_unreachable_database(caplog):
    provider = BaseOnly(native_config(UNREACHABLE))
    assert (provider.provider_type, provider.provider_id) == ("postgresql", "postgresql")
    assert provider._tables_created is False
    caplog.set_level(logging.ERROR, logger=BASE_LOGGER)
    assert await provider.health_check() is False
    assert caplog.messages[0].startswith("PostgreSQL health check failed: ")
    assert "hunter2-pw" not in caplog.text
    with pytest.raises(Exception):  # noqa: B017 - whatever the driver raises
        await provider.initialize()
    assert provider._tables_created is False
    await provider.close()


def test_hasher_and_encryption_backend(caplog, core_db_url):
    caplog.set_level(logging.DEBUG, logger=BASE_LOGGER)
    provider = BaseOnly(native_config(core_db_url))
    hasher = provider._get_hasher()
    assert provider._get_hasher() is hasher and hasher.algorithm_name == "bcrypt"
    assert [m for m in caplog.messages if m.startswith("Initialized API key hasher")] == [
        "Initialized API key hasher: bcrypt"
    ]
    backend = provider._get_encryption_backend()
    assert provider._get_encryption_backend() is backend
    assert "Initialized encryption backend: fernet (active version: 1)" in caplog.messages

    legacy = BaseOnly(
        native_config(core_db_url, crypto_config=CryptoConfig(), encryption_key=TEST_ENCRYPTION_KEY)
    )
    caplog.clear()
    single = legacy._get_encryption_backend()
    assert single.algorithm_name == "fernet" and single.active_version == 1
    assert caplog.messages == ["Initialized Fernet with single key (legacy mode)"]

    # Versioned keys win over the legacy key, whatever the algorithm.
    gcm_key = base64.urlsafe_b64encode(bytes(32)).decode()
    both = BaseOnly(
        native_config(
            core_db_url,
            encryption_key=TEST_ENCRYPTION_KEY,
            crypto_config=CryptoConfig(
                encryption_keys={1: gcm_key}, encryption_algorithm=EncryptionAlgorithm.AES_256_GCM
            ),
        )
    )
    assert both._get_encryption_backend().algorithm_name == "aes-256-gcm"

    none = BaseOnly(native_config(core_db_url, crypto_config=CryptoConfig()))
    caplog.clear()
    assert none._get_encryption_backend() is None and none._get_encryption_backend() is None
    assert caplog.messages == []


async def test_first_use_preparation_logs(fresh_db_url, caplog):
    caplog.set_level(logging.DEBUG, logger=BASE_LOGGER)
    provider = BaseOnly(native_config(fresh_db_url))
    try:
        await provider.initialize()
        assert provider._tables_created is True
        versions = [m.version for m in MigrationRunner(provider.engine)._load_migrations()]
        assert caplog.messages == [
            f"Applied {len(versions)} migration(s): {versions}",
            "PostgreSQL tables ready",
            "Created default organization: default",
            "Seeded standard role: org_member",
            "Seeded standard role: org_admin",
            "Seeded standard role: platform_admin",
        ]
        caplog.clear()
        await provider._ensure_tables()
        assert caplog.messages == []
    finally:
        await provider.close()

    again = BaseOnly(native_config(fresh_db_url))
    caplog.clear()
    try:
        await again.initialize()
        assert caplog.messages == ["No pending migrations", "PostgreSQL tables ready"]
    finally:
        await again.close()


async def test_tables_off_does_nothing(fresh_db_url, caplog):
    caplog.set_level(logging.DEBUG)
    provider = BaseOnly(native_config(fresh_db_url, auto_create_tables=False))
    try:
        await provider.initialize()
        assert provider._tables_created is False
        # Health needs no schema, and creates none.
        assert await provider.health_check() is True
        async with provider._session_factory() as session:
            found = await session.execute(
                text("SELECT 1 FROM information_schema.schemata WHERE schema_name = 'korva'")
            )
            assert found.scalar() is None
    finally:
        await provider.close()


async def test_failed_migration_is_retried_and_engines_disposed(fresh_db_url, monkeypatch):
    disposed: list[Engine] = []
    real_dispose = Engine.dispose

    def spy_dispose(self, *args, **kwargs):
        disposed.append(self)
        return real_dispose(self, *args, **kwargs)

    monkeypatch.setattr(Engine, "dispose", spy_dispose)
    real_run = MigrationRunner.run_migrations
    attempts = []

    def failing_once(self, target_version=None):
        attempts.append(self._sync_engine)
        if len(attempts) == 1:
            raise MigrationError("Failed to apply V1: boom")
        return real_run(self, target_version)

    monkeypatch.setattr(MigrationRunner, "run_migrations", failing_once)
    provider = BaseOnly(native_config(fresh_db_url))
    try:
        with pytest.raises(MigrationError, match="boom"):
            await provider.initialize()
        assert provider._tables_created is False
        assert disposed == [attempts[0]]
        await provider.initialize()
        assert provider._tables_created is True
        assert disposed == attempts
    finally:
        await provider.close()


async def test_close_flushes_audit_first_and_may_repeat(core_db_url, caplog):
    caplog.set_level(logging.INFO, logger=BASE_LOGGER)
    provider = CoreProvider(native_config(core_db_url))
    await provider.initialize()
    await provider._enqueue_audit_event(AuditEvent(event_type="login_success", user_id="u-close"))
    await provider.close()
    await provider.close()
    assert caplog.messages[-2:] == ["Native provider connection pool closed"] * 2
    # The pool is gone but the engine reconnects on demand for the check below.
    async with provider._session_factory() as session:
        rows = (
            await session.execute(
                select(AuditEventModel).where(AuditEventModel.user_id == "u-close")
            )
        ).scalars()
        assert len(list(rows)) == 1
        await session.execute(AuditEventModel.__table__.delete())
        await session.commit()
    await provider.engine.dispose()

    base_only = BaseOnly(native_config(core_db_url))
    caplog.clear()
    await base_only.close()
    assert caplog.messages == ["Native provider connection pool closed"]


async def test_close_releases_the_pool_even_when_the_audit_buffer_fails(core_db_url, monkeypatch):
    provider = CoreProvider(native_config(core_db_url))
    disposed = []
    real_dispose = type(provider.engine).dispose

    async def spy(self, *args, **kwargs):
        disposed.append(self)
        return await real_dispose(self, *args, **kwargs)

    async def broken_close():
        raise RuntimeError("audit close failed")

    monkeypatch.setattr(type(provider.engine), "dispose", spy)
    monkeypatch.setattr(provider, "_close_audit_buffer", broken_close)
    with pytest.raises(RuntimeError, match="audit close failed"):
        await provider.close()
    assert disposed == [provider.engine]
