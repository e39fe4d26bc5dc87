"""Authentication backends that let Django's `authenticate()` and `has_perm` reach the gateway.

A credential, identity or permission that the store could not check raises
`ProviderUnavailableError`, which Django's `authenticate()` and `has_perm` let through: the view
can tell an outage from wrong credentials, and korva's exception middleware answers it 503.

A Django session that `login()` signs in after `KORVABackend.authenticate()` keeps the korva
session of that sign-in, and its user is restored only while that korva session is valid
(`korva.django._sign_in`): checked once per request, wherever the request first asks for its
user, when `KORVAUserMiddleware` (or korva's Channels stack) restores it.
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, NoReturn, cast

from django.contrib import auth
from django.contrib.auth import get_user_model
from django.contrib.auth.backends import BaseBackend

from korva.core._gateway._base import (
    mark_logged,
    outage_in,
    outage_logged,
    outage_of,
    unexpected_outage,
)
from korva.core.exceptions import AuthenticationError, ProviderUnavailableError
from korva.django._sign_in import (
    SESSION_KEY,
    SignIn,
    no_request_in_reach,
    note_replaced,
    opened,
    pending,
    restoring_request,
    seal,
    signing_out,
    signing_out_of_admin,
    unseal,
)
from korva.django.conf import get_iam_gateway, get_settings, resolve_organization_id
from korva.django.utils import _await_gateway, _log_unavailable, run_sync

if TYPE_CHECKING:
    from django.http import HttpRequest

    from korva.core.types.user import User

logger = logging.getLogger(__name__)

__all__ = ["KORVABackend", "KORVATokenBackend"]

# Attribute of a Django user object that memoises its identity as last looked up (or none).
_IDENTITY_MEMO = "_korva_identity"
_UNKNOWN = object()
# Attribute of a request: the sign-in its session keeps and the identity that the check of its
# korva session confirmed, so that the request's synchronous and asynchronous users (Django
# restores each apart) cost one check.
_CHECKED = "_korva_checked_sign_in"
# The verdict on a sign-in whose korva session has ended.
_ENDED = object()


def _linked(django_user: Any) -> bool:
    from django.core.exceptions import ImproperlyConfigured

    from korva.django.user_sync import linked_identity

    try:
        return linked_identity(django_user) is not None
    except ImproperlyConfigured:
        return False  # korva's application is not installed: no account has a link


# What the backend checks, as its log lines name them.
_SESSION_CHECK = "Korva session check"
_TOKEN_SIGN_IN = "Korva token authentication"
_PASSWORD_SIGN_IN = "Korva credential authentication"
_IDENTITY_LOOK_UP = "Korva identity look-up"
_PERMISSION_CHECK = "Korva permission check"


def _outage(exc: ProviderUnavailableError, what: str) -> NoReturn:
    """Raise the outage met during `what`, logged in one line unless the gateway has logged it."""
    if not outage_logged(exc):
        _log_unavailable(logger, what, exc)
    raise exc


def _outage_or_refusal(exc: Exception, what: str, line: str) -> None:
    """Raise the outage that `exc`, raised during `what`, stands for (`outage_of`): the check
    judged nothing. Korva's own error is the refusal it always was, logged as `line`."""
    outage = outage_of(exc, logger, what)
    if outage is not None:
        _outage(outage, what)
    logger.exception(line)


def _failed_sign_in(result: Any) -> ProviderUnavailableError | None:
    """The outage a sign-in answered `INTERNAL_ERROR` stands for: the gateway met an error
    nobody expected, and logged it with its traceback; the password was not judged."""
    from korva.core.types.result import ErrorCode

    if not getattr(result, "is_err", False) or result.error.code != ErrorCode.INTERNAL_ERROR:
        return None
    outage = ProviderUnavailableError("Sign-in failed")
    outage.__cause__ = result.error.cause
    mark_logged(outage)
    return outage


def _verdict(outcome: object, sign_in: SignIn, request: Any) -> Any:
    """What the check of the sign-in's korva session found, from the gateway's answer (or the
    error it raised): the session's active identity, or `_ENDED`. None when it was not judged
    and the request goes to a sign-out (the sign-out goes on, see `korva.django._sign_in`): the
    session is kept then. Otherwise a check that was not judged, an outage or an unexpected
    failure alike, is raised as an outage: the session is neither ended nor kept, and the user
    is never taken for signed out."""
    if isinstance(outcome, BaseException):
        outage: ProviderUnavailableError | None = (
            outcome
            if isinstance(outcome, ProviderUnavailableError)
            else unexpected_outage(outcome, logger, _SESSION_CHECK, "Session check failed")
        )
    else:
        outage = outage_in(outcome)
    if outage is not None:
        if signing_out(request):
            if not outage_logged(outage):
                _log_unavailable(logger, _SESSION_CHECK, outage)
            return None
        _outage(outage, _SESSION_CHECK)
    identity = _user_of(outcome)
    if identity is None or not identity.is_active or identity.id != sign_in.korva_id:
        return _ENDED
    return identity


def _checked_before(request: Any, sign_in: SignIn) -> Any:
    """The identity an earlier check of this request confirmed for this sign-in, or `_ENDED`
    when it found its korva session ended (a cookie-based session is not flushed then)."""
    checked = getattr(request, _CHECKED, None)
    if checked is not None and checked[0] == sign_in:
        return checked[1]
    return None


def _remember(request: Any, sign_in: SignIn, identity: Any) -> None:
    if request is not None:
        setattr(request, _CHECKED, (sign_in, identity))


def _account(value: object) -> Any:
    """The primary key a session keeps as text, as the user model reads it; none when it is
    not one."""
    from django.core.exceptions import ValidationError

    if not isinstance(value, str):
        return None
    try:
        return get_user_model()._meta.pk.to_python(value)
    except ValidationError:
        return None


def _sign_in_of(record: object, user_id: Any) -> tuple[SignIn, bool] | None:
    """The sign-in a session keeps, when it is that of the account the session names, and
    whether a fallback key sealed it."""
    found = opened(record)
    if found is None or _account(found[0].account) != user_id:
        return None
    return found


# A session whose sign-in has ended is flushed, as Django flushes one whose password changed:
# its next requests cost nothing, and its cookie is dropped. A record that a fallback key sealed
# is sealed again under the current key, as Django signs its session hash again: the session
# outlives the fallback's removal. Only the session of the request whose user is restored, and
# only when it is that user's (a view may restore another session's user).


def _signed_out(session: Any, user_id: Any) -> None:
    if session is not None and _account(session.get(auth.SESSION_KEY)) == user_id:
        session.flush()


async def _asigned_out(session: Any, user_id: Any) -> None:
    if session is not None and _account(await session.aget(auth.SESSION_KEY)) == user_id:
        await session.aflush()


# A session whose korva session was found ended is flushed only while its store still keeps
# that sign-in under its key: a request that read its user late (deferred work, a streaming
# body) may hold a copy loaded before the browser signed in anew, and its flush would delete
# the cookie of that newer sign-in. A cookie-based session is its own store: what the request
# came with tells nothing of the cookie the browser holds now, and a flush (or any change)
# would answer with a cookie in its place. It is left as it is: its user is none, and each
# request that still sends it checks its korva session again.
# (`__class__`, not `type()`: Channels hands a lazy session, which names its store's class so.)


def _cookie_based(session: Any) -> bool:
    from django.contrib.sessions.backends.signed_cookies import SessionStore

    return isinstance(session, SessionStore)


def _stored_sign_in(session: Any) -> SignIn | None:
    stored = session.__class__(session.session_key)
    found = unseal(stored.get(SESSION_KEY))
    if found is None or found.account != stored.get(auth.SESSION_KEY):
        return None
    return found


async def _astored_sign_in(session: Any) -> SignIn | None:
    stored = session.__class__(session.session_key)
    found = unseal(await stored.aget(SESSION_KEY))
    if found is None or found.account != await stored.aget(auth.SESSION_KEY):
        return None
    return found


def _ended(session: Any, user_id: Any, sign_in: SignIn) -> None:
    if _cookie_based(session):
        return
    if session.session_key is None or _stored_sign_in(session) == sign_in:
        _signed_out(session, user_id)


async def _aended(session: Any, user_id: Any, sign_in: SignIn) -> None:
    if _cookie_based(session):
        return
    if session.session_key is None or await _astored_sign_in(session) == sign_in:
        await _asigned_out(session, user_id)


def _sealed_again(session: Any, user_id: Any, sign_in: SignIn) -> None:
    if _account(session.get(auth.SESSION_KEY)) == user_id:
        session[SESSION_KEY] = seal(sign_in)


async def _asealed_again(session: Any, user_id: Any, sign_in: SignIn) -> None:
    if _account(await session.aget(auth.SESSION_KEY)) == user_id:
        await session.aset(SESSION_KEY, seal(sign_in))


def _unjudged(request: Any, django_user: Any) -> Any:
    """The user of a sign-out whose check could not be made: none, so that the sign-out goes
    on. An admin site's logout lets only its staff in, so there the account is restored
    unchecked, with no identity: korva grants it no permission, and the page that signs it out
    asks for none that matters."""
    if not signing_out_of_admin(request):
        return None
    setattr(django_user, _IDENTITY_MEMO, None)
    return django_user


def _restored(django_user: Any, identity: User) -> Any:
    # Its permission checks ask about the identity just confirmed, not look it up again.
    setattr(django_user, _IDENTITY_MEMO, identity)
    return django_user


def _user_of(answer: Any) -> User | None:
    """The user of a gateway's answer: a result (the gateway's), or the bare user or none that a
    stand-in gateway for tests gives."""
    if hasattr(answer, "is_ok"):
        return cast("User", answer.value) if answer.is_ok else None
    return cast("User | None", answer)


class KORVABackend(BaseBackend):
    """Authenticates by bearer token or by e-mail and password through the gateway."""

    def authenticate(  # type: ignore[override]
        self,
        request: HttpRequest | None,
        token: str | None = None,
        username: str | None = None,
        password: str | None = None,
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> Any:
        # The korva session of the sign-in that a login() after this one replaces is ended then;
        # login() may flush the session before it says so, so it is noted now.
        note_replaced(request)
        try:
            org_id = resolve_organization_id(organization_id)
        except Exception:
            return None

        signed_in: tuple[User, str] | None
        if token:
            user = self._authenticate_with_token(token, org_id)
            signed_in = None if user is None else (user, token)
        elif username and password:
            signed_in = self._authenticate_with_credentials(username, password, org_id)
        else:
            signed_in = None
        if signed_in is None:
            return None
        user, session_token = signed_in

        if request is not None:
            request.korva_user = user  # type: ignore[attr-defined]
            request.korva_organization_id = org_id  # type: ignore[attr-defined]

        if not get_settings().USER_MODEL_SYNC:
            return None
        django_user = self._get_or_create_django_user(user)
        if django_user is not None:
            # The session that login() makes of this sign-in lasts as long as this korva session.
            account = django_user._meta.pk.value_to_string(django_user)
            pending(django_user, SignIn(session_token, org_id, user.id, account))
        return django_user

    def _authenticate_with_token(self, token: str, organization_id: str) -> User | None:
        try:
            gateway = get_iam_gateway()
            result = run_sync(gateway.validate_session(token, organization_id))
            if result.is_ok:
                return result.unwrap()
            return None
        except AuthenticationError:
            return None
        except Exception as exc:
            # Not judged, so not refused: the caller of authenticate() answers the outage.
            _outage_or_refusal(exc, _TOKEN_SIGN_IN, "Unexpected error during token authentication")
            return None

    def _authenticate_with_credentials(
        self, username: str, password: str, organization_id: str
    ) -> tuple[User, str] | None:
        """The user and the token of the korva session that the sign-in opened."""
        from korva.core.types.inputs import PasswordCredentials

        try:
            credentials = PasswordCredentials(email=username, password=password)
        except ValueError:
            # Not an e-mail address: no account can match, and the input is not an error of ours.
            return None
        try:
            gateway = get_iam_gateway()
            result = run_sync(gateway.authenticate(credentials, organization_id))
            if result.is_ok:
                return result.user, result.token.access_token
            # A password the store could not check, or whose check failed, is no wrong
            # password: the outage is raised.
            outage = outage_in(result) or _failed_sign_in(result)
        except AuthenticationError:
            return None
        except Exception as exc:
            _outage_or_refusal(
                exc, _PASSWORD_SIGN_IN, "Unexpected error during credential authentication"
            )
            return None
        if outage is not None:
            _outage(outage, _PASSWORD_SIGN_IN)
        return None

    def _get_or_create_django_user(self, korva_user: User) -> Any:
        from korva.django.user_sync import get_user_synchronizer

        return get_user_synchronizer().sync_user(korva_user)

    # Django restores a session's user through the backend that signed it in: a session that
    # korva's authenticate() signed in stands only while its korva session does, checked once
    # per request. A session that keeps no korva session (signed in by an earlier korva, or by
    # login() or force_login() without authenticate()) is judged as it was before: while its
    # identity is active. A user asked for with no request in reach (no session to read the
    # record from) is none, said once in the log.

    def get_user(self, user_id: Any) -> Any:
        request = restoring_request()
        session = getattr(request, "session", None)
        if session is None:
            return no_request_in_reach(self)
        if SESSION_KEY not in session:
            return self._user_as_before(user_id, request)
        found = _sign_in_of(session.get(SESSION_KEY), user_id)
        if found is None:
            return _signed_out(session, user_id)
        sign_in, stale = found
        model = get_user_model()
        try:
            django_user = model._default_manager.get(pk=user_id)
        except model.DoesNotExist:
            return None
        identity = _checked_before(request, sign_in)
        if identity is _ENDED:
            return None
        if identity is None:
            outcome: object
            try:
                outcome = run_sync(self._validate(sign_in))
            except Exception as exc:
                outcome = exc
            verdict = _verdict(outcome, sign_in, request)
            if verdict is _ENDED:
                _remember(request, sign_in, _ENDED)
                return _ended(session, user_id, sign_in)
            if verdict is None:
                return _unjudged(request, django_user)
            identity = verdict
            _remember(request, sign_in, verdict)
        if stale:
            _sealed_again(session, user_id, sign_in)
        return _restored(django_user, identity)

    async def aget_user(self, user_id: Any) -> Any:
        request = restoring_request()
        session = getattr(request, "session", None)
        if session is None:
            return no_request_in_reach(self)
        if not await session.ahas_key(SESSION_KEY):
            from asgiref.sync import sync_to_async

            return await sync_to_async(self._user_as_before)(user_id, request)
        found = _sign_in_of(await session.aget(SESSION_KEY), user_id)
        if found is None:
            return await _asigned_out(session, user_id)
        sign_in, stale = found
        model = get_user_model()
        try:
            django_user = await model._default_manager.aget(pk=user_id)
        except model.DoesNotExist:
            return None
        identity = _checked_before(request, sign_in)
        if identity is _ENDED:
            return None
        if identity is None:
            outcome: object
            try:
                outcome = await _await_gateway(self._validate(sign_in))
            except Exception as exc:
                outcome = exc
            verdict = _verdict(outcome, sign_in, request)
            if verdict is _ENDED:
                _remember(request, sign_in, _ENDED)
                return await _aended(session, user_id, sign_in)
            if verdict is None:
                return _unjudged(request, django_user)
            identity = verdict
            _remember(request, sign_in, verdict)
        if stale:
            await _asealed_again(session, user_id, sign_in)
        return _restored(django_user, identity)

    def _user_as_before(self, user_id: Any, request: Any) -> Any:
        model = get_user_model()
        try:
            django_user = model._default_manager.get(pk=user_id)
        except model.DoesNotExist:
            return None
        # An account whose identity has been deactivated or deleted since sign-in is no longer
        # signed in.
        try:
            if _linked(django_user) and self._current_identity(django_user) is None:
                return None
        except ProviderUnavailableError:
            if not signing_out(request):
                raise
            return _unjudged(request, django_user)
        return django_user

    @staticmethod
    async def _validate(sign_in: SignIn) -> Any:
        return await get_iam_gateway().validate_session(sign_in.token, sign_in.organization_id)

    def has_perm(self, user_obj: Any, perm: str, obj: Any = None) -> bool:
        if getattr(user_obj, "_korva_user", None) is None and not getattr(
            user_obj, "is_active", True
        ):
            # An account deactivated here (as synchronisation mirrors the identity's state).
            return False
        identity = self._current_identity(user_obj)
        if identity is None:
            return False
        if identity.has_permission(perm):
            return True
        return self._gateway_allows(identity.id, identity.organization_id, perm)

    async def ahas_perm(self, user_obj: Any, perm: str, obj: Any = None) -> bool:
        # Django's default answers from the permission lists, which korva does not hand out;
        # the synchronous check runs in a worker thread, off the event loop. The other
        # asynchronous checks of the base class already defer to their synchronous twins.
        from asgiref.sync import sync_to_async

        return bool(await sync_to_async(self.has_perm)(user_obj, perm, obj))

    def _current_identity(self, user_obj: Any) -> User | None:
        """The active identity a Django user belongs to; none when it belongs to none, or when
        its identity is inactive or gone. Asked of the gateway once per user object."""
        korva_user = getattr(user_obj, "_korva_user", None)
        if korva_user is not None:
            # Attached at sign-in, fresh from the gateway.
            return korva_user if korva_user.is_active else None
        memo = getattr(user_obj, _IDENTITY_MEMO, _UNKNOWN)
        if memo is not _UNKNOWN:
            return cast("User | None", memo)
        identity = self._look_up_identity(user_obj)
        try:
            setattr(user_obj, _IDENTITY_MEMO, identity)
        except AttributeError:
            pass
        return identity

    def _look_up_identity(self, user_obj: Any) -> User | None:
        try:
            from korva.django.user_sync import linked_identity

            link = linked_identity(user_obj)
            if link is None:
                return None
            korva_id, organization_id = link
            org_id = organization_id or get_settings().DEFAULT_ORGANIZATION_ID
            if not org_id:
                return None
            answer = run_sync(get_iam_gateway().get_user(korva_id, org_id))
        except Exception as exc:
            _outage_or_refusal(
                exc,
                _IDENTITY_LOOK_UP,
                "Unexpected error while looking up the identity of a Django user",
            )
            return None
        # An identity the store could not look up is not gone: the outage is raised.
        outage = outage_in(answer)
        if outage is not None:
            _outage(outage, _IDENTITY_LOOK_UP)
        identity = _user_of(answer)
        if identity is None or not identity.is_active:
            return None
        return identity

    def _gateway_allows(self, korva_id: str, organization_id: str | None, perm: str) -> bool:
        try:
            gateway = get_iam_gateway()
            settings = get_settings()
            org_id = organization_id or settings.DEFAULT_ORGANIZATION_ID
            if not org_id:
                return False
            result = run_sync(gateway.check_permission(korva_id, perm, org_id))
        except Exception as exc:
            _outage_or_refusal(exc, _PERMISSION_CHECK, "Unexpected error during permission check")
            return False
        # A permission the store could not check is not refused: the outage is raised.
        outage = outage_in(result)
        if outage is not None:
            _outage(outage, _PERMISSION_CHECK)
        return bool(getattr(result, "is_ok", False) and result.value)


class KORVATokenBackend(KORVABackend):
    """The same backend restricted to bearer tokens."""

    def authenticate(  # type: ignore[override]
        self,
        request: HttpRequest | None,
        token: str | None = None,
        organization_id: str | None = None,
        **kwargs: Any,
    ) -> Any:
        if token is None:
            return None
        return super().authenticate(
            request=request, token=token, organization_id=organization_id, **kwargs
        )
