"""The korva session behind a Django session that korva's backend signed in.

A sign-in through `KORVABackend` is a korva session: the one a password sign-in opens, or the one
of the bearer token presented. `login()` keeps it in the Django session it signs in, and the
backend restores that session's user only while the korva session is valid, so whatever ends the
korva session (a password change, reset or set, a sign-out everywhere, the token's logout, its
expiry) ends the Django session too. Django's own sign-out (`logout()`, `alogout()`) ends that
korva session in turn, as korva's logout does, and so does a sign-in that replaces the record
(another account's, or the same account's again), unless it signs in with that very session.

The token is kept sealed (AES-256-GCM under a key derived from ``SECRET_KEY``; the fallback keys
still open what an earlier key sealed, and the backend seals such a record again under the
current key): neither the session store nor a cookie-based session shows it.

Django hands the backend's `get_user` only the account's id. The request whose session keeps the
record is the one Django's `get_user(request)` or `aget_user(request)` is restoring the user of,
wherever the project first asks for it (a middleware placed before korva's, a view); for a
backend asked otherwise, the one `KORVAAuthenticationMiddleware` serves.
"""

from __future__ import annotations

import functools
import json
import logging
import sys
import threading
import weakref
from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from django.contrib import auth
from django.contrib.auth.signals import user_logged_in, user_logged_out

from korva import _engine
from korva.core._gateway._base import logged_by_caller, outage_in

if TYPE_CHECKING:
    from types import CodeType, FrameType

    from django.http import HttpRequest

__all__ = [
    "SESSION_KEY",
    "SignIn",
    "note_replaced",
    "opened",
    "pending",
    "restoring_request",
    "seal",
    "serving",
    "signing_out",
    "unseal",
]

logger = logging.getLogger(__name__)

# Where a Django session keeps the sealed korva session of its sign-in.
SESSION_KEY = "_korva_session"
# Attribute of the user object `authenticate()` returned: its sign-in, sealed, for `login()`.
_PENDING = "_korva_sign_in"
# Attribute of a request's session object: the sign-in it kept before a `login()`, noted by
# korva's `authenticate()`, or `_NOTHING` when it kept none (or Django's sign-out ended it).
_REPLACED = "_korva_replaced_sign_in"
_NOTHING = object()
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


def opened(record: object) -> tuple[SignIn, bool] | None:
    """The sign-in a session keeps, and whether a fallback key sealed it (it is to be sealed
    again under the current key, as Django signs its session hash again); none when the session
    keeps none, or one no key of this project sealed."""
    if not isinstance(record, str):
        return None
    try:
        data = _engine.crypto_urlsafe_b64decode(record)
    except ValueError:
        return None
    for index, secret in enumerate(_secrets()):
        try:
            fields = json.loads(_cipher(secret).open(data))
        except (_engine.InvalidTag, ValueError):
            continue
        if (
            isinstance(fields, list)
            and len(fields) == 4
            and all(isinstance(f, str) for f in fields)
        ):
            return SignIn(*fields), index > 0
        return None
    return None


def unseal(record: object) -> SignIn | None:
    """The sign-in a session keeps; none when it keeps none, or one no key of this project
    sealed."""
    found = opened(record)
    return None if found is None else found[0]


def pending(django_user: Any, sign_in: SignIn) -> None:
    """Hand `sign_in` to the `login()` of the user object that `authenticate()` returns."""
    setattr(django_user, _PENDING, seal(sign_in))


def _kept(session: Any) -> SignIn | None:
    """The sign-in the session keeps, when it is that of the account the session names."""
    sign_in = unseal(session.get(SESSION_KEY))
    if sign_in is None or sign_in.account != session.get(auth.SESSION_KEY):
        return None
    return sign_in


def note_replaced(request: Any) -> None:
    """Before a `login()`: note the sign-in that the request's session keeps, which `login()`
    is to replace. `login()` flushes the session of another account before its signal fires;
    the note is kept on the session object, which the flush empties but keeps."""
    session = getattr(request, "session", None)
    if session is None:
        return
    try:
        sign_in = _kept(session)
    except Exception:
        # A session store that cannot be read fails the login() that would follow as well; a
        # sign-in checked without one goes on as before.
        return
    _note(session, sign_in or _NOTHING)


def _note(session: Any, note: object) -> None:
    try:
        setattr(session, _REPLACED, note)
    except AttributeError:
        pass  # a session object that takes no attribute: the request's cookie is read instead


def _take_note(session: Any) -> object:
    """The note on the session object (a sign-in, or `_NOTHING`); none when nobody noted."""
    try:
        return vars(session).pop(_REPLACED, None)
    except TypeError:
        return None


def _came_with(request: Any, session: Any) -> SignIn | None:
    """The sign-in kept by the session the request came with, when `login()` put another one in
    its place, read again from its store: a cookie-based session is its cookie (and any copy of
    it), so it is still there; a database session's row has been deleted."""
    from django.conf import settings

    cookies = getattr(request, "COOKIES", None) or {}
    key = cookies.get(settings.SESSION_COOKIE_NAME)
    if not isinstance(key, str) or not key or key == session.session_key:
        return None
    try:
        return _kept(type(session)(key))
    except Exception as exc:
        logger.warning(
            "A Django sign-in could not read the session it replaced (%s): the korva session "
            "that session kept, if any, is not ended",
            type(exc).__name__,
        )
        return None


def _keep(sender: Any, request: Any, user: Any, **kwargs: Any) -> None:
    """After `login()`: the session keeps the sign-in that `authenticate()` made, and drops the
    one of an earlier sign-in when this one made none. The korva session of the sign-in it
    replaces is ended, unless the new sign-in is of that very session (the same bearer token).
    That sign-in is still in the session when the same account signed in again; else korva's
    `authenticate()` noted it before `login()` flushed the session; else (a backend before
    korva's signed in, or none) it is read from the session the request came with."""
    session = getattr(request, "session", None)
    if session is None:
        return
    record = vars(user).pop(_PENDING, None) if hasattr(user, "__dict__") else None
    noted = _take_note(session)
    replaced = _kept(session)
    if replaced is None:
        if noted is None:
            replaced = _came_with(request, session)
        elif isinstance(noted, SignIn):
            replaced = noted
    if record is None:
        session.pop(SESSION_KEY, None)
    else:
        session[SESSION_KEY] = record
    kept = unseal(record)
    if replaced is not None and (kept is None or kept.token != replaced.token):
        _end_korva_session(replaced, request, _AT_SIGN_IN)


user_logged_in.connect(_keep, dispatch_uid="korva.django.sign_in")


@contextmanager
def serving(request: HttpRequest) -> Iterator[None]:
    """The request whose session the backend reads while the block runs."""
    token = _request.set(request)
    try:
        yield
    finally:
        _request.reset(token)


# Django's functions that restore a request's user, and those that sign it out: each takes the
# request as its argument `request`.
_RESTORING: frozenset[CodeType] = frozenset({auth.get_user.__code__, auth.aget_user.__code__})
_SIGNING_OUT: frozenset[CodeType] = frozenset({auth.logout.__code__, auth.alogout.__code__})
# How far up from the backend those are looked for: Django's get_user calls the backend itself
# (a subclass's override adds a frame); its logout reaches it through the lazy user and
# Django's middleware (a wrapper of the project's around `request.user` adds a few).
_RESTORING_DEPTH = 4
_SIGNING_OUT_DEPTH = 24


def _caller(codes: frozenset[CodeType], depth: int) -> FrameType | None:
    frame: FrameType | None = sys._getframe(2)
    for _ in range(depth):
        if frame is None:
            return None
        if frame.f_code in codes:
            return frame
        frame = frame.f_back
    return None


def restoring_request() -> HttpRequest | None:
    """The request whose user the backend is asked for: the one whose session Django's
    `get_user()` or `aget_user()` read the account from, wherever the request first asks for
    its user; else the one korva's middleware serves; none outside both."""
    frame = _caller(_RESTORING, _RESTORING_DEPTH)
    if frame is not None:
        request = frame.f_locals.get("request")
        if hasattr(request, "session"):
            return request
    return _request.get()


def signing_out() -> bool:
    """Whether Django's `logout()` or `alogout()` is what asked for the user (it reads the user
    to name it to its signal's receivers)."""
    return _caller(_SIGNING_OUT, _SIGNING_OUT_DEPTH) is not None


# ------------------------------------------------------------------ ending a korva sign-in

# What ends it, as the log names it.
_AT_SIGN_OUT = "Django's sign-out"
_AT_SIGN_IN = "A Django sign-in in place of the sign-in"

# Session providers seen to leave a korva session valid when asked to end it: the log says so
# once per provider at WARNING, and at DEBUG for each later one.
_LEFT_VALID: weakref.WeakSet[Any] = weakref.WeakSet()
_LEFT_VALID_LOCK = threading.Lock()


def _end(sender: Any, request: Any, user: Any, **kwargs: Any) -> None:
    """Before `logout()` flushes the session: end the korva session its sign-in kept, as
    korva's logout does."""
    session = getattr(request, "session", None)
    if session is None:
        return
    _note(session, _NOTHING)  # ended here: a later login() of this request replaces nothing
    sign_in = _kept(session)
    if sign_in is not None:
        _end_korva_session(sign_in, request, _AT_SIGN_OUT)


def _end_korva_session(sign_in: SignIn, request: Any, occasion: str) -> None:
    """End the sign-in's korva session, as korva's logout does. Whatever happens here, the
    Django sign-out or sign-in goes on: a korva session that could not be ended is logged (never
    its token) and stays valid until it expires."""
    from korva.core.exceptions import ProviderUnavailableError
    from korva.core.types.result import ErrorCode
    from korva.django.conf import get_iam_gateway
    from korva.django.utils import run_sync

    meta = getattr(request, "META", {})
    try:
        gateway = get_iam_gateway()
        # An outage is logged here, in one line that says what it leaves valid.
        answer = run_sync(
            logged_by_caller(
                gateway.logout(
                    sign_in.token,
                    sign_in.organization_id,
                    user_id=sign_in.korva_id,
                    ip_address=meta.get("REMOTE_ADDR"),
                    user_agent=meta.get("HTTP_USER_AGENT"),
                )
            )
        )
    except ProviderUnavailableError as exc:
        _not_ended(occasion, sign_in, exc.message)
        return
    except Exception as exc:
        _not_ended(occasion, sign_in, type(exc).__name__, exc)
        return
    if answer.is_ok:
        return
    outage = outage_in(answer)
    if outage is not None:
        _not_ended(occasion, sign_in, outage.message)
    elif answer.error.code == ErrorCode.SESSION_ERROR:
        _not_revoked(gateway, sign_in, occasion, answer.error.message)
    else:
        _not_ended(occasion, sign_in, answer.error.message)


def _not_revoked(gateway: Any, sign_in: SignIn, occasion: str, why: str) -> None:
    """The session provider ended nothing: either the korva session had ended already (its
    expiry, a sign-out elsewhere), which is no error, or the provider leaves it valid (one that
    ends no session), which is said once per provider. Never that it ended."""
    from korva.django.utils import run_sync

    try:
        check = run_sync(gateway.validate_session(sign_in.token, sign_in.organization_id))
    except Exception:
        check = None
    if check is None or outage_in(check) is not None:
        # Whether it still stands is not known: it is taken to stand, as after an outage.
        _not_ended(occasion, sign_in, why)
        return
    if not check.is_ok:
        logger.debug(
            "%s of user %s of organization %s found its korva session ended already",
            occasion,
            sign_in.korva_id,
            sign_in.organization_id,
        )
        return
    provider = gateway.session_provider
    with _LEFT_VALID_LOCK:
        try:
            first = provider not in _LEFT_VALID
            _LEFT_VALID.add(provider)
        except TypeError:
            first = True  # a provider that takes no weak reference: said every time
    logger.log(
        logging.WARNING if first else logging.DEBUG,
        "%s of user %s of organization %s left its korva session valid: the session provider "
        "%s did not end it, so it stays valid until it expires%s",
        occasion,
        sign_in.korva_id,
        sign_in.organization_id,
        type(provider).__name__,
        " (said once for this provider; the next are logged at DEBUG)" if first else "",
    )


def _not_ended(
    occasion: str, sign_in: SignIn, why: str, unexpected: BaseException | None = None
) -> None:
    logger.error(
        "%s of user %s of organization %s could not end its korva session (%s): "
        "that session stays valid until it expires",
        occasion,
        sign_in.korva_id,
        sign_in.organization_id,
        why,
        exc_info=unexpected,
    )


user_logged_out.connect(_end, dispatch_uid="korva.django.sign_out")
