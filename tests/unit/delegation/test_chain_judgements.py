"""The native chain read's judgements over the facts it read: a root user who left an agent's
organization, or joined it only after the chain began, and the session a token was minted from,
stop the chain; a Keycloak session, which the store cannot check, is refused. And what a korva
session token is, which a provider that cannot check its session refuses as a principal."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta, timezone

import pytest
from unit.delegation._helpers import make_link

from korva.core._delegation_rules import began_before, is_session_token
from korva.core.types.delegation import DelegationChain, PrincipalType
from korva.core.types.result import ErrorCode
from korva.providers.native.mixins._delegation_chain import (
    ChainFacts,
    StoredAgent,
    keycloak_session_refusal,
    membership_refusal,
    principal_session_id,
    session_refusal,
)


def _agent(agent_id: str, org: str) -> StoredAgent:
    return StoredAgent(
        agent_id, "active", org, None, "Bot", "worker", None, "owner", 3, None, None, None, None
    )


FACTS = ChainFacts(
    agents={"agent:a:one": _agent("agent:a:one", "a"), "agent:b:two": _agent("agent:b:two", "b")},
    user_active=True,
    user_orgs=frozenset({"a"}),
)

BEGAN = datetime(2025, 1, 2, 3, 4, 5, 250000, tzinfo=UTC)


def _chain(root: str | None, began: datetime = BEGAN) -> DelegationChain:
    """A chain started at `began` by the user `root` (by an agent when None)."""
    kind = PrincipalType.USER if root is not None else PrincipalType.AGENT
    return DelegationChain(
        links=[make_link(root or "agent:x:root", kind, ["*"], delegated_at=began)], task_id="t"
    )


@pytest.mark.parametrize(
    ("agent_ids", "user_id", "refused_for"),
    [
        (["agent:a:one"], "u1", None),
        (["agent:a:one", "agent:b:two"], "u1", "b"),
        # An agent of the caller's own catalogue has no organization the store knows.
        (["agent:a:one", "agent:mine"], "u1", None),
        # A chain whose root is no user has no membership to keep.
        (["agent:b:two"], None, None),
    ],
)
def test_a_root_user_outside_an_agents_organization_stops_the_chain(
    agent_ids, user_id, refused_for
):
    refusal = membership_refusal(FACTS, agent_ids, _chain(user_id))
    if refused_for is None:
        assert refusal is None
        return
    assert refusal.error.code is ErrorCode.INVALID_DELEGATION_CHAIN
    assert refusal.error.message == (
        f"Delegating user '{user_id}' is not a member of organization '{refused_for}'."
    )


# A membership of "b" beginning this long after (negative: before) the chain did.
@pytest.mark.parametrize(
    ("joined_after", "refused"),
    [
        (timedelta(microseconds=1), True),
        (timedelta(hours=1), True),
        (timedelta(0), False),
        (timedelta(microseconds=-1), False),
        (None, False),  # "b" the user's primary organization: no beginning
    ],
)
def test_a_chain_older_than_the_users_membership_stays_refused(joined_after, refused):
    joined = {} if joined_after is None else {"b": BEGAN + joined_after}
    facts = ChainFacts(
        agents=FACTS.agents, user_active=True, user_orgs=frozenset({"a", "b"}), joined=joined
    )
    refusal = membership_refusal(facts, ["agent:a:one", "agent:b:two"], _chain("u1"))
    assert (refusal is not None) is refused
    if refused:
        assert (refusal.error.code, refusal.error.message) == (
            ErrorCode.INVALID_DELEGATION_CHAIN,
            "Delegating user 'u1' was not a member of organization 'b' when this delegation began.",
        )
    # Only the organizations of the chain's agents count.
    assert membership_refusal(facts, ["agent:a:one"], _chain("u1")) is None


@pytest.mark.parametrize(
    ("began", "since", "before"),
    [
        # The start as korva records it, to the microsecond.
        (BEGAN, BEGAN, False),
        (BEGAN, BEGAN + timedelta(microseconds=1), True),
        # A start recorded in whole seconds only seems earlier: one in the second a membership
        # began cannot be shown to be after it.
        (BEGAN.replace(microsecond=0), BEGAN, True),
        (BEGAN.replace(microsecond=0), BEGAN.replace(microsecond=0), False),
        # A naive time counts as UTC, on either side.
        (BEGAN.replace(tzinfo=None), BEGAN + timedelta(microseconds=1), True),
        (BEGAN, BEGAN.replace(tzinfo=None), False),
        (BEGAN.astimezone(timezone(timedelta(hours=2))), BEGAN, False),
    ],
)
def test_when_a_chain_began(began, since, before):
    assert began_before(_chain("u1", began), since) is before
    assert began_before(DelegationChain(links=[], task_id="t"), since) is True


@pytest.mark.parametrize(
    ("claims", "session_id"),
    [
        ({"type": "access", "jti": "s1", "sub": "u1"}, "s1"),
        ({"jti": "s1", "sub": "u1"}, None),  # not a session token
        ({"delegation_chain": [], "sid": "s1"}, "s1"),
        ({"delegation_chain": [], "jti": "s1", "type": "access"}, None),  # minted from no session
        ({"delegation_chain": [], "sid": 7}, ""),  # names no session a row can have
        (None, None),
    ],
)
def test_the_session_a_principal_stands_for(claims, session_id):
    assert principal_session_id(claims) == session_id


@pytest.mark.parametrize(
    ("claims", "session_token"),
    [
        ({"type": "access", "jti": "s1", "sub": "u1"}, True),
        ({"type": "access", "sub": "u1"}, True),
        ({"jti": "s1", "sub": "u1"}, False),
        ({"type": "refresh", "jti": "s1", "sub": "u1"}, False),
        ({"delegation_chain": [], "jti": "s1", "type": "access"}, False),
        ({}, False),
    ],
)
def test_a_session_token_is_told_by_its_type(claims, session_token):
    assert is_session_token(claims) is session_token


@pytest.mark.parametrize(
    ("session", "refused"),
    [
        (("live", "u1"), False),
        (("ended", "u1"), True),
        (("live", "u2"), True),  # another user's session
        (None, True),  # gone
    ],
)
def test_a_chain_acts_only_while_its_session_is_live(session, refused):
    facts = ChainFacts(user_active=True, session=session)
    refusal = session_refusal(facts, "s1", "u1")
    assert (refusal is not None) is refused
    if refused:
        assert (refusal.error.code, refusal.error.message) == (
            ErrorCode.DELEGATION_TOKEN_INVALID,
            "Principal session is no longer valid.",
        )
    # A token that names no session is judged without one.
    assert session_refusal(facts, None, "u1") is None


@pytest.mark.parametrize(
    ("claims", "refused"),
    [
        ({"delegation_chain": [], "keycloak_sid": "kc-1"}, True),
        ({"delegation_chain": [], "keycloak_sid": 7}, True),  # names one, if unreadably
        ({"delegation_chain": [], "keycloak_sid": None}, False),
        ({"delegation_chain": [], "sid": "s1"}, False),  # a korva session: the store's to check
        ({"keycloak_sid": "kc-1", "type": "access"}, False),  # no delegation token
        (None, False),
    ],
)
def test_a_keycloak_session_is_not_the_stores_to_check(claims, refused):
    refusal = keycloak_session_refusal(claims, "Principal token")
    if not refused:
        assert refusal is None
        return
    assert (refusal.error.code, refusal.error.message) == (
        ErrorCode.DELEGATION_TOKEN_INVALID,
        "Principal token was minted from a Keycloak session, which this provider cannot check.",
    )
