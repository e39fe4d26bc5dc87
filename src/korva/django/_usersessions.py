"""django-allauth's `usersessions`: a stored session that it signs out ends its korva session.

Its "sign out other sessions" (and its headless API's) deletes each other session from the
session store (`UserSession.end()`), with no sign-out signal: the korva session that session
kept would stay valid until it expires. korva's application wraps `end()`, when allauth's
`usersessions` is installed, so that it ends that korva session first, as Django's sign-out
does. Its list restores each stored session's user with Django's `get_user(request)`, which
korva's application hands the request (`korva.django._auth_functions`).
"""

from __future__ import annotations

import functools
from typing import Any

from korva.django._sign_in import end_stored

__all__ = ["install"]

_MARK = "__korva_ends_korva_session__"


def install() -> None:
    """Wrap `UserSession.end()` once."""
    from allauth.usersessions.models import UserSession

    end = UserSession.end
    if getattr(end, _MARK, False):
        return

    @functools.wraps(end)
    def ending(self: Any) -> None:
        end_stored(self.session_key)
        end(self)

    setattr(ending, _MARK, True)
    UserSession.end = ending  # type: ignore[method-assign]
