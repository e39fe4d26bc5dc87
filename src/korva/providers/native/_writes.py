"""How a write of the native provider meets a concurrent one: one rule for every write.

- A write is one coroutine decorated with ``@writes(message)``. Every session it opens through the
  provider's session factory runs its transaction at ``read committed``, whatever the database's
  ``default_transaction_isolation``: each statement sees what was committed before it ran, so a
  write that waits for a row lock then reads the row as the winner left it, instead of failing
  with a serialization error as it would under ``repeatable read`` or ``serializable`` (where
  any number of concurrent writers of one row would each need a run of their own).
- The write decides on rows it locks (``FOR UPDATE``, ``FOR KEY SHARE`` on a row it must keep)
  or on the outcome of its own statement (an insert that skips a conflict, an update or delete
  that counts its rows or returns them), never on an earlier read; and what it returns is what
  its own transaction wrote or read under its locks, never a read after its commit.
- A deadlock (or a serialization failure, which a server may still raise) runs the whole write
  again from its start, a few times; a first statement that met a pooled connection the server
  had closed (a restart) runs it again once, unless a COMMIT of the run was sent. A write
  that still loses, a database out of reach, and a statement the server refuses for a reason of
  its own rather than for the write's values (a read-only transaction on a standby, a privilege
  the role lacks, a table missing, the server shutting down, its resources running out) raise
  ``ProviderUnavailableError(message)``, never the driver's error; a refused statement is logged
  by its kind and SQLSTATE only. Any other error reaches the caller unchanged: the write maps
  the refusals it expects (constraint violations) to korva's errors itself.

Reads keep the database's level: they take no locks and lose to no writer. A read is one
coroutine decorated with ``@reads(message)``, the rule of the request path's checks
(``unavailable_on_database_error``): a database out of reach, or a statement it refuses (a revoked
grant, a prepared statement a pooler lost), raises ``ProviderUnavailableError(message)``, never
"nothing found" and never the driver's error; a refused statement is logged by its kind and
SQLSTATE only. A read called inside a write answers the same way, and the write passes that on.
"""

from __future__ import annotations

import functools
import logging
from collections.abc import Callable, Coroutine
from contextvars import ContextVar
from typing import TYPE_CHECKING, Any, cast

from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker

from korva.core.exceptions import ProviderUnavailableError
from korva.providers.native._db_errors import (
    is_connectivity_error,
    is_database_error,
    is_refused_by_server,
    log_refused,
    refused_tls,
    run_retrying_or_unavailable,
    unavailable_on_database_error,
)

if TYPE_CHECKING:
    from sqlalchemy.ext.asyncio import AsyncEngine

__all__ = [
    "WRITE_ISOLATION",
    "NativeSessions",
    "is_read",
    "is_write",
    "reads",
    "writes",
]

WRITE_ISOLATION = "READ COMMITTED"

logger = logging.getLogger(__name__)

# Set while a write runs (in its task and the tasks it starts): the provider's sessions opened
# meanwhile run at WRITE_ISOLATION.
_WRITING: ContextVar[bool] = ContextVar("korva_native_writing", default=False)


class NativeSessions(async_sessionmaker[AsyncSession]):
    """The provider's session factory. A session opened inside a ``@writes`` operation is bound
    to the same engine and pool at ``read committed``; every other one keeps the database's
    level."""

    def __init__(self, engine: AsyncEngine) -> None:
        super().__init__(engine, class_=AsyncSession, expire_on_commit=False)
        self._engine = engine
        self._write_bind: AsyncEngine | None = None

    def __call__(self, **local_kw: Any) -> AsyncSession:
        if _WRITING.get() and "bind" not in local_kw:
            if self._write_bind is None:
                # Shares the engine's pool: the level is given with each BEGIN and reset when
                # the connection goes back, so it costs no round trip and passes a pooler.
                self._write_bind = self._engine.execution_options(isolation_level=WRITE_ISOLATION)
            local_kw["bind"] = self._write_bind
        return super().__call__(**local_kw)


def _marked(operation: object, mark: str) -> bool:
    seen = 0
    while operation is not None and seen < 8:
        if isinstance(getattr(operation, mark, None), str):
            return True
        operation = getattr(getattr(operation, "__func__", operation), "__wrapped__", None)
        seen += 1
    return False


def is_write(operation: object) -> bool:
    """Whether ``operation`` (a function or bound method) is decorated with ``@writes``, also
    under decorators that keep ``__wrapped__``."""
    return _marked(operation, "korva_write")


def is_read(operation: object) -> bool:
    """Whether ``operation`` (a function or bound method) is decorated with ``@reads`` (or is a
    request path check, which answers the same way), also under decorators that keep
    ``__wrapped__``."""
    return _marked(operation, "korva_read")


def reads[F: Callable[..., Coroutine[Any, Any, Any]]](
    message: str = "User store unavailable",
) -> Callable[[F], F]:
    """Decorate a coroutine function that is one read (see the module's rule). The decorated
    function keeps its own type, so a provider still matches its protocol."""
    return unavailable_on_database_error(message)


def writes[F: Callable[..., Coroutine[Any, Any, Any]]](
    message: str = "User store unavailable",
) -> Callable[[F], F]:
    """Decorate a coroutine function that is one whole write (see the module's rule). The
    decorated function keeps its own type, so a provider still matches its protocol."""

    def decorate(operation: F) -> F:
        where = f"{operation.__module__}.{operation.__qualname__}"
        operation_logger = logging.getLogger(operation.__module__)

        @functools.wraps(operation)
        async def run(*args: Any, **kwargs: Any) -> Any:
            if _WRITING.get():
                # Part of an enclosing write, which runs it again as a whole.
                return await operation(*args, **kwargs)
            token = _WRITING.set(True)
            try:
                return await run_retrying_or_unavailable(message, operation, *args, **kwargs)
            except ProviderUnavailableError:
                raise
            except Exception as exc:
                if not is_database_error(exc):
                    raise
                if is_connectivity_error(exc):
                    logger.warning(
                        "%s: database out of reach in %s%s", message, where, refused_tls(exc)
                    )
                    raise ProviderUnavailableError(message) from exc
                if is_refused_by_server(exc):
                    # Not the caller's doing, and no answer about the write: the store cannot
                    # write now. Its operator needs the kind of refusal.
                    log_refused(operation_logger, message, exc, where)
                    raise ProviderUnavailableError(message) from exc
                raise
            finally:
                _WRITING.reset(token)

        # Marks the operation as a write of the rule's, for whoever lists them.
        run.korva_write = message  # type: ignore[attr-defined]
        return cast(F, run)

    return decorate
