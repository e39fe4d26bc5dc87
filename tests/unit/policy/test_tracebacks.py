"""Tracebacks from embedded modules show their source lines, in development and installed."""

import traceback

import pytest

from korva.core import config, crypto_config, exceptions


def _raise_unknown_algorithm(monkeypatch):
    monkeypatch.setenv("KTEST_TB_ENCRYPTION_ALGORITHM", "rot13")
    crypto_config.CryptoConfig.from_env("KTEST_TB_")


def _raise_fixed_code(monkeypatch):
    exceptions.UserAlreadyExistsError(error_code="other")


@pytest.mark.parametrize(
    ("trigger", "module", "line"),
    [
        (_raise_unknown_algorithm, crypto_config, "raise ConfigurationError("),
        (
            _raise_fixed_code,
            exceptions,
            'super().__init__(message, error_code="user_already_exists"',
        ),
    ],
)
def test_traceback_shows_embedded_source_line(monkeypatch, trigger, module, line):
    try:
        trigger(monkeypatch)
    except Exception:
        text = traceback.format_exc()
    else:
        pytest.fail("nothing was raised")
    assert module.__file__ in text
    assert line in text
    # The line is served by the module's loader, which works without the file on disk.
    assert line in module.__loader__.get_source(module.__name__)


def test_loader_serves_config_source():
    source = config.__loader__.get_source("korva.core.config")
    assert "class IAMGatewayConfig(Record):" in source
