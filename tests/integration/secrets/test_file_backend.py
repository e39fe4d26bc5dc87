"""The file store in a temporary directory: environment guard, exact content, private atomic
writes."""

from __future__ import annotations

import logging
import os
import stat
import threading
from pathlib import Path

import pytest
from support.waiting import HANG_SECONDS

from korva.cli import secrets
from korva.cli.secrets import FileBackend, SecretManagerError, SecretMetadata, SecretNotFoundError

SECURITY = "SECURITY: using the file:// secret backend"
DEV_ONLY = "FileBackend is for DEVELOPMENT ONLY."


@pytest.fixture
def dev_env(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ENV", "test")
    monkeypatch.delenv("ENVIRONMENT", raising=False)


def _messages(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "korva.cli.secrets"]


@pytest.mark.parametrize(
    ("env", "environment", "override", "refused_as", "security_logged"),
    [
        (None, None, False, "production", False),
        ("Development", None, False, None, False),
        ("CI", "production", False, None, False),
        (None, "testing", False, None, False),
        ("", "dev", False, "", False),
        ("staging", "dev", False, "staging", False),
        (None, None, True, None, True),
        ("dev", None, True, None, False),
    ],
)
async def test_environment_guard(
    env: str | None,
    environment: str | None,
    override: bool,
    refused_as: str | None,
    security_logged: bool,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
) -> None:
    for var, val in (("ENV", env), ("ENVIRONMENT", environment)):
        if val is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, val)
    backend = FileBackend(allow_insecure=override)
    target = tmp_path / "sub" / "secret"
    caplog.set_level(logging.WARNING, logger="korva.cli.secrets")
    if refused_as is not None:
        for op in (
            backend.store_secret(str(target), "v"),
            backend.get_secret(str(target)),
            backend.delete_secret(str(target)),
        ):
            with pytest.raises(SecretManagerError) as info:
                await op
            assert str(info.value).startswith(
                f"FileBackend is not allowed in '{refused_as}' environment."
            )
            assert str(info.value).endswith("(or KORVA_ALLOW_INSECURE_FILE_SECRET=true).")
        assert not (tmp_path / "sub").exists()
        assert _messages(caplog) == []
        return
    assert await backend.store_secret(str(target), "v") == SecretMetadata(str(target), "1")
    logged = _messages(caplog)
    if security_logged:
        assert logged[0].startswith(f"{SECURITY} in 'production' environment")
        assert logged[1].startswith(DEV_ONLY)
    else:
        assert len(logged) == 1 and logged[0].startswith(DEV_ONLY)
    assert await backend.get_secret(str(target)) == "v"
    assert await backend.delete_secret(str(target)) is True


@pytest.mark.usefixtures("dev_env")
async def test_store_read_delete(tmp_path: Path) -> None:
    backend = FileBackend()
    target = tmp_path / "a" / "b" / "secret"
    meta = await backend.store_secret(str(target), "abc", "kms-key-ignored")
    assert meta == SecretMetadata(name=str(target), version="1", created_at=None)
    assert target.read_bytes() == b"abc"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600

    target.chmod(0o644)  # replaced again, private again, same version
    assert (await backend.store_secret(str(target), "line\n")).version == "1"
    assert await backend.get_secret(str(target)) == "line\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert sorted(os.listdir(target.parent)) == ["secret"]  # no temporary files left

    assert await backend.delete_secret(str(target)) is True
    assert not target.exists()
    assert await backend.delete_secret(str(target)) is False
    with pytest.raises(SecretNotFoundError) as info:
        await backend.get_secret(str(target))
    assert str(info.value) == f"Secret file not found: {target}"


@pytest.mark.usefixtures("dev_env")
async def test_bare_name_lands_in_working_directory(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    await secrets.store_secret("file:secret.txt", "x")
    assert (tmp_path / "secret.txt").read_text() == "x"
    assert await secrets.get_secret("file:secret.txt") == "x"


@pytest.mark.usefixtures("dev_env")
async def test_failed_write_keeps_old_value(tmp_path: Path) -> None:
    backend = FileBackend()
    target = tmp_path / "secret"
    await backend.store_secret(str(target), "old")
    # A lone surrogate cannot be encoded: the write fails after the temporary file was opened.
    with pytest.raises(SecretManagerError) as info:
        await backend.store_secret(str(target), "new\ud800")
    assert str(info.value).startswith("Failed to store secret to file: ")
    assert isinstance(info.value.__cause__, UnicodeEncodeError)
    assert target.read_text() == "old"
    assert os.listdir(tmp_path) == ["secret"]


@pytest.mark.usefixtures("dev_env")
async def test_store_into_a_file_path_fails_cleanly(tmp_path: Path) -> None:
    (tmp_path / "plain").write_text("x")
    with pytest.raises(SecretManagerError, match="^Failed to store secret to file: "):
        await FileBackend().store_secret(str(tmp_path / "plain" / "secret"), "v")


@pytest.mark.usefixtures("dev_env")
def test_new_value_is_private_before_it_is_visible(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    target = tmp_path / "secret"
    modes: list[int] = []
    real_replace = os.replace

    def replace(src: str, dst: str) -> None:
        modes.append(stat.S_IMODE(os.stat(src).st_mode))
        assert not Path(dst).exists() or Path(dst).read_text() != "v"
        real_replace(src, dst)

    old_umask = os.umask(0)
    try:
        monkeypatch.setattr(os, "replace", replace)
        FileBackend()._write_file(str(target), "v")
    finally:
        os.umask(old_umask)
    assert modes == [0o600]
    assert target.read_text() == "v"


@pytest.mark.usefixtures("dev_env")
def test_readers_never_see_a_partial_file(tmp_path: Path) -> None:
    backend = FileBackend()
    target = str(tmp_path / "secret")
    values = ("a" * 200_000, "b" * 150_000)
    backend._write_file(target, values[0])
    seen: set[str] = set()
    done = threading.Event()

    def reader() -> None:
        while not done.is_set():
            seen.add(backend._read_file(target))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for i in range(150):
            backend._write_file(target, values[i % 2])
    finally:
        done.set()
        for t in threads:
            t.join(timeout=HANG_SECONDS)
    assert seen <= set(values)
