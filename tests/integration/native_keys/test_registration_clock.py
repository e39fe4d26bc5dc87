"""When an agent was registered is read from the database's clock, as the time it joined a chain
is, whichever worker registers it and however its own clock is set, and after any deletion of its
id under way: a token that binds its agent by that time alone (minted through an encoding hook
that takes no agent options) acts as the registration it was minted against, and as no later
one."""

from __future__ import annotations

import asyncio

import pytest
from sqlalchemy import text
from support.native import native_provider
from support.native_keys import execute, insert_org, insert_user
from support.shifted_clock import SECRET, TASK_ID, shifted, unstamped
from support.waiting import HANG_SECONDS, until

from korva.core.delegation_utils import mint_principal_jwt
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

AHEAD = 5.0  # seconds: a worker whose clock is that far ahead
BEHIND = -5.0  # and one whose clock is that far behind

LATER = (
    f"refused {ErrorCode.AGENT_NOT_FOUND.value} Agent '{{agent}}' not found: its id now names a "
    "later registration."
)


@pytest.mark.parametrize(
    ("registers", "registers_again", "answer"),
    [
        # Registered by a worker ahead and delegated to at once: the registration is no
        # younger than the hop.
        (AHEAD, None, "ok valid"),
        # Registered again, after the token was minted, by a worker behind: another agent.
        (0, BEHIND, LATER),
    ],
)
async def test_a_registration_is_dated_by_the_database_clock(
    engine, keys_db_url, registers, registers_again, answer
) -> None:
    org = await insert_org(engine)
    user = await insert_user(engine, org)
    registered = shifted(registers, keys_db_url, "register", user, org, "Clock Bot")
    assert registered.startswith("ok "), registered
    agent = registered.removeprefix("ok ")
    principal = mint_principal_jwt(user, SECRET, ttl_seconds=600)
    minted = shifted(0, keys_db_url, "mint-unstamped", principal, agent)
    assert minted.startswith("ok "), minted
    token = minted.removeprefix("ok ")
    if registers_again is not None:
        assert shifted(0, keys_db_url, "validate", token) == "ok valid"
        await execute(engine, "DELETE FROM agents WHERE id = :agent", agent=agent)
        again = shifted(registers_again, keys_db_url, "register", user, org, "Clock Bot")
        assert again == f"ok {agent}"
    for worker in {0, registers, registers_again or 0}:
        assert shifted(worker, keys_db_url, "validate", token) == answer.format(agent=agent)


_WAITING_FOR_A_LOCK = text(
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND wait_event_type = 'Lock' AND query LIKE '%agents%'"
)


async def test_a_registration_waiting_for_a_deletion_of_its_id_is_dated_after_it(
    engine, keys_db_url
) -> None:
    # The old agent's row is deleted, not yet committed, when its id is registered again; a
    # token is minted meanwhile, for the agent going away.
    org = await insert_org(engine)
    user = await insert_user(engine, org)
    registration = AgentRegistration(
        name="Clock Bot", agent_type=AgentType.WORKER, owner_user_id=user, operator_org_id=org
    )
    task = TaskContext(id=TASK_ID, purpose="clock", data_sensitivity="standard")
    principal = mint_principal_jwt(user, SECRET, ttl_seconds=600)
    async with native_provider(unstamped(NativeProvider), keys_db_url) as store:
        agent = (await store.register_agent(registration)).value
        async with engine.connect() as deletion:
            await deletion.execute(text("DELETE FROM agents WHERE id = :a"), {"a": agent.id})
            again = asyncio.create_task(store.register_agent(registration))
            try:

                async def waits() -> bool:
                    async with engine.connect() as probe:
                        return bool((await probe.execute(_WAITING_FOR_A_LOCK)).scalar())

                await until(waits, "the registration waiting for the deletion")
                minted = await store.create_delegation_token(
                    principal, agent.id, task, DelegationScope(scopes=[]), SECRET
                )
                assert minted.is_ok, minted.error
                await deletion.commit()
                registered = await asyncio.wait_for(again, HANG_SECONDS)
            finally:
                again.cancel()
        assert registered.value.id == agent.id
        refused = await store.validate_delegation_token(minted.value.token, SECRET)
        assert refused.is_err, "the token acts as the later registration"
        assert f"refused {refused.error.code.value} {refused.error.message}" == LATER.format(
            agent=agent.id
        )
