r"""One call of the native provider made by a worker whose clock is off by some seconds, as a
worker on a machine whose clock is not set right is: `datetime.now()` (the clock korva's Python
code reads) runs `SHIFT` seconds ahead, or behind when negative, in this process.

    python -m support.shifted_clock SHIFT URL add USER ORG        # add_user_to_organization
    python -m support.shifted_clock SHIFT URL remove USER ORG     # remove_user_from_organization
    python -m support.shifted_clock SHIFT URL mint TOKEN AGENT    # create_delegation_token
    python -m support.shifted_clock SHIFT URL validate TOKEN      # validate_delegation_token

It prints one line: "ok VALUE" (for a mint, the token), or "refused CODE MESSAGE". Run from the
tests directory; `shifted(...)` runs it from a test and reads that line.
"""

from __future__ import annotations

import asyncio
import datetime as _datetime
import os
import sys
from pathlib import Path
from typing import Any

TASK_ID = "clock-task"
SECRET = "delegation-test-secret-0123456789abcdef"
_TESTS = Path(__file__).resolve().parents[1]


def shift_clock(seconds: float) -> None:
    """Make `datetime.datetime.now` (and `utcnow`) of this process run `seconds` off. Every
    module imported afterwards gets the shifted class; values of the real class are still its
    instances (isinstance holds both ways)."""
    real = _datetime.datetime
    offset = _datetime.timedelta(seconds=seconds)

    class _Either(type):
        def __instancecheck__(cls, value: object) -> bool:
            return isinstance(value, real)

        def __subclasscheck__(cls, other: type) -> bool:
            return issubclass(other, real)

    class ShiftedDatetime(real, metaclass=_Either):
        @classmethod
        def now(cls, tz: Any = None) -> Any:
            return real.now(tz) + offset

        @classmethod
        def utcnow(cls) -> Any:
            return real.now(_datetime.UTC).replace(tzinfo=None) + offset

    _datetime.datetime = ShiftedDatetime  # type: ignore[misc]


async def _call(url: str, action: str, args: list[str]) -> str:
    from korva.core.types.delegation import DelegationScope, TaskContext
    from korva.providers.native import NativeProvider
    from support.native import native_provider

    async with native_provider(NativeProvider, url) as provider:
        if action == "add":
            return f"ok {await provider.add_user_to_organization(args[0], args[1])}"
        if action == "remove":
            return f"ok {await provider.remove_user_from_organization(args[0], args[1])}"
        if action == "mint":
            task = TaskContext(id=TASK_ID, purpose="clock", data_sensitivity="standard")
            result = await provider.create_delegation_token(
                args[0], args[1], task, DelegationScope(scopes=["docs:read"]), SECRET
            )
            answer = result.value.token if result.is_ok else None
        elif action == "validate":
            result = await provider.validate_delegation_token(args[0], SECRET)
            answer = "valid" if result.is_ok else None
        else:
            raise SystemExit(f"unknown action {action!r}")
        if answer is not None:
            return f"ok {answer}"
        return f"refused {result.error.code.value} {result.error.message}"


def shifted(shift: float, url: str, action: str, *args: str) -> str:
    """Run one call in a worker whose clock is `shift` seconds off; its answer line."""
    from support.processes import run
    from support.waiting import HANG_SECONDS

    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = run(
        [sys.executable, "-m", "support.shifted_clock", str(shift), url, action, *args],
        cwd=_TESTS,
        env=env,
        timeout=HANG_SECONDS,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip().splitlines()[-1]


if __name__ == "__main__":
    shift_clock(float(sys.argv[1]))
    print(asyncio.run(_call(sys.argv[2], sys.argv[3], sys.argv[4:])), flush=True)
