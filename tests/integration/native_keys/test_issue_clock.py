"""A principal or delegation token minted by a worker whose clock runs a little ahead is taken at
once by a worker whose clock is right: its issue time (`iat`) may lie up to
`CLOCK_SKEW_LEEWAY_SECONDS` ahead of the clock that checks it. A token issued further ahead is
still refused."""

from __future__ import annotations

import pytest
from support.shifted_clock import SECRET, TOKEN_LIFE, shifted

from korva.core.delegation_utils import CLOCK_SKEW_LEEWAY_SECONDS, mint_principal_jwt
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.result import ErrorCode

from .conftest import KeyProvider

# What the worker ahead mints, and the call that takes it at once: a principal token, which a
# delegation is minted from; a delegation token, which is validated.
TAKEN = {"principal": "principal-then-mint", "delegation": "mint-then-validate"}
# The refusal of each, as a worker with the right clock answers it.
NOT_YET_VALID = {
    minted: f"refused {ErrorCode.DELEGATION_TOKEN_INVALID.value} {prefix}: The token is not yet "
    "valid (iat)"
    for minted, prefix in (
        ("principal", "Invalid token"),
        ("delegation", "Invalid delegation token"),
    )
}


@pytest.fixture
async def agent(provider: KeyProvider, org: str, user: str) -> str:
    registration = AgentRegistration(
        name="Clock Bot",
        agent_type=AgentType.WORKER,
        owner_user_id=user,
        operator_org_id=org,
        allowed_scopes=["docs:read"],
    )
    return (await provider.register_agent(registration)).value.id


def given(minted: str, user: str) -> str:
    """What the worker ahead is given: the user to mint a principal token for, or a principal
    token of the user's minted with the right clock, to mint a delegation token from."""
    return user if minted == "principal" else mint_principal_jwt(user, SECRET, TOKEN_LIFE)


@pytest.mark.parametrize("ahead", [1.0, CLOCK_SKEW_LEEWAY_SECONDS - 1.0])
@pytest.mark.parametrize("minted", list(TAKEN))
def test_a_token_from_a_worker_ahead_is_taken_at_once(
    user: str, agent: str, keys_db_url: str, minted: str, ahead: float
) -> None:
    answer = shifted(ahead, keys_db_url, TAKEN[minted], given(minted, user), agent)
    assert answer.startswith("ok "), answer


@pytest.mark.parametrize("minted", list(TAKEN))
def test_a_token_issued_further_ahead_is_refused(
    user: str, agent: str, keys_db_url: str, minted: str
) -> None:
    ahead = CLOCK_SKEW_LEEWAY_SECONDS + 60.0
    answer = shifted(ahead, keys_db_url, TAKEN[minted], given(minted, user), agent)
    assert answer == NOT_YET_VALID[minted]
