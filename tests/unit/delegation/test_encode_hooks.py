"""Which options the native agent store hands a provider's encoding hook, and when a hook that
cannot name a session is refused a token minted from one."""

from __future__ import annotations

from typing import Any

import pytest

from korva.core.types.result import ErrorCode
from korva.providers.native.mixins.agent import _accepted, _dropped_session


def earlier(chain, scope, task, agent_id, secret_key, expires_at):  # noqa: ANN001, ANN201, PLR0913
    """The hook's signature before tokens bound their agents and named their session."""


def agents_only(chain, scope, task, agent_id, secret_key, expires_at, *, caller_agents=()):  # noqa: ANN001, ANN201, PLR0913
    """A hook that takes some options by name."""


def current(chain, scope, task, agent_id, secret_key, expires_at, *, session_id=None):  # noqa: ANN001, ANN201, PLR0913
    """A hook that takes the session by name."""


def passing_on(**kwargs: Any) -> None:
    """A hook that passes every keyword on."""


class Hooked:
    """Stands for a provider class in the refusal's text."""


@pytest.mark.parametrize(
    ("hook", "session_id", "refused"),
    [
        (earlier, "s1", True),
        (agents_only, "s1", True),
        (current, "s1", False),
        (passing_on, "s1", False),
        # Nothing to name: minted through any hook, as before.
        (earlier, None, False),
        (agents_only, None, False),
    ],
)
def test_a_hook_that_cannot_name_the_session_mints_nothing_from_one(hook, session_id, refused):
    options = _accepted(
        hook, {"caller_agents": ["a"], "agent_registrations": {}, "session_id": session_id}
    )
    assert ("session_id" in options) is (session_id is not None and not refused)
    refusal = _dropped_session(Hooked(), session_id, options)
    assert (refusal is not None) is refused
    if refused:
        assert refusal.error.code is ErrorCode.CONFIGURATION_ERROR
        assert refusal.error.message.startswith(
            "Cannot mint a delegation token from a session: Hooked._encode_delegation_jwt does "
            "not take session_id, so the token would not end with the session."
        )
