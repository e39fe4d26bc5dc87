r"""One call of the native provider made by a worker whose clock is off by some seconds, as a
worker on a machine whose clock is not set right is: `datetime.now()` (the clock korva's Python
code reads, which stamps the tokens it mints) runs `SHIFT` seconds ahead, or behind when
negative, in this process. (The engine's own clock, which judges a token's times, is not
shifted: a token minted here is judged as a worker with the right clock judges it.)

    python -m support.shifted_clock SHIFT URL add USER ORG        # add_user_to_organization
    python -m support.shifted_clock SHIFT URL remove USER ORG     # remove_user_from_organization
    python -m support.shifted_clock SHIFT URL register OWNER ORG NAME   # register_agent
    python -m support.shifted_clock SHIFT URL mint TOKEN AGENT    # create_delegation_token
    python -m support.shifted_clock SHIFT URL mint-unstamped TOKEN AGENT
    python -m support.shifted_clock SHIFT URL validate TOKEN      # validate_delegation_token
    python -m support.shifted_clock SHIFT URL principal-then-mint USER AGENT
    python -m support.shifted_clock SHIFT URL mint-then-validate TOKEN AGENT

It prints one line: "ok VALUE" (for a registration, the agent's id; for a mint, the token), or
"refused CODE MESSAGE". The tokens it mints live `TOKEN_LIFE` seconds by its own clock, so that
those of a worker hours behind act too. `mint-unstamped` mints through an encoding hook that
takes no agent options, so the token binds its agents by the time they joined the chain, not by
their registration stamps. The two `-then-` calls hand what the first mints (a principal token
for USER, by `mint_principal_jwt`; a delegation token) at once to the second, whose checks of the
token's times the engine makes by the right clock: the token of a worker whose clock runs ahead,
taken by a worker whose clock is right a moment after it was minted. Run from the tests
directory; `shifted(...)` runs it from a test and reads that line.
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
TOKEN_LIFE = 2 * 24 * 3600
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


def unstamped(provider_class: type) -> type:
    """A provider whose encoding hook keeps the signature of earlier versions (no keyword
    options for the agents' bindings or the session)."""

    # Named as such a subclass is in the refusals its hook earns.
    class Earlier(provider_class):
        def _encode_delegation_jwt(self, chain, scope, task, agent_id, secret_key, expires_at):  # noqa: ANN001, ANN202, PLR0913
            return super()._encode_delegation_jwt(
                chain=chain,
                scope=scope,
                task=task,
                agent_id=agent_id,
                secret_key=secret_key,
                expires_at=expires_at,
            )

    return Earlier


async def _call(url: str, action: str, args: list[str]) -> str:
    from korva.core.types.agent import AgentRegistration, AgentType
    from korva.core.types.delegation import DelegationScope, TaskContext
    from korva.providers.native import NativeProvider
    from support.native import native_provider

    provider_class = unstamped(NativeProvider) if action == "mint-unstamped" else NativeProvider
    async with native_provider(provider_class, url) as provider:
        if action == "add":
            return f"ok {await provider.add_user_to_organization(args[0], args[1])}"
        if action == "remove":
            return f"ok {await provider.remove_user_from_organization(args[0], args[1])}"
        if action == "register":
            registration = AgentRegistration(
                name=args[2],
                agent_type=AgentType.WORKER,
                owner_user_id=args[0],
                operator_org_id=args[1],
                allowed_scopes=["docs:read"],
            )
            registered = await provider.register_agent(registration)
            if registered.is_err:
                return f"refused {registered.error.code.value} {registered.error.message}"
            return f"ok {registered.value.id}"
        if action == "principal-then-mint":
            from korva.core.delegation_utils import mint_principal_jwt

            args = [mint_principal_jwt(args[0], SECRET, ttl_seconds=TOKEN_LIFE), args[1]]
        if action in ("mint", "mint-unstamped", "principal-then-mint", "mint-then-validate"):
            task = TaskContext(id=TASK_ID, purpose="clock", data_sensitivity="standard")
            scope = DelegationScope(scopes=["docs:read"], expires_in_seconds=TOKEN_LIFE)
            result = await provider.create_delegation_token(args[0], args[1], task, scope, SECRET)
            answer = result.value.token if result.is_ok else None
            if answer is not None and action == "mint-then-validate":
                result = await provider.validate_delegation_token(answer, SECRET)
                answer = "valid" if result.is_ok else None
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
