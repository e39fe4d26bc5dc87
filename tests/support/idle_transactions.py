"""A role whose transactions the server ends once they idle for a moment, and a hasher that takes
as long as that whenever a transaction of the role stands open through it.

    limit_idle_transactions(database_url, role.name, "1s")    # ALTER ROLE ... SET ...
    watch = IdleTransactionWatch(real_hasher, database_url, role.name)
    provider._hasher = watch                                    # every hash now waits out the
                                                                # role's idle transactions

A hash stands for a slow one (about 100-250 ms in production, more on a busy machine): as it
starts, it looks for transactions of the role idling on the server and waits until each one is
over, which for a transaction left open through the hash means until the server has ended it
(`idle_in_transaction_session_timeout`). A write that holds its transaction through the hash then
finds its connection gone, as it would with a hash slower than the role's timeout; a write that
hashes before its transaction opens is not slowed down at all.
"""

from __future__ import annotations

import psycopg2

from korva.providers.native.crypto import ApiKeyHasher
from support.deployment import libpq
from support.waiting import wait_until

__all__ = ["IdleTransactionWatch", "limit_idle_transactions"]

_IDLE_IN_TRANSACTION = (
    "SELECT pid, xact_start FROM pg_stat_activity "
    "WHERE usename = %s AND state LIKE 'idle in transaction%%'"
)
_STILL_OPEN = "SELECT count(*) FROM pg_stat_activity WHERE pid = %s AND xact_start = %s"


def limit_idle_transactions(database_url: str, role: str, timeout: str) -> None:
    """Give the role's new sessions an `idle_in_transaction_session_timeout` of `timeout`."""
    admin = psycopg2.connect(libpq(database_url))
    admin.autocommit = True
    try:
        with admin.cursor() as cur:
            cur.execute(
                f'ALTER ROLE "{role}" SET idle_in_transaction_session_timeout = %s', (timeout,)
            )
    finally:
        admin.close()


class IdleTransactionWatch(ApiKeyHasher):
    """`inner`, each hash first waiting until the transactions of `role` that idle on the server
    of `database_url` as it starts are over. `seen` counts them, hash by hash."""

    def __init__(self, inner: ApiKeyHasher, database_url: str, role: str) -> None:
        self._inner = inner
        self._url = libpq(database_url)
        self._role = role
        self.seen: list[int] = []

    def hash(self, key: str) -> str:
        admin = psycopg2.connect(self._url)
        admin.autocommit = True
        try:
            with admin.cursor() as cur:
                cur.execute(_IDLE_IN_TRANSACTION, (self._role,))
                idle = cur.fetchall()
                self.seen.append(len(idle))

                def over() -> bool:
                    for pid, started in idle:
                        cur.execute(_STILL_OPEN, (pid, started))
                        if cur.fetchone()[0]:
                            return False
                    return True

                wait_until(over, f"the idle transactions of {self._role} over")
        finally:
            admin.close()
        return self._inner.hash(key)

    def verify(self, key: str, hashed: str) -> bool:
        return self._inner.verify(key, hashed)

    @property
    def algorithm_name(self) -> str:
        return self._inner.algorithm_name
