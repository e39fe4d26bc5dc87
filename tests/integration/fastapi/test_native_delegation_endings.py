"""What ends a delegation token besides its agents and its expiry, on the native provider: through
the gateway and through FastAPI's delegation gates on two workers of one service (each its own
process and provider on the same database). A member who leaves an organization ends the tokens
minted for its agents, and joining it again brings none of them back; the end of a session (a sign-out, a sign-out everywhere, a password change,
reset or set) ends the tokens minted from it and every token handed on from them."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import httpx
import jwt
import pytest
from korva._engine import jwt_encode
from support.tenants import Member, Tenants, build_tenants, register_agent

from korva.fastapi import set_iam_gateway

from .agent_service import agent_workers
from .conftest import ORG, PASSWORD

NEW_PASSWORD = "Another-Horse-Battery-7"


@pytest.fixture(scope="module")
def workers(native_url: str) -> Iterator[list[str]]:
    with agent_workers(native_url, 2) as urls:
        yield urls


@pytest.fixture
async def tenants(native, make_gateway, signed_in) -> Tenants:
    gateway = make_gateway(agent_provider=native, organization_provider=native)
    set_iam_gateway(gateway, default_organization_id=ORG)
    return await build_tenants(native, gateway, signed_in, ORG)


def _claims(token: str) -> dict[str, Any]:
    return jwt.decode(token, options={"verify_signature": False})


async def _served(workers: list[str], token: str) -> list[tuple[int, Any]]:
    """What each worker's delegation gates answer the token: (status, refusal or agent id) of
    `/read` and of `/agent`, worker after worker."""
    seen = []
    async with httpx.AsyncClient() as client:
        for url in workers:
            for path in ("/read", "/agent"):
                response = await client.get(url + path, headers={"X-Delegation-Token": token})
                body = response.json()
                seen.append((response.status_code, body.get("detail", body.get("value"))))
    return seen


def _acting(agent_id: str) -> list[tuple[int, Any]]:
    return [(200, None), (200, agent_id)] * 2


def _refused(message: str) -> list[tuple[int, Any]]:
    return [(401, f"Invalid delegation token: {message}")] * 4


# -- leaving an organization ---------------------------------------------------------------------


async def test_a_member_who_leaves_an_organization_ends_the_tokens_for_its_agents(tenants, workers):
    t = tenants
    member = t.a  # of organization A, and made a member of B
    assert await t.native.add_user_to_organization(member.user.id, t.org_b)
    in_b = Member(user=member.user, token=member.token, org=t.org_b)
    first, second = [await register_agent(t.gateway, in_b) for _ in range(2)]
    via_first = (await t.delegate(t.principal(member), first)).unwrap().token
    via_second = (await t.delegate(via_first, second)).unwrap().token
    at_home = (await t.delegate(t.principal(member), member.agent)).unwrap().token
    held = {via_first: first.id, via_second: second.id, at_home: member.agent.id}
    for token, agent_id in held.items():
        assert await _served(workers, token) == _acting(agent_id)
        assert (await t.gateway.validate_delegation_token(token)).is_ok

    assert await t.native.remove_user_from_organization(member.user.id, t.org_b)
    left = f"Delegating user '{member.user.id}' is not a member of organization '{t.org_b}'."
    for token in (via_first, via_second):
        assert await _served(workers, token) == _refused(left)
        refused = await t.gateway.validate_delegation_token(token)
        assert (refused.error.code.value, refused.error.message) == (
            "invalid_delegation_chain",
            left,
        )
    onward = await t.delegate(via_first, second)
    assert (onward.error.code.value, onward.error.message) == ("invalid_delegation_chain", left)
    # The organization the member stays in is untouched.
    assert await _served(workers, at_home) == _acting(member.agent.id)
    assert (await t.delegate(at_home, (await register_agent(t.gateway, member)))).is_ok


async def test_a_member_added_back_gets_none_of_the_ended_tokens_back(tenants, workers):
    t = tenants
    member = t.a
    assert await t.native.add_user_to_organization(member.user.id, t.org_b)
    in_b = Member(user=member.user, token=member.token, org=t.org_b)
    first, second = [await register_agent(t.gateway, in_b) for _ in range(2)]
    via_first = (await t.delegate(t.principal(member), first)).unwrap().token
    via_second = (await t.delegate(via_first, second)).unwrap().token
    from_session = (await t.delegate(member.token, first)).unwrap().token
    assert await t.native.remove_user_from_organization(member.user.id, t.org_b)
    assert await t.native.add_user_to_organization(member.user.id, t.org_b)

    late = (
        f"Delegating user '{member.user.id}' was not a member of organization '{t.org_b}' "
        "when this delegation began."
    )
    for token in (via_first, via_second, from_session):
        assert await _served(workers, token) == _refused(late)
        refused = await t.gateway.validate_delegation_token(token)
        assert (refused.error.code.value, refused.error.message) == (
            "invalid_delegation_chain",
            late,
        )
    onward = await t.delegate(via_first, second)
    assert (onward.error.code.value, onward.error.message) == ("invalid_delegation_chain", late)
    # What the member delegates once back acts, and is handed on.
    again = (await t.delegate(t.principal(member), first)).unwrap().token
    onward_again = (await t.delegate(again, second)).unwrap().token
    assert await _served(workers, again) == _acting(first.id)
    assert await _served(workers, onward_again) == _acting(second.id)


# -- the end of a session ------------------------------------------------------------------------


async def _logout(t: Tenants, member: Member) -> None:
    assert (await t.gateway.logout(member.token, member.org)).is_ok


async def _sign_out_everywhere(t: Tenants, member: Member) -> None:
    assert await t.native.revoke_all_sessions(member.user.id, member.org) >= 1


async def _change_password(t: Tenants, member: Member) -> None:
    await t.native.change_password(member.user.id, NEW_PASSWORD, PASSWORD)


async def _reset_password(t: Tenants, member: Member) -> None:
    await t.native.admin_reset_password(member.user.id, NEW_PASSWORD)


async def _set_password(t: Tenants, member: Member) -> None:
    assert (await t.gateway.set_user_password(member.user.id, NEW_PASSWORD, member.org)).is_ok


# event: (the change, whether the member's other session ends with it)
ENDINGS = {
    "sign-out": (_logout, False),
    "sign-out everywhere": (_sign_out_everywhere, True),
    "password changed": (_change_password, True),
    "password reset": (_reset_password, True),
    "password set through the gateway": (_set_password, True),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_a_token_ends_with_the_session_it_was_minted_from(
    tenants, signed_in, workers, ending
):
    t = tenants
    member = t.a
    end, ends_the_other = ENDINGS[ending]
    from korva.core.types.inputs import PasswordCredentials

    other_session = (
        await t.gateway.authenticate(
            PasswordCredentials(email=member.user.email, password=PASSWORD), member.org
        )
    ).token.access_token
    first, second = member.agent, await register_agent(t.gateway, member)
    from_session = (await t.delegate(member.token, first)).unwrap().token
    handed_on = (await t.delegate(from_session, second)).unwrap().token
    from_other = (await t.delegate(other_session, first)).unwrap().token
    from_principal = (await t.delegate(t.principal(member), first)).unwrap().token
    # The same token as an earlier version minted it: no record of its session.
    earlier = jwt_encode(
        {k: v for k, v in _claims(from_session).items() if k != "sid"},
        t.native.config.secret_key,
        "HS256",
    )
    session_id = _claims(member.token)["jti"]
    assert _claims(from_session)["sid"] == _claims(handed_on)["sid"] == session_id
    assert _claims(from_other)["sid"] == _claims(other_session)["jti"]
    assert "sid" not in _claims(from_principal)
    held = {
        from_session: first.id,
        handed_on: second.id,
        from_other: first.id,
        from_principal: first.id,
        earlier: first.id,
    }
    for token, agent_id in held.items():
        assert await _served(workers, token) == _acting(agent_id)

    await end(t, member)
    ended = [from_session, handed_on, *([from_other] if ends_the_other else [])]
    for token, agent_id in held.items():
        served = await _served(workers, token)
        validated = await t.gateway.validate_delegation_token(token)
        if token in ended:
            assert served == _refused("Principal session is no longer valid.")
            assert (validated.error.code.value, validated.error.message) == (
                "delegation_token_invalid",
                "Principal session is no longer valid.",
            )
        else:
            assert served == _acting(agent_id)
            assert validated.is_ok
    # Nothing is minted from an ended session's tokens either.
    onward = await t.delegate(from_session, second)
    assert onward.error.message == "Principal session is no longer valid."
