"""The korva session behind a Django session that korva's backend signed in.

A sign-in through `KORVABackend` is a korva session: the one a password sign-in opens, or the one
of the bearer token presented. `login()` keeps it in the Django session it signs in, and the
backend restores that session's user only while the korva session is valid, so whatever ends the
korva session (a password change, reset or set, a sign-out everywhere, the token's logout, its
expiry) ends the Django session too.

The token is kept sealed (AES-256-GCM under a key derived from ``SECRET_KEY``; the fallback keys
still open what an earlier key sealed): neither the session store nor a cookie-based session
shows it. `KORVAAuthenticationMiddleware` makes the request it serves known to the backend, whose
`get_user` has no request of its own to read the record from.
"""

from __future__ import annotations

import functools
import json
from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from django.contrib.auth.signals import user_logged_in

from korva import _engine

if TYPE_CHECKING:
    from django.http import HttpRequest

__all__ = ["SESSION_KEY", "SignIn", "current_request", "pending", "serving", "unseal"]

# Where a Django session keeps the sealed korva session of its sign-in.
SESSION_KEY = "_korva_session"
# Attribute of the user object `authenticate()` returned: its sign-in, sealed, for `login()`.
_PENDING = "_korva_sign_in"
_KEY_SALT = "korva.django.sign-in"

_request: ContextVar[HttpRequest | None] = ContextVar("korva_django_request", default=None)


@dataclass(frozen=True, repr=False)
class SignIn:
    """A korva session and the Django account it signed in (its primary key as `login()` keeps
    it in the session)."""

    token: str
    organization_id: str
    korva_id: str
    account: str

    def __repr__(self) -> str:
        # The token is a credential: it stays out of every repr and log line.
        return f"SignIn(korva_id={self.korva_id!r}, organization_id={self.organization_id!r})"


@functools.lru_cache(maxsize=8)
def _cipher(secret: str) -> _engine.AesGcm:
    from django.utils.crypto import salted_hmac

    return _engine.AesGcm(salted_hmac(_KEY_SALT, "", secret=secret, algorithm="sha256").digest())


def _secrets() -> list[str]:
    from django.conf import settings

    return [settings.SECRET_KEY, *getattr(settings, "SECRET_KEY_FALLBACKS", [])]


def seal(sign_in: SignIn) -> str:
    fields = [sign_in.token, sign_in.organization_id, sign_in.korva_id, sign_in.account]
    return _cipher(_secrets()[0]).seal(json.dumps(fields))


def unseal(record: object) -> SignIn | None:
    """The sign-in a session keeps; none when it keeps none, or one no key of this project
    sealed."""
    if not isinstance(record, str):
        return None
    try:
        data = _engine.crypto_urlsafe_b64decode(record)
    except ValueError:
        return None
    for secret in _secrets():
        try:
            fields = json.loads(_cipher(secret).open(data))
        except (_engine.InvalidTag, ValueError):
            continue
        if (
            isinstance(fields, list)
            and len(fields) == 4
            and all(isinstance(f, str) for f in fields)
        ):
            return SignIn(*fields)
        return None
    return None


def pending(django_user: Any, sign_in: SignIn) -> None:
    """Hand `sign_in` to the `login()` of the user object that `authenticate()` returns."""
    setattr(django_user, _PENDING, seal(sign_in))


def _keep(sender: Any, request: Any, user: Any, **kwargs: Any) -> None:
    """After `login()`: the session keeps the sign-in that `authenticate()` made, and drops the
    one of an earlier sign-in when this one made none."""
    session = getattr(request, "session", None)
    if session is None:
        return
    record = vars(user).pop(_PENDING, None) if hasattr(user, "__dict__") else None
    if record is None:
        session.pop(SESSION_KEY, None)
    else:
        session[SESSION_KEY] = record


user_logged_in.connect(_keep, dispatch_uid="korva.django.sign_in")


@contextmanager
def serving(request: HttpRequest) -> Iterator[None]:
    """The request whose session the backend reads while the block runs."""
    token = _request.set(request)
    try:
        yield
    finally:
        _request.reset(token)


def current_request() -> HttpRequest | None:
    return _request.get()
