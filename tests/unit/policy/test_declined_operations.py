"""What a provider over an outside service says of an operation the service keeps to itself: one
warning per process for each provider and operation, and a refusal naming both."""

from __future__ import annotations

import logging

from support.declines import fresh_declines  # noqa: F401 - every test's own

from korva.core.exceptions import KORVAError, NotSupportedError
from korva.providers._unsupported import decline, not_supported

LOGGER = logging.getLogger("korva.tests.declines")


def test_each_operation_is_declined_in_the_log_once(caplog) -> None:
    caplog.set_level(logging.WARNING, logger=LOGGER.name)
    for _ in range(3):
        decline(LOGGER, "KeycloakProvider", "add_user_to_organization", "kept elsewhere")
        decline(LOGGER, "KeycloakProvider", "delete_organization", "kept elsewhere")
        decline(LOGGER, "StackAuthProvider", "delete_organization", "teams live there")
    assert caplog.messages == [
        "add_user_to_organization called on KeycloakProvider - kept elsewhere; nothing was "
        "changed (logged once per process)",
        "delete_organization called on KeycloakProvider - kept elsewhere; nothing was changed "
        "(logged once per process)",
        "delete_organization called on StackAuthProvider - teams live there; nothing was "
        "changed (logged once per process)",
    ]


def test_a_record_never_made_is_refused_by_name() -> None:
    refusal = not_supported("StackAuthProvider", "create_organization", "teams live there")
    assert isinstance(refusal, NotSupportedError) and isinstance(refusal, KORVAError)
    assert (refusal.message, refusal.error_code, refusal.details) == (
        "create_organization is not supported by StackAuthProvider: teams live there",
        "not_supported",
        {"operation": "create_organization", "provider": "StackAuthProvider"},
    )
