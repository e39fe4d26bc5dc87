"""How the providers over an outside service (Keycloak, Stack Auth) answer an operation that the
service keeps to itself: a write answers false and changes nothing, one that would answer a new
record raises `NotSupportedError`; neither claims work it did not do."""

from __future__ import annotations

import logging
import threading

from korva.core.exceptions import NotSupportedError

_declined: set[tuple[str, str]] = set()
_lock = threading.Lock()


def decline(logger: logging.Logger, provider: str, operation: str, reason: str) -> None:
    """Say in the log that `operation` changed nothing, and why: once per process for each
    provider and operation. The false answer tells every caller; the line tells the operator
    once, however often the application asks."""
    with _lock:
        if (provider, operation) in _declined:
            return
        _declined.add((provider, operation))
    logger.warning(
        "%s called on %s - %s; nothing was changed (logged once per process)",
        operation,
        provider,
        reason,
    )


def not_supported(provider: str, operation: str, reason: str) -> NotSupportedError:
    """The refusal of an operation whose answer would be a record the service never made."""
    return NotSupportedError(
        f"{operation} is not supported by {provider}: {reason}",
        operation=operation,
        provider=provider,
    )
