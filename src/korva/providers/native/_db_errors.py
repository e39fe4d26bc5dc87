"""Classify database failures by SQLSTATE, retry transaction conflicts, and report what the
request path could not get from the database as an unavailable store.

SQLAlchemy wraps the driver's error: ``IntegrityError.orig`` is the DB-API error, and behind it
(its ``driver_exception`` or ``__cause__``) sits the driver's own exception. The SQLSTATE and the
constraint name are read from whichever of them carries them, never from the message text, which
quotes user data:

- asyncpg: ``sqlstate`` and ``constraint_name`` on the driver exception;
- SQLAlchemy's asyncpg adapter: ``sqlstate`` / ``pgcode`` on ``orig``;
- psycopg2: ``pgcode`` and ``diag.constraint_name``; psycopg 3: ``sqlstate`` and ``diag``.

API (stable):

- ``constraint_violation(exc) -> ConstraintViolation | None``: for an error of SQLSTATE class 23
  (integrity constraint violation), the pair ``(sqlstate, constraint_name)``; the name is None when
  the driver did not report one (a NOT NULL violation names none). None for anything else.
- ``is_violation(exc, sqlstate, *constraint_names) -> bool``: whether ``exc`` is a violation of
  that SQLSTATE and, when names are given, of one of those constraints.
- ``sqlstate_of(exc) -> str | None``: the SQLSTATE of any database error behind ``exc``.
- ``failure_kind(exc) -> str``: for a log line, the class name of the innermost error behind
  ``exc`` (the driver's own, or a socket error), never its text.
- ``is_connectivity_error(exc) -> bool``: whether ``exc`` says the database could not be reached
  (a lost or refused connection, the pool's checkout timeout), as opposed to a statement or data
  fault, a lost transaction or the server's resources running out.
- ``is_database_error(exc) -> bool``: whether ``exc`` is a failure of the database layer at all:
  SQLAlchemy's DB-API errors and its pool timeout, the driver's own errors (the request path's
  statements run on asyncpg directly) and a connection that could not be opened.
- ``is_refused_by_server(exc) -> bool``: whether ``exc`` is a statement the server refused for
  a reason of its own rather than for the values it was given: a read-only transaction (a hot
  standby, ``default_transaction_read_only``), a privilege the role lacks, a table missing, the
  server shutting down, or its resources running out. The provider's writes answer these as an
  outage.
- ``log_refused(logger, message, exc, where)``: the log line of a refused statement (its kind and
  SQLSTATE, never its text).
- ``is_transaction_conflict(exc) -> bool``: a database error of SQLSTATE 40001 (serialization
  failure) or 40P01 (deadlock detected): the transaction lost to a concurrent one and may simply
  be run again. Under ``repeatable read`` or ``serializable`` (a server's
  ``default_transaction_isolation``) two requests writing one row meet it routinely.
- ``@retries_conflicts`` / ``await run_retrying(operation, *args)``: run a coroutine function
  again from its start after a transaction conflict, a few times with a short jittered wait;
  the last conflict, and any other error at once, reach the caller unchanged. The function must
  be one whole transaction (or statements each of its own), so a re-run repeats nothing half
  done. A statement that failed because the server had closed its pooled connection before it
  was used (a restart: ``_lost_connections``) runs the function once more, at once, unless a
  COMMIT of that run was sent.
- ``await run_retrying_or_unavailable(message, operation, *args)``: ``run_retrying`` for a write
  that must answer with korva's own errors: a conflict that outlasts the re-runs reaches the
  caller as ``ProviderUnavailableError(message)``, the conflict as its cause; every other error
  passes unchanged.
- ``@unavailable_on_database_error(message)`` (also named ``unavailable_on_outage``): for a
  request-path check. Conflicts are retried as above; then every database error (an outage, a
  refused statement such as a revoked grant or a prepared statement the pooler lost, a conflict
  that outlasted the retries) reaches the caller as ``ProviderUnavailableError(message)``, the
  driver's error as its cause, logged by type and SQLSTATE only (its text may quote
  parameters), with what its SQLSTATE usually means where ``sqlstate_hint`` knows; an outage is
  not logged, but for a server certificate that was refused, logged with why (``refused_tls``:
  by the pool's TLS, or by libpq's on the schema check at a service's first use).
  Every other error passes unchanged. The provider's reads answer the same way (``_writes.reads``).
- ``sqlstate_hint(sqlstate) -> str``: for a log line, what a refused statement's SQLSTATE usually
  means in a deployment and what to change ("" for the others).
- The SQLSTATE constants below.
"""

from __future__ import annotations

import asyncio
import functools
import logging
import random
import re
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any, NamedTuple, cast

from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.result import is_out_of_reach
from korva.providers.native._lost_connections import CommitWatch, closed_before_use

__all__ = [
    "CHECK_VIOLATION",
    "CONFLICT_ATTEMPTS",
    "EXCLUSION_VIOLATION",
    "FOREIGN_KEY_VIOLATION",
    "NOT_NULL_VIOLATION",
    "DEADLOCK_DETECTED",
    "INVALID_SQL_STATEMENT_NAME",
    "SERIALIZATION_FAILURE",
    "UNIQUE_VIOLATION",
    "ConstraintViolation",
    "constraint_violation",
    "failure_kind",
    "is_connectivity_error",
    "is_database_error",
    "is_refused_by_server",
    "refused_tls",
    "is_transaction_conflict",
    "is_violation",
    "log_refused",
    "retries_conflicts",
    "run_retrying",
    "sqlstate_hint",
    "run_retrying_or_unavailable",
    "sqlstate_of",
    "unavailable_on_database_error",
    "unavailable_on_outage",
]

NOT_NULL_VIOLATION = "23502"
FOREIGN_KEY_VIOLATION = "23503"
UNIQUE_VIOLATION = "23505"
CHECK_VIOLATION = "23514"
EXCLUSION_VIOLATION = "23P01"
SERIALIZATION_FAILURE = "40001"
DEADLOCK_DETECTED = "40P01"
INVALID_SQL_STATEMENT_NAME = "26000"

# What an operator reading the log should know of a SQLSTATE whose cause lies outside korva.
_SQLSTATE_HINTS = {
    # A named statement prepared on one server connection is run on another: a pooler in
    # transaction mode hands each transaction any of its server connections.
    INVALID_SQL_STATEMENT_NAME: (
        "a prepared statement was not found on the server connection; behind a pooler in "
        "transaction mode (PgBouncer) add ?prepared_statement_cache_size=0 to the database URL"
    ),
}

# Refusals that no value of the statement's could avoid: a read-only transaction, a privilege the
# role lacks, a table missing (a schema its owner has not brought up to date), the server shutting
# down (or not yet taking connections), and insufficient resources (class 53: a full disk, no
# memory, too many connections).
_REFUSED_BY_SERVER = frozenset({"25006", "42501", "42P01", "57P01", "57P02", "57P03"})
_RESOURCES_CLASS = "53"

_INTEGRITY_CLASS = "23"
# Transaction rollback: the statement lost to a concurrent transaction, the server is fine.
_ROLLBACK_CLASS = "40"
_CONFLICTS = frozenset({SERIALIZATION_FAILURE, DEADLOCK_DETECTED})
# Runs of a conflicting operation in all (the first included), and the bound of the first wait
# before a re-run in seconds, doubled for each further one: a conflict is over as soon as the
# winning transaction commits, which on the request path takes milliseconds.
CONFLICT_ATTEMPTS = 5
_CONFLICT_FIRST_WAIT = 0.005
# The drivers whose own errors reach korva's code unwrapped (the request path's statements).
_DRIVER_PACKAGES = frozenset({"asyncpg", "psycopg", "psycopg2"})

logger = logging.getLogger(__name__)
# Bounds the walk along orig / driver_exception / __cause__ links.
_MAX_LINKS = 8


class ConstraintViolation(NamedTuple):
    sqlstate: str
    constraint_name: str | None


def _text_attr(obj: object, name: str) -> str | None:
    value = getattr(obj, name, None)
    return value if isinstance(value, str) and value else None


def _candidates(exc: BaseException) -> list[object]:
    seen: list[object] = []
    pending: list[object] = [exc]
    while pending and len(seen) < _MAX_LINKS:
        current = pending.pop(0)
        if current is None or any(current is s for s in seen):
            continue
        seen.append(current)
        for attr in ("orig", "driver_exception", "__cause__"):
            try:
                linked = getattr(current, attr, None)
            except Exception:  # noqa: BLE001 - SQLAlchemy's driver_exception raises without orig
                continue
            if isinstance(linked, BaseException):
                pending.append(linked)
    return seen


def sqlstate_of(exc: BaseException) -> str | None:
    """The five-character SQLSTATE of the database error behind ``exc``, or None."""
    for candidate in _candidates(exc):
        found = _text_attr(candidate, "sqlstate") or _text_attr(candidate, "pgcode")
        if found is None:
            found = _text_attr(getattr(candidate, "diag", None), "sqlstate")
        if found is not None:
            return found
    return None


def failure_kind(exc: BaseException) -> str:
    """The kind of a failure, for a log line: the class of the error behind SQLAlchemy's and the
    driver adapter's wrappers (the driver's own, or a socket error). Never its text, which may
    quote the statement and its rows."""
    return type(_candidates(exc)[-1]).__name__


def constraint_violation(exc: BaseException) -> ConstraintViolation | None:
    """The SQLSTATE and constraint name of an integrity violation, or None."""
    sqlstate: str | None = None
    constraint: str | None = None
    for candidate in _candidates(exc):
        if sqlstate is None:
            sqlstate = _text_attr(candidate, "sqlstate") or _text_attr(candidate, "pgcode")
            if sqlstate is None:
                sqlstate = _text_attr(getattr(candidate, "diag", None), "sqlstate")
        if constraint is None:
            constraint = _text_attr(candidate, "constraint_name")
            if constraint is None:
                constraint = _text_attr(getattr(candidate, "diag", None), "constraint_name")
    if sqlstate is None or not sqlstate.startswith(_INTEGRITY_CLASS):
        return None
    return ConstraintViolation(sqlstate, constraint)


def is_violation(exc: BaseException, sqlstate: str, *constraint_names: str) -> bool:
    """Whether ``exc`` is a violation of ``sqlstate`` (and of one of the named constraints)."""
    found = constraint_violation(exc)
    if found is None or found.sqlstate != sqlstate:
        return False
    return not constraint_names or found.constraint_name in constraint_names


def is_connectivity_error(exc: BaseException) -> bool:
    """Whether ``exc`` means the database was out of reach rather than that a statement failed.

    SQLAlchemy's OperationalError and InterfaceError, any DB-API error raised on a connection
    that SQLAlchemy then invalidated, the pool's checkout timeout, and the socket level errors
    (refused or reset connections, timeouts) raised while connecting: what the gateway counts
    as out of reach (``is_out_of_reach``), but a lost transaction and the server's resources
    running out (SQLSTATE classes 40 and 53) on a connection that is still there.
    """
    from sqlalchemy import exc as sa_exc

    if isinstance(exc, sa_exc.DBAPIError) and not exc.connection_invalidated:
        # SQLAlchemy's asyncpg adapter reports a lost transaction (a serialization failure, a
        # deadlock) and the server's resources running out (a full disk, no memory) as an
        # OperationalError too: the server answered, and its SQLSTATE says why.
        sqlstate = sqlstate_of(exc)
        if sqlstate is not None and sqlstate.startswith((_ROLLBACK_CLASS, _RESOURCES_CLASS)):
            return False
    return is_out_of_reach(exc)


# How libpq (the schema check's driver, at a service's first use) says that it refused the
# server's certificate: its own checks of the certificate's names, whose text quotes them, and
# OpenSSL's first error of a chain or signature that did not verify.
_LIBPQ_NAME_REFUSED = re.compile(
    r'server certificate for ".*" (?:\(and \d+ other names?\) )?does not match host name'
    r"|SSL certificate's (?:name|address) |could not get server's host name from server "
    r"certificate",
    re.DOTALL,
)
_LIBPQ_CHAIN_REFUSED = re.compile(
    r"SSL error: (certificate verify failed|[a-z0-9 ]{0,60}(?:signature|padding)[a-z0-9 ]{0,60})$",
    re.MULTILINE,
)
# The same reason as the pool's TLS context gives for a name (see `_tls`).
_NAME_NOT_MATCHED = "the certificate does not name the host by libpq's rule"
# libpq's error texts are short; more than this is not read.
_LIBPQ_TEXT_BOUND = 2000


def _libpq_refusal(error: BaseException) -> str | None:
    """Why libpq refused the server's certificate, when `error` is psycopg2's for that: in
    korva's words for a name, OpenSSL's reason for a chain. Never the names the certificate
    gives."""
    if type(error).__module__.partition(".")[0] != "psycopg2" or _text_attr(error, "pgcode"):
        return None
    text = str(error)[:_LIBPQ_TEXT_BOUND]
    if _LIBPQ_NAME_REFUSED.search(text):
        return _NAME_NOT_MATCHED
    found = _LIBPQ_CHAIN_REFUSED.search(text)
    return found[1] if found else None


def refused_tls(exc: BaseException) -> str:
    """Why the server's certificate was refused, when that is what kept the database out of
    reach (a clause that follows a log line: "", else ": its certificate was refused (...)"),
    by the pool (Python's TLS) or by libpq (the schema check at a service's first use). A
    certificate is the operator's to fix, not an outage to wait out."""
    import ssl

    seen: list[BaseException] = []
    current: BaseException | None = exc
    while current is not None and len(seen) < _MAX_LINKS and current not in seen:
        seen.append(current)
        reason: str | None = None
        if isinstance(current, ssl.SSLCertVerificationError):
            reason = current.verify_message or current.reason or "not verified"
        else:
            reason = _libpq_refusal(current)
        if reason is not None:
            return f": the database server's certificate was refused ({reason})"
        current = current.__cause__ or current.__context__
    return ""


def _driver_error(exc: BaseException) -> bool:
    return any(
        klass.__module__.partition(".")[0] in _DRIVER_PACKAGES for klass in type(exc).__mro__
    )


def is_database_error(exc: BaseException) -> bool:
    """Whether ``exc`` is a failure of the database layer: the server refused a statement or
    could not be reached. SQLAlchemy's usage errors (a bad query construct) are not."""
    from sqlalchemy import exc as sa_exc

    return isinstance(exc, sa_exc.DBAPIError) or _driver_error(exc) or is_connectivity_error(exc)


def is_refused_by_server(exc: BaseException) -> bool:
    """Whether ``exc`` is a database error refusing a statement for a reason of the server's
    (its state, its resources, the role's privileges) rather than for the values it was given."""
    if not is_database_error(exc):
        return False
    sqlstate = sqlstate_of(exc)
    return sqlstate is not None and (
        sqlstate in _REFUSED_BY_SERVER or sqlstate.startswith(_RESOURCES_CLASS)
    )


def log_refused(log: logging.Logger, message: str, exc: BaseException, where: str) -> None:
    """Log a statement the database refused: its kind and SQLSTATE, with what that usually
    means. Never the error's text (it may quote the statement's parameters) nor a traceback."""
    sqlstate = sqlstate_of(exc)
    log.error(
        "%s: database error %s (sqlstate=%s) in %s%s",
        message,
        type(exc).__name__,
        sqlstate,
        where,
        sqlstate_hint(sqlstate),
    )


def is_transaction_conflict(exc: BaseException) -> bool:
    """Whether ``exc`` is a database error that a re-run of its transaction may not meet: a
    serialization failure or a deadlock. Only the error itself counts, not one it caused (an
    operation that already gave up on a conflict is not run again from outside)."""
    return is_database_error(exc) and sqlstate_of(exc) in _CONFLICTS


async def run_retrying[**P, R](
    operation: Callable[P, Awaitable[R]], *args: P.args, **kwargs: P.kwargs
) -> R:
    """``await operation(*args, **kwargs)``, run again from its start after a transaction
    conflict, at most ``CONFLICT_ATTEMPTS`` runs in all; the last conflict is raised. Run once
    more besides, at once, when a statement met a connection the server had closed while it was
    pooled, and no COMMIT of that run was sent."""
    attempt = 1
    may_reconnect = True
    while True:
        with CommitWatch() as run:
            try:
                return await operation(*args, **kwargs)
            except Exception as exc:
                if may_reconnect and closed_before_use(exc) and not run.committed:
                    may_reconnect = False
                    logger.info(
                        "A pooled connection had been closed by the server (a restart or an "
                        "idle timeout); %s runs again on a new connection",
                        getattr(operation, "__qualname__", "an operation"),
                    )
                    continue
                if attempt == CONFLICT_ATTEMPTS or not is_transaction_conflict(exc):
                    raise
                logger.debug(
                    "Transaction conflict (sqlstate=%s) in %s, run %d of %d",
                    sqlstate_of(exc),
                    getattr(operation, "__qualname__", "an operation"),
                    attempt,
                    CONFLICT_ATTEMPTS,
                )
        # Full jitter: the losers of one conflict do not meet again at the same moment.
        await _pause(random.uniform(0, _CONFLICT_FIRST_WAIT * 2 ** (attempt - 1)))
        attempt += 1


async def _pause(seconds: float) -> None:
    # The wait between runs, on its own so that a test can record it without touching the
    # event loop's sleeps everywhere else.
    await asyncio.sleep(seconds)


def sqlstate_hint(sqlstate: str | None) -> str:
    """What `sqlstate` usually means and what to change, as a clause that follows a log line's
    own text ("; ..."), or "" when there is nothing to add."""
    hint = _SQLSTATE_HINTS.get(sqlstate or "")
    return f"; {hint}" if hint else ""


async def run_retrying_or_unavailable[**P, R](
    message: str, operation: Callable[P, Awaitable[R]], *args: P.args, **kwargs: P.kwargs
) -> R:
    """``run_retrying(operation, *args, **kwargs)``; a conflict that is still lost at the last
    run is ``ProviderUnavailableError(message)``, not the driver's error."""
    try:
        return await run_retrying(operation, *args, **kwargs)
    except Exception as exc:
        if not is_transaction_conflict(exc):
            raise
        logger.warning(
            "%s: transaction conflict (sqlstate=%s) outlasted %d runs of %s",
            message,
            sqlstate_of(exc),
            CONFLICT_ATTEMPTS,
            getattr(operation, "__qualname__", "an operation"),
        )
        raise ProviderUnavailableError(message) from exc


def retries_conflicts[F: Callable[..., Coroutine[Any, Any, Any]]](operation: F) -> F:
    """Decorate a coroutine function that is one whole transaction: see ``run_retrying``. The
    decorated function keeps its own type, so a provider still matches its protocol for every
    type checker."""

    @functools.wraps(operation)
    async def run(*args: Any, **kwargs: Any) -> Any:
        return await run_retrying(operation, *args, **kwargs)

    return cast(F, run)


def unavailable_on_database_error[F: Callable[..., Coroutine[Any, Any, Any]]](
    message: str,
) -> Callable[[F], F]:
    """Report a database failure met by the decorated coroutine function (after retrying
    transaction conflicts) as ``ProviderUnavailableError(message)``.

    A check on the request path must not answer "no such credential" when it could not get an
    answer from the database, whether the database was out of reach or refused the statement:
    a client told to sign in again would be no better off. Nor may the driver's own error
    leave it, as a server fault of another kind.
    """

    def decorate(operation: F) -> F:
        where = f"{operation.__module__}.{operation.__qualname__}"
        operation_logger = logging.getLogger(operation.__module__)

        @functools.wraps(operation)
        async def run(*args: Any, **kwargs: Any) -> Any:
            try:
                return await run_retrying(operation, *args, **kwargs)
            except Exception as exc:
                if not is_database_error(exc):
                    raise
                if not is_connectivity_error(exc):
                    # An outage speaks for itself; a refused statement needs its operator.
                    log_refused(operation_logger, message, exc, where)
                elif certificate := refused_tls(exc):
                    # So does a server certificate refused: the operator's to fix, not to wait
                    # out, and said as a write says it.
                    logger.warning("%s: database out of reach in %s%s", message, where, certificate)
                raise ProviderUnavailableError(message) from exc

        # Marks the operation as one that answers for its database, for whoever lists them.
        run.korva_read = message  # type: ignore[attr-defined]
        return cast(F, run)

    return decorate


# The first name of the same decorator, from when it reported outages alone.
unavailable_on_outage = unavailable_on_database_error
