"""When a membership began and when a delegation began are read from one clock, the database's,
whichever worker adds the member or mints the token and however its own clock is set; and a mint
applies the membership rule that validation applies."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass

import pytest
from sqlalchemy import text
from support.native import native_provider
from support.native_keys import insert_org, insert_user
from support.shifted_clock import SECRET, TASK_ID, TOKEN_LIFE, shifted
from support.waiting import HANG_SECONDS, until

from korva.core.delegation_utils import mint_principal_jwt
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

# Seconds: a worker whose clock is that far behind, far more than any wait between two steps
# of a test on a busy machine (a stamp read from a worker's clock would show); its tokens, and
# the principal tokens, live longer still.
BEHIND = -3 * 3600.0


@dataclass
class Member:
    """A user of another organization (`home`), to be a member of `org`, whose agent `agent`
    the user delegates to; `principal` is the user's principal token."""

    user: str
    org: str
    agent: str
    principal: str

    def refusal(self) -> str:
        return (
            f"refused {ErrorCode.INVALID_DELEGATION_CHAIN.value} Delegating user '{self.user}' "
            f"was not a member of organization '{self.org}' when this delegation began."
        )


@pytest.fixture
async def member(provider, engine) -> Member:
    org = await insert_org(engine)
    owner = await insert_user(engine, org)
    user = await insert_user(engine, await insert_org(engine))
    registration = AgentRegistration(
        name="Clock Bot",
        agent_type=AgentType.WORKER,
        owner_user_id=owner,
        operator_org_id=org,
        allowed_scopes=["docs:read"],
    )
    agent = (await provider.register_agent(registration)).value
    return Member(user, org, agent.id, mint_principal_jwt(user, SECRET, ttl_seconds=TOKEN_LIFE))


def test_a_new_members_token_minted_at_once_by_a_worker_behind_validates(
    member, keys_db_url
) -> None:
    assert shifted(0, keys_db_url, "add", member.user, member.org) == "ok True"
    minted = shifted(BEHIND, keys_db_url, "mint", member.principal, member.agent)
    assert minted.startswith("ok "), minted
    token = minted.removeprefix("ok ")
    for worker in (0, BEHIND):
        assert shifted(worker, keys_db_url, "validate", token) == "ok valid"


def test_a_re_add_by_a_worker_behind_does_not_revive_a_removed_members_token(
    member, keys_db_url
) -> None:
    assert shifted(0, keys_db_url, "add", member.user, member.org) == "ok True"
    token = shifted(0, keys_db_url, "mint", member.principal, member.agent).removeprefix("ok ")
    assert shifted(0, keys_db_url, "validate", token) == "ok valid"
    assert shifted(0, keys_db_url, "remove", member.user, member.org) == "ok True"
    assert shifted(BEHIND, keys_db_url, "add", member.user, member.org) == "ok True"
    for worker in (0, BEHIND):
        assert shifted(worker, keys_db_url, "validate", token) == member.refusal()
    # What the member mints once back acts, on every worker.
    again = shifted(BEHIND, keys_db_url, "mint", member.principal, member.agent)
    assert shifted(0, keys_db_url, "validate", again.removeprefix("ok ")) == "ok valid"


class MembershipRenewedDuringMint(NativeProvider):
    """A removal and a re-adding of the member land while a mint runs, after it has read the
    chain: in the agent resolution, which every mint awaits between its read and its answer."""

    renew: tuple[str, str] | None = None

    async def _resolve_and_validate_agent(self, agent_id, agent):  # noqa: ANN001, ANN202
        if self.renew is not None:
            user, org = self.renew
            self.renew = None
            assert await self.remove_user_from_organization(user, org)
            assert await self.add_user_to_organization(user, org)
        return await super()._resolve_and_validate_agent(agent_id, agent)


async def test_a_mint_racing_a_removal_and_a_re_add_hands_out_no_dead_token(
    member, keys_db_url
) -> None:
    task = TaskContext(id=TASK_ID, purpose="clock", data_sensitivity="standard")
    scope = DelegationScope(scopes=["docs:read"])
    async with native_provider(MembershipRenewedDuringMint, keys_db_url) as racing:
        assert await racing.add_user_to_organization(member.user, member.org)
        racing.renew = (member.user, member.org)
        raced = await racing.create_delegation_token(
            member.principal, member.agent, task, scope, SECRET
        )
        assert racing.renew is None  # the removal and the re-add did land within the mint
        # The token would be refused at every validation: it is not handed out.
        assert raced.is_err, await racing.validate_delegation_token(raced.value.token, SECRET)
        assert f"refused {raced.error.code.value} {raced.error.message}" == member.refusal()
        # A mint after the re-add acts.
        minted = await racing.create_delegation_token(
            member.principal, member.agent, task, scope, SECRET
        )
        assert (await racing.validate_delegation_token(minted.value.token, SECRET)).is_ok


_WAITING_FOR_A_LOCK = text(
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND wait_event_type = 'Lock' AND query LIKE '%user_organizations%'"
)


async def test_a_re_add_waiting_for_a_removal_begins_after_it(member, engine, keys_db_url) -> None:
    # The removal deletes the row and has not committed yet when the re-add comes; a token is
    # minted meanwhile, from the membership the removal is ending.
    task = TaskContext(id=TASK_ID, purpose="clock", data_sensitivity="standard")
    scope = DelegationScope(scopes=["docs:read"])
    async with native_provider(NativeProvider, keys_db_url) as store:
        assert await store.add_user_to_organization(member.user, member.org)
        async with engine.connect() as removal:
            await removal.execute(
                text("DELETE FROM user_organizations WHERE user_id = :u AND organization_id = :o"),
                {"u": member.user, "o": member.org},
            )
            re_add = asyncio.create_task(store.add_user_to_organization(member.user, member.org))
            try:

                async def waits() -> bool:
                    async with engine.connect() as probe:
                        return bool((await probe.execute(_WAITING_FOR_A_LOCK)).scalar())

                await until(waits, "the re-add waiting for the removal")
                minted = await store.create_delegation_token(
                    member.principal, member.agent, task, scope, SECRET
                )
                assert minted.is_ok, minted.error
                await removal.commit()
                assert await asyncio.wait_for(re_add, HANG_SECONDS)
            finally:
                re_add.cancel()
        # The token was minted before the removal ended the membership: the re-add brings it
        # no more than any other.
        refused = await store.validate_delegation_token(minted.value.token, SECRET)
        assert refused.is_err, "the re-add revived the token"
        assert f"refused {refused.error.code.value} {refused.error.message}" == member.refusal()
