"""A FastAPI service on the native provider, its audit trail in the provider's own table: a
delegation request holding text that no token or column can take (a NUL, a lone surrogate) is
refused as invalid input, and the trail goes on recording what follows it."""

import asyncio
import json
import uuid

import pytest
from fastapi import FastAPI, Header, Request
from fastapi.responses import JSONResponse
from pydantic import BaseModel
from sqlalchemy import select

from korva.core.audit_context import clear_audit_context, set_audit_context
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import PasswordCredentials
from korva.core.types.result import ErrorCode
from korva.providers.native.models import AuditEventModel

from .conftest import ORG


class Delegation(BaseModel):
    agent_id: str
    task_id: str
    scopes: list[str]


class SignIn(BaseModel):
    email: str
    password: str


@pytest.fixture
def gateway(native, app: FastAPI) -> IAMGateway:
    """The provider as every role, auditing through its own database handler; routes to hand a
    delegation on and to sign in, as a service offers them."""
    gateway = IAMGateway.from_fullstack_provider(native)

    @app.middleware("http")
    async def audit_context(request: Request, call_next):
        set_audit_context(None, request.headers.get("user-agent"))
        try:
            return await call_next(request)
        finally:
            clear_audit_context()

    @app.post("/delegations")
    async def delegate(body: Delegation, x_delegation_token: str = Header()):
        result = await gateway.delegate_to_agent(
            x_delegation_token,
            body.agent_id,
            TaskContext(id=body.task_id, purpose="sub-task"),
            DelegationScope(scopes=body.scopes),
        )
        if result.is_err:
            error = result.error
            status = 422 if error.code == ErrorCode.VALIDATION_ERROR else 403
            answer = {"error": error.code, "detail": error.message, "details": error.details}
            return JSONResponse(answer, status_code=status)
        return {"delegation_token": result.value.token}

    @app.post("/signin")
    async def signin(body: SignIn):
        result = await gateway.authenticate(PasswordCredentials(**body.model_dump()), ORG)
        if result.is_err:
            return JSONResponse({"detail": "Invalid credentials"}, status_code=401)
        return {"access_token": result.token.access_token}

    return gateway


async def _agent(gateway: IAMGateway, owner_id: str):
    registration = AgentRegistration(
        name=f"agent-{uuid.uuid4().hex[:8]}",
        agent_type=AgentType.AUTONOMOUS,
        owner_user_id=owner_id,
        operator_org_id=ORG,
        allowed_scopes=["docs:*"],
    )
    return (await gateway.register_agent(registration)).unwrap()


@pytest.mark.parametrize(
    ("poison", "field"),
    [
        ({"task_id": "task-1\ud800"}, "task.id"),
        ({"task_id": "task-1\x00"}, "task.id"),
        ({"agent_id": "\udcff"}, "agent_id"),
        ({"scopes": ["docs:read\x00"]}, "scope.scopes"),
    ],
)
async def test_a_poisoned_delegation_is_refused_and_later_sign_ins_are_audited(
    client, native, gateway, signed_in, poison, field
):
    user, _ = await signed_in(gateway)
    parent, child = await _agent(gateway, user.id), await _agent(gateway, user.id)
    principal = gateway.mint_principal_jwt(sub=user.id).unwrap()
    first = await gateway.delegate_to_agent(
        principal,
        parent.id,
        TaskContext(id="task-1", purpose="p"),
        DelegationScope(scopes=["docs:*"]),
    )
    marker = f"client-{uuid.uuid4().hex}"
    body = {"agent_id": child.id, "task_id": "task-1", "scopes": ["docs:read"]}
    if "agent_id" in poison:
        poison = {"agent_id": child.id + poison["agent_id"]}
    body.update(poison)

    # JSON escapes carry the characters: "\ud800", "\u0000".
    answer = await client.post(
        "/delegations",
        content=json.dumps(body),
        headers={
            "Content-Type": "application/json",
            "User-Agent": marker,
            "X-Delegation-Token": first.unwrap().token,
        },
    )
    assert answer.status_code == 422
    assert answer.json() == {
        "error": "validation_error",
        "detail": f"{field} must not contain NUL or lone surrogate characters",
        "details": {"field": field},
    }
    for _ in range(5):
        refused = await client.post(
            "/signin",
            json={"email": user.email, "password": "Wrong-Password-1"},
            headers={"User-Agent": marker},
        )
        assert refused.status_code == 401

    await asyncio.sleep(0)  # the handler's first enqueue runs as a task
    await native._flush_audit_buffer()
    async with native._session_factory() as session:
        rows = (
            await session.execute(
                select(AuditEventModel)
                .where(AuditEventModel.user_agent == marker)
                .order_by(AuditEventModel.timestamp)
            )
        ).scalars()
        trail = [(row.event_type, row.error_code, row.resource_id) for row in rows]
    # The refused delegation is on record (its text escaped), and so is every sign-in after it.
    agent_id = body["agent_id"].replace("\udcff", "\\udcff")
    assert (
        trail
        == [("delegation_denied", "validation_error", agent_id)]
        + [("login_error", "authentication_failed", None)] * 5
    )
