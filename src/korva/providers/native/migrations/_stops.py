"""What stops a migration run, told in korva's words.

Each statement of a run belongs to a step (`_Step`): reading the applied versions, creating the
schema, taking the lock, a version's own work. What the server refuses for a reason of its own
(a privilege, a timeout, a cancel) is told by the step it stopped and what a run again does,
without the driver's text: it would quote the statement.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING

from korva.providers.native._db_errors import failure_kind, is_connectivity_error, sqlstate_of

if TYPE_CHECKING:
    from korva.providers.native.migrations.base import BaseMigration

# The run logs under one name, whichever of its parts speaks.
logger = logging.getLogger(__package__ + ".runner")

_LOCK_NOT_AVAILABLE = "55P03"
_QUERY_CANCELED = "57014"
_INSUFFICIENT_PRIVILEGE = "42501"


class MigrationError(Exception):
    """A migration could not be discovered, applied or rolled back."""


class MigrationConnectionLost(MigrationError, ConnectionError):
    """A run stopped by the loss of its connection to the database server, told in korva's
    words. It is a ConnectionError too, so whoever answers an outage (a request whose provider
    migrates on first use) answers this one as such; the driver's error stays behind it."""


_ACTIONS = {
    "apply": ("apply", "upgrade", "is pending"),
    "rebuild": ("rebuild", "upgrade", "misses part of it"),
    "rollback": ("rollback", "rollback", "is to be rolled back"),
}


@dataclass(frozen=True)
class _Step:
    """Statements of a run, as korva names them when the server refuses them.

    `subject` opens the message ("Reading the applied schema versions"); `task` follows "Could
    not" in the log and "may not" in a refused privilege's message. `run` is what the run does:
    an action of `_ACTIONS`, or "read" for a read that changes nothing. `version` is the number
    of the version whose own statements these are, None for the run's setting up (which comes
    before any version's work). `held` says what a lock it waited for is held on. `not_allowed`
    is what a refused privilege means here, when not the default (or what makes it, when
    needed). `left`, for a rollback's version: how many recorded versions it still had to
    revert. `timeout_off`: the step's waits run with statement_timeout off, so a cancelled
    statement was cancelled by a request."""

    subject: str
    task: str
    run: str
    version: int | None = None
    held: str = ""
    not_allowed: str | Callable[[], str] = ""
    left: int = 0
    timeout_off: bool = False


_READING_REFUSED = (
    "This database role may not read the applied schema versions (table korva.schema_versions): "
    "the schema's owner grants it USAGE on schema korva and SELECT on the schema's tables"
)


def _reading_versions(run: str) -> _Step:
    return _Step(
        "Reading the applied schema versions",
        "read the applied schema versions",
        run,
        held=" on the table korva.schema_versions",
        not_allowed=_READING_REFUSED,
    )


def _reading_schema(run: str) -> _Step:
    return _Step(
        "Reading the schema's tables and indexes", "read the schema's tables and indexes", run
    )


def _creating_schema(first: Callable[[], BaseMigration | None]) -> _Step:
    """Creating the schema and the version table, before the first version wanted (`first()`,
    read only when needed: the versions are loaded after these are in place). A role that may
    not (the service's, on a database its owner never upgraded) is told so as for any version
    pending."""

    def not_owner() -> str:
        wanted = first()
        return _not_owner("apply", wanted) if wanted is not None else ""

    return _Step(
        "Creating the korva schema and its version table",
        "create the korva schema and its version table",
        "apply",
        not_allowed=not_owner,
    )


def _taking_the_lock(run: str) -> _Step:
    # Its other statements are instant: only its waits, with statement_timeout off, take time.
    return _Step("Taking the migration lock", "take the migration lock", run, timeout_off=True)


def _version_step(action: str, migration: BaseMigration, left: int = 0) -> _Step:
    version = migration.version
    subject = {
        "apply": f"Schema version {version}",
        "rebuild": f"Building again what schema version {version} misses",
        "rollback": f"Rolling back schema version {version}",
    }[action]
    return _Step(
        subject,
        f"{_ACTIONS[action][0]} V{version}",
        action,
        version=version,
        held=" on one of its tables",
        not_allowed=_not_owner(action, migration),
        left=left,
    )


def _again(step: _Step) -> str:
    """What a run again does after `step` was stopped. That holds: each step of setting up
    (the schema, the version table, the lock) is done again or found done, a version runs again
    from its start (each statement of one that is not atomic is guarded), and only what a run
    finished is recorded."""
    version = step.version
    if step.run == "read":
        return "Nothing was changed: run it again"
    if step.run == "rollback":
        if version is None:
            return (
                "No version was rolled back yet, and `korva db rollback` run again with the "
                "same --steps goes on"
            )
        if step.left:
            return (
                f"The versions rolled back before it stay so, and `korva db rollback --steps "
                f"{step.left}` run again continues from version {version}"
            )
        return f"`korva db rollback` run again continues with version {version}"
    if step.run == "rebuild":
        if version is None:
            return (
                "Nothing was built again yet: `korva db upgrade` run again builds what the "
                "recorded versions miss"
            )
        return "`korva db upgrade` run again builds what it still misses"
    if version is None:
        return (
            "No version was applied yet: `korva db upgrade` (or a service's start) run again "
            "applies the pending ones"
        )
    return (
        "The versions before it stay applied, and `korva db upgrade` (or a service's start) run "
        f"again continues from version {version}"
    )


def _not_owner(action: str, migration: BaseMigration) -> str:
    """A role that may not change the schema (the service's, with an application's rights) is
    told so in korva's words: the driver's would quote the statement."""
    _, command, state = _ACTIONS[action]
    return (
        f"Schema version {migration.version} {state}, and this database role may not change "
        f"the schema: the schema's owner runs `korva db {command}`"
    )


@contextmanager
def refusals(step: _Step, setting: Callable[[str], str | None]) -> Iterator[None]:
    """Runs the statements of `step`. What the server refuses for a reason of its own (a
    privilege, a timeout) raises MigrationError in korva's words, without the driver's error
    behind it: its text quotes the statement. Its kind and SQLSTATE are logged. A connection
    lost on the way raises MigrationConnectionLost in korva's words, the error behind it (see
    `_lost`). Any other failure of a version's step is a MigrationError with the error as its
    cause; of another step, it passes unchanged (a MigrationError of korva's among them, and a
    connection that could not be made at all). `setting(name)` reads a setting on a new
    connection of the run (None when it cannot)."""
    try:
        yield
    except Exception as exc:
        message = _refusal(step, exc, setting)
        if message is None:
            if _lost(step, exc):
                logger.error(
                    "Could not %s: the connection was lost (%s)", step.task, failure_kind(exc)
                )
                raise MigrationConnectionLost(_lost_message(step)) from exc
            if step.version is None:
                raise
            raise MigrationError(f"Failed to {step.task}: {exc}") from exc
        logger.error(
            "Could not %s: database error %s (sqlstate=%s)",
            step.task,
            failure_kind(exc),
            sqlstate_of(exc),
        )
        raise MigrationError(message) from None


def _lost(step: _Step, exc: BaseException) -> bool:
    """Whether `exc` stopped `step` by the loss of its connection. For a version's work, any
    failure to reach the server (its statements may have run): what was done is told. Before
    any version, only a connection that the driver found gone (a server restart, a network cut,
    a session ended from outside; SQLAlchemy then invalidates it): a server that cannot be
    reached at all is told as such, by the driver's error, as at a service's start."""
    if not is_connectivity_error(exc):
        return False
    return step.version is not None or getattr(exc, "connection_invalidated", False) is True


def _lost_message(step: _Step) -> str:
    """A step stopped by its connection's loss (a server restart, a network cut, a session
    ended from outside), and what a run again does."""
    return (
        f"{step.subject} was stopped by the loss of its connection to the database server. "
        f"{_again(step)}"
    )


def _refusal(step: _Step, exc: BaseException, setting: Callable[[str], str | None]) -> str | None:
    """What `step` met, in korva's words, when the server refused it for a reason of its own;
    None for any other failure."""
    sqlstate = sqlstate_of(exc)
    if sqlstate == _INSUFFICIENT_PRIVILEGE:
        not_allowed = step.not_allowed() if callable(step.not_allowed) else step.not_allowed
        if not_allowed:
            return not_allowed
        who = (
            f"the schema's owner runs `korva db {_ACTIONS[step.run][1]}`"
            if step.run in _ACTIONS
            else "run it as the schema's owner"
        )
        return f"This database role may not {step.task}: {who}"
    if sqlstate in (_LOCK_NOT_AVAILABLE, _QUERY_CANCELED):
        return _stopped_message(step, sqlstate, setting)
    return None


def _stopped_message(step: _Step, sqlstate: str, setting: Callable[[str], str | None]) -> str:
    """What stopped a statement of `step`, told by its SQLSTATE and the setting in force on
    the runner's connections (the role's, the database's or the URL's options), and what a
    run again does (see `_again`)."""
    name = "lock_timeout" if sqlstate == _LOCK_NOT_AVAILABLE else "statement_timeout"
    timeout_off = step.timeout_off and name == "statement_timeout"
    value = None if timeout_off else setting(name)
    shown = f" ({value})" if value else ""
    if name == "lock_timeout":
        cause = (
            f"lock_timeout{shown}: it waited that long for a lock that another session "
            f"holds{step.held}"
        )
        remedy = "end that session, or set"
    elif value in ("0", None):
        cause, remedy = "a cancel request (pg_cancel_backend, say)", ""
    else:
        cause = f"statement_timeout{shown}: one of its statements ran, or waited for a lock, "
        cause += "that long"
        remedy = "set"
    message = f"{step.subject} was stopped by {cause}. {_again(step)}"
    if remedy:
        message += f"; to let it go on, {remedy} ?options=-c%20{name}%3D0 in its database URL"
    return message
