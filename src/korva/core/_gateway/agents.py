"""Agents and delegation: registration, the agent lifecycle, delegation tokens and principal
tokens."""

from __future__ import annotations

from collections.abc import Awaitable, Mapping
from typing import TYPE_CHECKING, Any

from korva.core._delegation_rules import unfit_delegation_text
from korva.core._gateway._base import _require, reports_missing_provider, unavailable_result
from korva.core.exceptions import ConfigurationError
from korva.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_agent_registered_event,
    create_delegation_created_event,
)
from korva.core.types.result import ErrorCode, Result

if TYPE_CHECKING:
    from korva.core.gateway import IAMGateway
    from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
    from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext

# A refused delegation is audited under the event type of its reason.
_DENIAL_EVENTS: Mapping[ErrorCode, AuditEventType] = {
    ErrorCode.SCOPE_ESCALATION_DENIED: AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED,
    ErrorCode.DELEGATION_DEPTH_EXCEEDED: AuditEventType.DELEGATION_DEPTH_EXCEEDED,
    ErrorCode.RESOURCE_CONSTRAINT_VIOLATION: AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED,
}


_AGENT_STORE = "Agent store unavailable"


async def _answered[T](what: str, call: Awaitable[Result[T]]) -> Result[T]:
    """The agent provider's answer; an agent store that could not answer is
    `PROVIDER_UNAVAILABLE`, as the providers that answer it themselves do: nothing is known to
    have changed (an agent, a delegation), so the call may be tried again."""
    try:
        return await call
    except Exception as exc:
        outage = unavailable_result(exc, _AGENT_STORE, f"{what}: agent store unavailable")
        if outage is None:
            raise
        return outage


def _unavailable(result: Result[Any]) -> bool:
    return result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE


class Agents:
    """The gateway's agent and delegation operations."""

    def __init__(self, gateway: IAMGateway) -> None:
        self._gateway = gateway

    def _secret_key(self) -> str | Result[Any]:
        try:
            return self._gateway._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))

    @reports_missing_provider(Result)
    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        provider = _require(
            self._gateway.agent_provider,
            ErrorCode.NO_AGENT_PROVIDER,
            "No agent provider configured. Cannot register agents.",
        )
        result = await _answered("Failed to register agent", provider.register_agent(registration))
        if result.is_ok and self._gateway._audit_handlers:
            identity = result.value
            self._gateway._emit_audit_event(
                create_agent_registered_event(
                    agent_id=identity.id,
                    agent_name=identity.name,
                    owner_user_id=identity.owner_user_id,
                    organization_id=identity.operator_org_id,
                )
            )
        return result

    @reports_missing_provider(Result)
    async def delegate_to_agent(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        principal_scope: DelegationScope | None,
        agent: AgentIdentity | None,
    ) -> Result[DelegationToken]:
        provider = _require(
            self._gateway.agent_provider,
            ErrorCode.NO_AGENT_PROVIDER,
            "No agent provider configured. Cannot create delegation tokens.",
        )
        secret_key = self._secret_key()
        if isinstance(secret_key, Result):
            return secret_key
        # Refused here for every provider, and audited as any refused delegation is.
        refused = unfit_delegation_text(agent_id, task, scope, principal_scope)
        result: Result[DelegationToken] = (
            refused
            if refused is not None
            else await _answered(
                f"Failed to delegate to agent '{agent_id}'",
                provider.create_delegation_token(
                    principal_token=principal_token,
                    agent_id=agent_id,
                    task=task,
                    scope=scope,
                    secret_key=secret_key,
                    resource_constraint_validator=self._gateway._resource_constraint_validator,
                    principal_scope=principal_scope,
                    agent=agent,
                ),
            )
        )
        # A store that could not answer refused nothing: no denial goes to the audit trail.
        if not self._gateway._audit_handlers or _unavailable(result):
            return result
        if result.is_ok:
            links = result.value.chain.links
            delegator = links[-2].principal_id if len(links) >= 2 else "unknown"
            self._gateway._emit_audit_event(
                create_delegation_created_event(
                    principal_id=delegator,
                    agent_id=agent_id,
                    task_id=task.id,
                    scopes=scope.scopes,
                )
            )
        else:
            error = result.error
            self._gateway._emit_audit_event(
                AuditEvent(
                    event_type=_DENIAL_EVENTS.get(error.code, AuditEventType.DELEGATION_DENIED),
                    severity=AuditSeverity.WARNING,
                    resource_id=agent_id,
                    error_code=error.code,
                    message=f"Delegation denied: {error.message}",
                    details={"agent_id": agent_id, "task_id": task.id},
                )
            )
        return result

    def mint_principal_jwt(
        self, sub: str, ttl_seconds: int, extra_claims: Mapping[str, Any] | None
    ) -> Result[str]:
        secret_key = self._secret_key()
        if isinstance(secret_key, Result):
            return secret_key
        # Looked up at call time, so that the minting function can be replaced in tests.
        from korva.core.delegation_utils import mint_principal_jwt

        token = mint_principal_jwt(
            sub=sub,
            secret_key=secret_key,
            ttl_seconds=ttl_seconds,
            extra_claims=dict(extra_claims) if extra_claims is not None else None,
        )
        return Result.ok(token)

    @reports_missing_provider(Result)
    async def validate_delegation_token(self, token: str) -> Result[DelegationToken]:
        provider = _require(
            self._gateway.agent_provider,
            ErrorCode.NO_AGENT_PROVIDER,
            "No agent provider configured. Cannot validate delegation tokens.",
        )
        secret_key = self._secret_key()
        if isinstance(secret_key, Result):
            return secret_key
        result = await provider.validate_delegation_token(token, secret_key)
        if result.is_err and self._gateway._audit_handlers:
            error = result.error
            self._gateway._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.DELEGATION_VALIDATION_FAILED,
                    severity=AuditSeverity.WARNING,
                    error_code=error.code,
                    message=f"Delegation token validation failed: {error.message}",
                )
            )
        return result

    async def revoke_agent(self, agent_id: str, organization_id: str | None) -> Result[None]:
        return await self._change_state(
            "revoke_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REVOKED,
            AuditSeverity.WARNING,
            f"Agent {agent_id} revoked (kill switch)",
        )

    async def suspend_agent(self, agent_id: str, organization_id: str | None) -> Result[None]:
        return await self._change_state(
            "suspend_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_SUSPENDED,
            AuditSeverity.WARNING,
            f"Agent {agent_id} suspended",
        )

    async def reactivate_agent(self, agent_id: str, organization_id: str | None) -> Result[None]:
        return await self._change_state(
            "reactivate_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REACTIVATED,
            AuditSeverity.INFO,
            f"Agent {agent_id} reactivated",
        )

    @reports_missing_provider(Result)
    async def _change_state(
        self,
        operation: str,
        agent_id: str,
        organization_id: str | None,
        event_type: AuditEventType,
        severity: AuditSeverity,
        message: str,
    ) -> Result[None]:
        # `operation` names the provider's method; the change is audited when it happened.
        provider = _require(
            self._gateway.agent_provider,
            ErrorCode.NO_AGENT_PROVIDER,
            "No agent provider configured.",
        )
        result: Result[None] = await _answered(
            f"Failed to {operation.removesuffix('_agent')} agent '{agent_id}'",
            getattr(provider, operation)(agent_id, organization_id),
        )
        if result.is_ok and self._gateway._audit_handlers:
            self._gateway._emit_audit_event(
                AuditEvent(
                    event_type=event_type,
                    severity=severity,
                    resource_id=agent_id,
                    message=message,
                )
            )
        return result

    async def list_agents(
        self,
        organization_id: str | None,
        owner_user_id: str | None,
        agent_type: AgentType | None,
        include_revoked: bool,
    ) -> list[AgentIdentity]:
        provider = self._gateway.agent_provider
        if provider is None:
            return []
        return await provider.list_agents(
            organization_id=organization_id,
            owner_user_id=owner_user_id,
            agent_type=agent_type,
            include_revoked=include_revoked,
        )
