"""A route that hands its input to the native stores: a value the store refuses answers 400 with
the refusal through the registered exception handlers, never a 500 or database text."""

import json
import uuid

import pytest
from fastapi import Body

from korva.core.types.inputs import UserCreateInput

from .conftest import ORG


@pytest.fixture
async def routes(app, native):
    email = f"owner-{uuid.uuid4().hex[:10]}@example.com"
    owner = await native.create_user(UserCreateInput(email=email), ORG)

    @app.post("/accounts")
    async def store_account(connector: str = Body(embed=True)) -> dict[str, str]:
        stored = await native.store_integration(owner.id, connector, "token", ORG, "account")
        return {"id": stored.id}

    @app.post("/keys")
    async def issue_key(name: str = Body(embed=True)) -> dict[str, str]:
        key, _ = await native.create_api_key(name, organization_id=ORG)
        return {"id": key.id}


@pytest.mark.parametrize(
    ("path", "body", "detail"),
    [
        ("/accounts", {"connector": "c" * 101}, "connector must be at most 100 characters"),
        (
            "/accounts",
            {"connector": "gh\udc80"},
            "connector contains characters that cannot be stored",
        ),
        ("/keys", {"name": "nul\x00key"}, "name contains characters that cannot be stored"),
    ],
)
async def test_a_refused_value_answers_400(client, routes, path, body, detail):
    answer = await client.post(
        path, content=json.dumps(body), headers={"Content-Type": "application/json"}
    )
    assert (answer.status_code, answer.json()) == (400, {"detail": detail})


async def test_a_stored_value_passes(client, routes):
    answer = await client.post("/accounts", json={"connector": "gh"})
    assert answer.status_code == 200 and answer.json()["id"]
