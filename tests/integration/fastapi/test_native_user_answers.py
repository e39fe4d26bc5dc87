"""The gateway's answers about users on the native provider: an update returns the roles the user
keeps, and a sign-up into an organization that does not exist says so, also through a
multi-tenant sign-up route."""

from __future__ import annotations

import uuid
from typing import Any

import pytest
from fastapi import Header
from fastapi.responses import JSONResponse
from pydantic import BaseModel

from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode

from .conftest import ORG, PASSWORD


def _email() -> str:
    return f"user-{uuid.uuid4().hex[:10]}@example.com"


@pytest.mark.parametrize(
    ("roles", "change"),
    [
        (["org_admin"], UserUpdateInput(display_name="Renamed")),
        (["org_admin", "org_member"], UserUpdateInput(metadata={"team": "blue"})),
        ([], UserUpdateInput(is_active=False)),
    ],
)
async def test_update_user_returns_the_roles_kept(native, make_gateway, roles, change):
    gateway = make_gateway()
    user = await native.create_user(UserCreateInput(email=_email(), roles=roles), ORG)
    updated = await gateway.update_user(user.id, change, ORG)
    assert updated.is_ok
    stored = (await gateway.get_user_roles(user.id, ORG)).value
    assert stored and sorted(updated.value.roles) == sorted(stored) == sorted(user.roles)


SIGN_UPS = {
    "create_user_with_password": lambda gw, org: gw.create_user_with_password(
        UserCreateInput(email=_email()), PASSWORD, org
    ),
    "create_user": lambda gw, org: gw.create_user(UserCreateInput(email=_email()), org),
}


@pytest.mark.parametrize("operation", list(SIGN_UPS))
async def test_sign_up_into_a_missing_organization_says_so(native, make_gateway, operation):
    result = await SIGN_UPS[operation](make_gateway(), "nowhere")
    assert result.is_err and result.error.code == ErrorCode.ORGANIZATION_NOT_FOUND
    assert "Organization 'nowhere' does not exist" in result.error.message
    assert await native.list_users("nowhere") == []


class SignUp(BaseModel):
    email: str
    password: str


async def test_sign_up_route_answers_not_found_for_a_missing_organization(
    app, client, make_gateway
):
    # A multi-tenant sign-up route as an application writes it: the organization comes from the
    # request and the gateway's error code picks the status.
    gateway = make_gateway()
    statuses = {
        ErrorCode.ORGANIZATION_NOT_FOUND: 404,
        ErrorCode.USER_ALREADY_EXISTS: 409,
        ErrorCode.VALIDATION_ERROR: 422,
    }

    @app.post("/signup", status_code=201)
    async def signup(body: SignUp, x_organization_id: str = Header()) -> Any:
        result = await gateway.create_user_with_password(
            UserCreateInput(email=body.email), body.password, x_organization_id
        )
        if result.is_err:
            status = statuses.get(result.error.code, 500)
            return JSONResponse({"error": result.error.code.value}, status_code=status)
        return {"id": result.value.id}

    body = {"email": _email(), "password": PASSWORD}
    missing = await client.post("/signup", json=body, headers={"X-Organization-ID": "nowhere"})
    assert (missing.status_code, missing.json()) == (404, {"error": "organization_not_found"})
    made = await client.post("/signup", json=body, headers={"X-Organization-ID": ORG})
    assert made.status_code == 201
