"""The service's connections reach a database URL's hosts as libpq reaches them: in turn, each
host with its own ``connect_timeout``.

asyncpg tries the hosts in turn too, but under one bound for them all: a first host that takes
the connection (or the SYN) and never answers, as a dead primary often does, spends the whole
bound, and the second host is never tried, where libpq (the migration runner, `korva db`) goes on
to it once ``connect_timeout`` has passed. So each host is given to asyncpg alone, with the whole
bound for itself; what makes asyncpg go on to its next host makes this go on too (a connection
refused, reset or timed out, a TLS handshake that failed, a server that is starting or shutting
down, one that is not of the ``target_session_attrs`` asked for), and the last host's error is
raised. Any other error (a password refused, a database missing) ends the attempt at once, as it
does for both drivers.

``connect_timeout=0`` means no limit, as it does for libpq; without the option each host has
asyncpg's own default, `DEFAULT_CONNECT_TIMEOUT`, which the migration runner's libpq connections
are given too (see `migrations._connection`): libpq's own default is no limit.
"""

from __future__ import annotations

from typing import Any

__all__ = ["DEFAULT_CONNECT_TIMEOUT", "connect_in_turn"]

# asyncpg's own bound for a connection, here for each host (seconds).
DEFAULT_CONNECT_TIMEOUT = 60


def _next_host_errors() -> tuple[type[BaseException], ...]:
    from asyncpg import exceptions

    # OSError covers TimeoutError (the host's bound) and ssl.SSLError.
    return (
        OSError,
        exceptions.CannotConnectNowError,
        exceptions.TargetServerAttributeNotMatched,
    )


async def connect_in_turn(
    *args: Any, host: Any = None, port: Any = None, timeout: float | None = None, **kwargs: Any
) -> Any:
    """``asyncpg.connect(*args, host=host, port=port, **kwargs)``, each of several hosts (a
    list, with a port each or one for all) tried alone within `timeout` seconds (0: no limit)."""
    import asyncpg

    bound = DEFAULT_CONNECT_TIMEOUT if timeout is None else (timeout or None)
    hosts = host if isinstance(host, list | tuple) else [host]
    if len(hosts) < 2:
        return await asyncpg.connect(*args, host=host, port=port, timeout=bound, **kwargs)
    ports = port if isinstance(port, list | tuple) else [port] * len(hosts)
    errors = _next_host_errors()
    for index, (one_host, one_port) in enumerate(zip(hosts, ports, strict=True)):
        try:
            return await asyncpg.connect(
                *args, host=[one_host], port=[one_port], timeout=bound, **kwargs
            )
        except errors:
            if index == len(hosts) - 1:
                raise
    raise AssertionError("unreachable")  # pragma: no cover - the loop returns or raises
