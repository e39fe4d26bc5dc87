"""Rows of the agents table: the registration text a row keeps, the look-up of one agent, and the
status changes of the agent lifecycle (revoked is final)."""

from __future__ import annotations

from collections.abc import Callable
from datetime import datetime
from typing import Any

from sqlalchemy import func, select, update

from korva.core.types.agent import AgentRegistration, AgentStatus
from korva.core.types.result import ErrorCode, Result
from korva.providers.native.mixins._sql import JSON, refusal
from korva.providers.native.models import AgentModel

# The text of a registration that the agent's row keeps.
REGISTRATION_FIELDS: dict[str, Any] = {
    "name": AgentModel.name,
    "model": AgentModel.model,
    "owner_user_id": AgentModel.owner_user_id,
    "operator_org_id": AgentModel.operator_org_id,
    "allowed_scopes": JSON,
    "metadata": JSON,
}

# What the registry's writes answer when the database is out of reach or a write keeps losing to
# concurrent ones (as its reads do).
AGENT_STORE_UNAVAILABLE = "Agent store unavailable"

# A registered agent, named by its identifier within an organization (or any, given none).
AGENT_KEYS: dict[str, Any] = {
    "agent_id": AgentModel.id,
    "organization_id": AgentModel.operator_org_id,
}


def unfit_registration(registration: AgentRegistration) -> Result[Any] | None:
    """The refusal of a registration field that its column cannot hold, else None."""
    unfit = refusal(REGISTRATION_FIELDS, registration)
    if unfit is None:
        return None
    field, reason = unfit
    return Result.err_from_code(ErrorCode.VALIDATION_ERROR, reason, details={"field": field})


def no_agent(_: Any, arguments: Any, __: str) -> Result[None]:
    return Result.err_from_code(
        ErrorCode.AGENT_NOT_FOUND, f"Agent '{arguments['agent_id']}' not found."
    )


def agent_query(agent_id: str, organization_id: str | None) -> Any:
    statement = select(AgentModel).where(AgentModel.id == agent_id)
    if organization_id is not None:
        statement = statement.where(AgentModel.operator_org_id == organization_id)
    return statement


async def change_status(
    provider: Any,
    agent_id: str,
    organization_id: str | None,
    target: AgentStatus,
    clock: Callable[[], datetime],
) -> Result[None]:
    """Move the agent to `target` on `provider`'s store, stamped by `clock` (naive UTC).

    The change is judged on the agent's row locked until it is written: a concurrent status
    change, or the deletion of the agent's owner, that commits first is seen as it left the row,
    and one that comes later waits for this one.
    """
    await provider._ensure_tables()
    verb = {AgentStatus.SUSPENDED: "suspended", AgentStatus.ACTIVE: "reactivated"}
    async with provider._session_factory() as session:
        locked = agent_query(agent_id, organization_id).with_for_update()
        model = (await session.execute(locked)).scalar_one_or_none()
        if model is None:
            return Result.err_from_code(ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found.")
        if target != AgentStatus.REVOKED:
            if model.status == AgentStatus.REVOKED.value:
                return _revoked_refusal(agent_id, verb[target])
            if target == AgentStatus.ACTIVE and model.status == AgentStatus.ACTIVE.value:
                return Result.ok(None)

        now = clock()
        statement = update(AgentModel).where(AgentModel.id == agent_id)
        values: dict[str, Any] = {"status": target.value, "updated_at": now}
        if target == AgentStatus.REVOKED:
            # The first revocation's time stands; revoking again does not move it.
            values["revoked_at"] = func.coalesce(AgentModel.revoked_at, now)
        else:
            # Revocation is final, in the statement too.
            statement = statement.where(AgentModel.status != AgentStatus.REVOKED.value)
        result = await session.execute(statement.values(**values))
        await session.commit()
        if (result.rowcount or 0) == 0:
            if target == AgentStatus.REVOKED:
                return Result.err_from_code(
                    ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found."
                )
            return _revoked_refusal(agent_id, verb[target])
        return Result.ok(None)


def _revoked_refusal(agent_id: str, verb: str) -> Result[None]:
    return Result.err_from_code(
        ErrorCode.AGENT_REVOKED, f"Agent '{agent_id}' is revoked and cannot be {verb}."
    )
