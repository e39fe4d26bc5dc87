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
record is made known to it by the code that has that request in hand: Django's own
`auth.get_user(request)` and `auth.aget_user(request)` (korva's application wraps them, see
`korva.django._auth_functions`), `KORVAUserMiddleware`'s `request.user` and `request.auser()`,
`korva.django.get_user(request)` and `aget_user(request)`, and korva's Channels stack for a
connection. Asked with no request in reach (the backend's own `get_user` called directly), the
backend restores nobody and says so once.

A Django session that code other than Django's sign-out deletes from its store (django-allauth's
"sign out other sessions") ends its korva session first, through `end_stored`.
"""

from __future__ import annotations

import functools
import json
import logging
import threading
import weakref
from collections.abc import Iterator
from contextlib import contextmanager, suppress
from contextvars import ContextVar
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from django.contrib import auth
from django.contrib.auth.signals import user_logged_in, user_logged_out

from korva import _engine
from korva.core._gateway._base import logged_by_caller, outage_in
from korva.core.exceptions import ProviderUnavailableError

if TYPE_CHECKING:
    from django.http import HttpRequest

__all__ = [
    "SESSION_KEY",
    "SignIn",
    "aget_user",
    "end_stored",
    "get_user",
    "install_user",
    "no_request_in_reach",
    "note_outage",
    "note_replaced",
    "opened",
    "outage_met",
    "pending",
    "restoring",
    "restoring_request",
    "seal",
    "signing_out",
    "signing_out_of_admin",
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

_request: ContextVar[Any] = ContextVar("korva_django_request", default=None)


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
def _key(secret: str) -> bytes:
    from django.utils.crypto import salted_hmac

    return salted_hmac(_KEY_SALT, "", secret=secret, algorithm="sha256").digest()


def _cipher(secret: str) -> _engine.AesGcm:
    # Made for each use: an engine object kept in module state outlives the engine at exit.
    return _engine.AesGcm(_key(secret))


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
        return _kept(session.__class__(key))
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
def restoring(request: Any) -> Iterator[None]:
    """The request whose session the backend reads the sign-in from while the block runs: the
    one whose user is being restored. Contexts are copied into the threads and tasks that
    asgiref starts, so the backend finds it there too."""
    token = _request.set(request)
    try:
        yield
    finally:
        _request.reset(token)


def restoring_request() -> Any:
    """The request whose user the backend is asked for; none when nobody said."""
    return _request.get()


def get_user(request: HttpRequest) -> Any:
    """Django's `get_user(request)` with the request made known to korva's backend, which
    Django hands only the account's id. Kept on the request, as Django's middleware keeps it."""
    if not hasattr(request, "_cached_user"):
        try:
            with restoring(request):
                request._cached_user = auth.get_user(request)  # type: ignore[attr-defined]
        except ProviderUnavailableError as exc:
            note_outage(request, exc)
            raise
    return request._cached_user  # type: ignore[attr-defined]


async def aget_user(request: HttpRequest) -> Any:
    """Django's `aget_user(request)` with the request made known to korva's backend."""
    if not hasattr(request, "_acached_user"):
        try:
            with restoring(request):
                request._acached_user = await auth.aget_user(request)  # type: ignore[attr-defined]
        except ProviderUnavailableError as exc:
            note_outage(request, exc)
            raise
    return request._acached_user  # type: ignore[attr-defined]


def install_user(request: HttpRequest) -> None:
    """Give the request korva's lazy `user` and `auser()`, as Django's authentication
    middleware gives its own."""
    from django.utils.functional import SimpleLazyObject

    request.user = SimpleLazyObject(lambda: get_user(request))
    request.auser = functools.partial(aget_user, request)  # type: ignore[attr-defined]


# Attribute of a request: the outage its user's check met, which a middleware that read the
# user let out as Django's 500 (korva's authentication middlewares answer it 503).
_OUTAGE = "_korva_user_outage"


def note_outage(request: Any, exc: ProviderUnavailableError) -> None:
    try:
        setattr(request, _OUTAGE, exc)
    except AttributeError:
        pass


def outage_met(request: Any) -> ProviderUnavailableError | None:
    """The outage that the check of the request's user met, if any."""
    return getattr(request, _OUTAGE, None)


# Attribute of a request: the kind of sign-out view it goes to, or `_NOT_SIGNING_OUT`.
_SIGNS_OUT = "_korva_signs_out"
_NOT_SIGNING_OUT = ""
_SIGN_OUT_VIEW = "view"
# An `AdminSite`'s logout: the site lets only its staff in, the sign-out included.
_ADMIN_SIGN_OUT = "admin"


def _sign_out_kind(request: Any) -> str:
    found = getattr(request, _SIGNS_OUT, None)
    if found is None:
        found = _goes_to_sign_out(request)
        with suppress(AttributeError):
            setattr(request, _SIGNS_OUT, found)
    return str(found)


def signing_out(request: Any) -> bool:
    """Whether the request goes to a view that signs the user out: Django's `LogoutView` (or a
    subclass), an `AdminSite`'s logout, or a view marked with
    `korva.django.decorators.signs_out`. Such a request's user that cannot be checked is
    restored as none (at an admin site's logout, unchecked) rather than answered as an outage,
    so that the sign-out goes on."""
    return _sign_out_kind(request) != _NOT_SIGNING_OUT


def signing_out_of_admin(request: Any) -> bool:
    """Whether the request goes to an `AdminSite`'s logout, which lets only a staff user in: a
    user that cannot be checked is restored unchecked there, so that the admin signs it out."""
    return _sign_out_kind(request) == _ADMIN_SIGN_OUT


def _goes_to_sign_out(request: Any) -> str:
    from django.contrib.auth.views import LogoutView
    from django.urls import Resolver404, get_resolver

    path = getattr(request, "path_info", None)
    if not isinstance(path, str):
        return _NOT_SIGNING_OUT
    try:
        match = get_resolver(getattr(request, "urlconf", None)).resolve(path)
    except Resolver404:
        return _NOT_SIGNING_OUT
    view_class = getattr(match.func, "view_class", None)
    if isinstance(view_class, type) and issubclass(view_class, LogoutView):
        return _SIGN_OUT_VIEW
    if getattr(match.func, "korva_signs_out", False):
        return _SIGN_OUT_VIEW
    # An admin site serves its views wrapped, each naming its site: the logout is the site's
    # own `logout` method (a subclass's override included).
    site = getattr(match.func, "admin_site", None)
    wrapped = getattr(match.func, "__wrapped__", None)
    if (
        site is not None
        and getattr(wrapped, "__self__", None) is site
        and getattr(wrapped, "__name__", None) == "logout"
    ):
        return _ADMIN_SIGN_OUT
    return _NOT_SIGNING_OUT


_UNREACHED_LOCK = threading.Lock()
_unreached_said = False


def no_request_in_reach(backend: Any) -> None:
    """Say once, at WARNING, that the backend was asked for a user with no request in reach:
    it cannot read the sign-in the session keeps, so it restores none."""
    global _unreached_said
    with _UNREACHED_LOCK:
        first, _unreached_said = not _unreached_said, True
    logger.log(
        logging.WARNING if first else logging.DEBUG,
        "%s was asked for a user with no request in reach, so it restored none: list "
        "korva.django in INSTALLED_APPS and korva.django.middleware.KORVAUserMiddleware in "
        "MIDDLEWARE in place of Django's AuthenticationMiddleware, wrap Channels consumers in "
        "korva.django.channels.KORVAAuthMiddlewareStack, and restore a user yourself with "
        "Django's or korva's get_user(request) or aget_user(request), not the backend's%s",
        type(backend).__name__,
        " (said once; the next are logged at DEBUG)" if first else "",
    )


# ------------------------------------------------------------------ ending a korva sign-in

# What ends it, as the log names it.
_AT_SIGN_OUT = "Django's sign-out"
_AT_SIGN_IN = "A Django sign-in in place of the sign-in"
_AT_SESSION_END = "The sign-out of a stored Django session"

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


def end_stored(session_key: str) -> None:
    """Before code other than Django's sign-out deletes the session stored under `session_key`
    (django-allauth's "sign out other sessions"): end the korva session its sign-in kept, as
    Django's sign-out does. The deletion goes on whatever happens here."""
    from importlib import import_module

    from django.conf import settings

    try:
        sign_in = _kept(import_module(settings.SESSION_ENGINE).SessionStore(session_key))
    except Exception as exc:
        logger.warning(
            "The sign-out of a stored Django session could not read that session (%s): the "
            "korva session it kept, if any, is not ended",
            type(exc).__name__,
        )
        return
    if sign_in is not None:
        _end_korva_session(sign_in, None, _AT_SESSION_END)


def _end_korva_session(sign_in: SignIn, request: Any, occasion: str) -> None:
    """End the sign-in's korva session, as korva's logout does. Whatever happens here, the
    Django sign-out or sign-in goes on: a korva session that could not be ended is logged (never
    its token) and stays valid until it expires."""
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
