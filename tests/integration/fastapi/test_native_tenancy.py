"""Tenant isolation and the granting of platform administration on the native provider, through
the gateway and through FastAPI routes of an application that passes its caller's organization.

Each tenant item is an operation of organization A's administrator on a member of A ("own") and
on a member of organization B ("foreign"): on B's member it answers as for an unknown user.
"""

from __future__ import annotations

import json
import uuid
from collections.abc import Awaitable, Callable
from typing import Any

import pytest
from fastapi import Depends
from fastapi.responses import JSONResponse
from support.tenants import (
    PERMISSION,
    Member,
    Tenants,
    build_tenants,
    make_platform_admin,
)

from korva.core.exceptions import KORVAError, PermissionDeniedError, ValidationError
from korva.core.roles.standard import StandardRole
from korva.core.types.api_key import ApiKeyTier
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.user import User
from korva.fastapi import get_current_user, set_iam_gateway
from korva.providers.native.models import UserModel

from .conftest import ORG, PASSWORD

Operation = Callable[[Tenants, str, Member], Awaitable[Any]]


@pytest.fixture
async def tenants(native, make_gateway, signed_in) -> Tenants:
    gateway = make_gateway(api_key_provider=native, agent_provider=native)
    set_iam_gateway(gateway, default_organization_id=ORG)
    return await build_tenants(native, gateway, signed_in, ORG)


def _outcome(value: Any) -> Any:
    """What an operation answered, as JSON would carry it (a refusal by its class or code)."""
    if isinstance(value, BaseException):
        return type(value).__name__
    return json.loads(json.dumps(value))


async def _issue(t: Tenants, org: str, member: Member) -> str:
    try:
        await t.native.create_api_key(
            "issued",
            tier=ApiKeyTier.PERSONAL,
            organization_id=org,
            user_id=member.user.id,
            parent_key_id=t.key_a.id,
        )
    except KORVAError as exc:
        return type(exc).__name__
    return "issued"


async def _delegated(result: Any) -> str:
    return "delegated" if result.is_ok else result.error.code.value


# The operations, each given the caller's organization and the member it acts on.
TENANT_ITEMS: dict[str, Operation] = {
    "sessions listed": lambda t, org, m: _count_sessions(t, org, m),
    "sessions revoked": lambda t, org, m: _revoke_sessions(t, org, m),
    "session revoked by its token": lambda t, org, m: _log_out(t, org, m),
    "roles read": lambda t, org, m: _roles(t, org, m),
    "permission checked": lambda t, org, m: _permission(t, org, m),
    "personal key issued by an organization key": _issue,
    "key issued in the member's organization": lambda t, org, m: _issue(t, m.org, m),
    "delegation from a principal token": lambda t, org, m: _delegate(t, m, session=False),
    "delegation from a session token": lambda t, org, m: _delegate(t, m, session=True),
}


async def _count_sessions(t: Tenants, org: str, m: Member) -> int:
    return len(await t.native.get_active_sessions(m.user.id, org))


async def _revoke_sessions(t: Tenants, org: str, m: Member) -> list[Any]:
    return [await t.native.revoke_all_sessions(m.user.id, org), await t.session_valid(m)]


async def _log_out(t: Tenants, org: str, m: Member) -> list[Any]:
    return [(await t.gateway.logout(m.token, org)).is_ok, await t.session_valid(m)]


async def _roles(t: Tenants, org: str, m: Member) -> list[str]:
    return (await t.gateway.get_user_roles(m.user.id, org)).unwrap()


async def _permission(t: Tenants, org: str, m: Member) -> bool:
    return (await t.gateway.check_permission(m.user.id, PERMISSION, org)).unwrap()


async def _delegate(t: Tenants, m: Member, *, session: bool) -> str:
    # A's administrator hands work to the member's agent.
    principal = t.admin.token if session else t.principal(t.admin)
    assert m.agent is not None
    return await _delegated(await t.delegate(principal, m.agent))


EXPECTED = {  # item: (on A's member, on B's member)
    "sessions listed": (1, 0),
    "sessions revoked": ([1, False], [0, True]),
    "session revoked by its token": ([True, False], [False, True]),
    "roles read": (["org_member"], []),
    "permission checked": (True, False),
    "personal key issued by an organization key": ("issued", "ValidationError"),
    "key issued in the member's organization": ("issued", "PermissionDeniedError"),
    "delegation from a principal token": ("delegated", "agent_not_found"),
    "delegation from a session token": ("delegated", "agent_not_found"),
}


def _tenant_route(app, t: Tenants) -> None:
    @app.post("/tenant/{item}/{which}")
    async def act(item: str, which: str, caller: User = Depends(get_current_user)) -> Any:
        return {
            "outcome": _outcome(
                await TENANT_ITEMS[item](t, caller.organization_id, t.member(which))
            )
        }


@pytest.mark.parametrize("via", ["gateway", "route"])
@pytest.mark.parametrize("item", list(EXPECTED))
async def test_an_organization_acts_only_on_its_own_users(app, client, tenants, item, via):
    t = tenants
    _tenant_route(app, t)
    for which, expected in zip(("own", "foreign"), EXPECTED[item], strict=True):
        if via == "gateway":
            outcome = _outcome(await TENANT_ITEMS[item](t, t.org_a, t.member(which)))
        else:
            response = await client.post(
                f"/tenant/{item}/{which}", headers={"Authorization": f"Bearer {t.admin.token}"}
            )
            assert response.status_code == 200, response.text
            outcome = response.json()["outcome"]
        assert outcome == expected, which


@pytest.mark.parametrize(
    "item",
    [
        "sessions listed",
        "roles read",
        "permission checked",
        "personal key issued by an organization key",
    ],
)
async def test_members_count_as_users_of_the_organization(tenants, item):
    t = tenants
    assert await t.native.add_user_to_organization(t.b.user.id, t.org_a)
    assert _outcome(await TENANT_ITEMS[item](t, t.org_a, t.b)) == EXPECTED[item][0]


async def test_platform_key_issues_for_any_organization(tenants):
    t = tenants
    platform, _ = await t.native.create_api_key("root", tier=ApiKeyTier.PLATFORM, scopes=["*"])
    issued, _ = await t.native.create_api_key(
        "for-b",
        tier=ApiKeyTier.PERSONAL,
        organization_id=t.org_b,
        user_id=t.b.user.id,
        parent_key_id=platform.id,
    )
    assert (issued.organization_id, issued.user_id) == (t.org_b, t.b.user.id)
    with pytest.raises(ValidationError, match=f"^User {t.a.user.id} does not belong to"):
        await t.native.create_api_key(
            "mixed", tier=ApiKeyTier.PERSONAL, organization_id=t.org_b, user_id=t.a.user.id
        )


# -- platform administration ---------------------------------------------------------------------


async def _is_platform_admin(t: Tenants, user_id: str) -> bool:
    user = await t.native.get_user_by_id(user_id, t.org_a)
    return user is not None and user.has_standard_role(StandardRole.PLATFORM_ADMIN)


def _email() -> str:
    return f"new-{uuid.uuid4().hex[:10]}@example.com"


async def _created(t: Tenants, **changes: Any) -> list[Any]:
    email = _email()
    result = await t.gateway.create_user(UserCreateInput(email=email, **changes), t.org_a)
    return [result.error.code.value, await t.native.get_user_by_email(email, t.org_a)]


async def _created_with_password(t: Tenants, **changes: Any) -> list[Any]:
    email = _email()
    data = UserCreateInput(email=email, **changes)
    result = await t.gateway.create_user_with_password(data, PASSWORD, t.org_a)
    return [result.error.code.value, await t.native.get_user_by_email(email, t.org_a)]


async def _created_by_provider(t: Tenants, **changes: Any) -> list[Any]:
    email = _email()
    try:
        await t.native.create_user(UserCreateInput(email=email, **changes), t.org_a)
    except KORVAError as exc:
        return [type(exc).__name__, await t.native.get_user_by_email(email, t.org_a)]
    return ["created", None]


async def _self_flagged_then_self_assigned(t: Tenants) -> list[Any]:
    # A member writes the flag into its own metadata, then names itself as the caller.
    member = t.a.user.id
    outcome: list[Any] = []
    for step in (
        t.native.update_user(
            member, UserUpdateInput(metadata={"is_platform_admin": True}), t.org_a
        ),
        t.native.assign_role(member, "platform_admin", t.org_a, member),
    ):
        try:
            await step
            outcome.append("done")
        except KORVAError as exc:
            outcome.append(type(exc).__name__)
    outcome.append(await _is_platform_admin(t, member))
    return outcome


async def _assigned_by_organization_admin(t: Tenants) -> list[Any]:
    try:
        await t.native.assign_role(t.a.user.id, "platform_admin", t.org_a, t.admin.user.id)
    except PermissionDeniedError as exc:
        return [type(exc).__name__, await _is_platform_admin(t, t.a.user.id)]
    return ["assigned", None]


PRIVILEGE_PATHS: dict[str, tuple[Callable[[Tenants], Awaitable[Any]], Any]] = {
    "gateway create_user with the role": (
        lambda t: _created(t, roles=["platform_admin"]),
        ["permission_denied", None],
    ),
    "gateway create_user_with_password with the role": (
        lambda t: _created_with_password(t, roles=["platform_admin"]),
        ["permission_denied", None],
    ),
    "provider create_user with the role": (
        lambda t: _created_by_provider(t, roles=["org_member", "platform_admin"]),
        ["PermissionDeniedError", None],
    ),
    "provider create_user with the metadata flag": (
        lambda t: _created_by_provider(t, metadata={"is_platform_admin": True}),
        ["ValidationError", None],
    ),
    "member sets its own flag, then assigns itself": (
        _self_flagged_then_self_assigned,
        ["ValidationError", "PermissionDeniedError", False],
    ),
    "organization administrator assigns the role": (
        _assigned_by_organization_admin,
        ["PermissionDeniedError", False],
    ),
}


@pytest.mark.parametrize("path", list(PRIVILEGE_PATHS))
async def test_platform_administration_is_granted_only_by_a_platform_administrator(tenants, path):
    run, expected = PRIVILEGE_PATHS[path]
    assert await run(tenants) == expected


async def test_the_platform_administrator_role_path(tenants):
    t = tenants
    root = t.admin.user.id
    await make_platform_admin(t.native, root)
    assert await t.native.assign_role(t.a.user.id, "platform_admin", t.org_a, root) is True
    assert await _is_platform_admin(t, t.a.user.id)

    # A platform administrator flagged by the administrator bootstrap keeps the flag through
    # ordinary metadata edits, by the provider and by the gateway (which drops the key).
    flagged = t.b.user.id
    await make_platform_admin(t.native, flagged, flag=True)
    kept = await t.native.update_user(flagged, UserUpdateInput(metadata={"theme": "dark"}), t.org_b)
    assert kept.metadata["is_platform_admin"] is True and kept.metadata["theme"] == "dark"
    same = UserUpdateInput(metadata={"is_platform_admin": True, "theme": "light"})
    assert (await t.native.update_user(flagged, same, t.org_b)).metadata["theme"] == "light"
    with pytest.raises(ValidationError):
        await t.native.update_user(
            flagged, UserUpdateInput(metadata={"is_platform_admin": False}), t.org_b
        )
    via_gateway = await t.gateway.update_user(
        flagged, UserUpdateInput(metadata={"is_platform_admin": False, "theme": "x"}), t.org_b
    )
    assert via_gateway.unwrap().metadata["is_platform_admin"] is True

    # Taking the role away through the role path takes the flag with it.
    assert await t.native.remove_role(flagged, "platform_admin", t.org_b, flagged) is True
    async with t.native._session_factory() as session:
        stored = await session.get(UserModel, flagged)
    assert json.loads(stored.metadata_json) == {"theme": "x"}
    user = await t.native.get_user_by_id(flagged, t.org_b)
    assert not user.has_standard_role(StandardRole.PLATFORM_ADMIN)


async def test_sign_up_and_self_service_routes(app, client, tenants):
    t = tenants

    @app.post("/signup")
    async def signup(body: dict[str, Any]) -> Any:
        data = UserCreateInput(email=body["email"], roles=body.get("roles", []))
        result = await t.gateway.create_user_with_password(data, PASSWORD, ORG)
        if result.is_err:
            status = 403 if result.error.code.value == "permission_denied" else 422
            return JSONResponse({"detail": result.error.message}, status_code=status)
        return {"id": result.value.id}

    @app.patch("/me/metadata")
    async def edit_metadata(body: dict[str, Any], me: User = Depends(get_current_user)) -> Any:
        try:
            await t.native.update_user(me.id, UserUpdateInput(metadata=body), me.organization_id)
        except ValidationError as exc:
            return JSONResponse({"detail": exc.message}, status_code=422)
        return {"ok": True}

    @app.post("/me/roles/{role}")
    async def take_role(role: str, me: User = Depends(get_current_user)) -> Any:
        await t.native.assign_role(me.id, role, me.organization_id, me.id)
        return {"ok": True}

    escalated = await client.post("/signup", json={"email": _email(), "roles": ["platform_admin"]})
    assert escalated.status_code == 403
    assert (await client.post("/signup", json={"email": _email()})).status_code == 200

    member = {"Authorization": f"Bearer {t.a.token}"}
    flagged = await client.patch("/me/metadata", json={"is_platform_admin": True}, headers=member)
    assert flagged.status_code == 422
    assert flagged.json()["detail"].startswith("Metadata key 'is_platform_admin' cannot be set")
    assert (await client.patch("/me/metadata", json={"theme": "dark"}, headers=member)).json() == {
        "ok": True
    }
    assert (await client.post("/me/roles/platform_admin", headers=member)).status_code == 403
    assert not await _is_platform_admin(t, t.a.user.id)
