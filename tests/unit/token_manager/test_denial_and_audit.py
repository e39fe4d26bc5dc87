import logging

import pytest
from unit.token_manager._fakes import AGENT, ORG, failing

from korva.core import token_manager as tm
from korva.core.types.agent import AgentStatus
from korva.core.types.audit import AuditEventType
from korva.core.types.auth import AuthToken
from korva.core.types.result import ErrorCode

LOGGER = "korva.core.token_manager"


@pytest.mark.parametrize(
    ("code", "event_type"),
    [
        (ErrorCode.AGENT_REVOKED, AuditEventType.AGENT_REVOKED),
        (ErrorCode.AGENT_SUSPENDED, AuditEventType.AGENT_SUSPENDED),
        (ErrorCode.SCOPE_ESCALATION_DENIED, AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED),
        (ErrorCode.NO_AGENT_PROVIDER, AuditEventType.TOKEN_VALIDATION_FAILED),
        (ErrorCode.INVALID_STATE, AuditEventType.TOKEN_VALIDATION_FAILED),
    ],
)
def test_denial_event_type(code, event_type):
    assert tm._denial_event_type(code) is event_type


async def test_revoked_agent_event(make_manager, make_token, source, gateway, events):
    gateway.agent_provider.status = AgentStatus.REVOKED
    manager = make_manager(
        initial_token=make_token(), refresh_callback=source, agent_id=AGENT, user_id="user-1"
    )
    await manager.force_refresh()
    await manager.force_refresh()
    await manager.get_valid_token()
    (event,) = events
    assert event.model_dump(
        include={"event_type", "severity", "error_code", "message", "user_id", "resource_id"}
    ) == {
        "event_type": "agent_revoked",
        "severity": "warning",
        "error_code": "agent_revoked",
        "message": f"Agent '{AGENT}' is revoked; refusing to refresh",
        "user_id": "user-1",
        "resource_id": AGENT,
    }
    assert event.organization_id == ORG
    assert event.details == {
        "refresh_strategy": "on_demand",
        "refresh_count": 0,
        "agent_id": AGENT,
        "terminal": True,
    }
    assert manager.last_error.code is ErrorCode.AGENT_REVOKED


async def test_suspension_events_until_active(make_manager, make_token, source, gateway, events):
    agents = gateway.agent_provider
    agents.status = AgentStatus.SUSPENDED
    manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
    await manager.force_refresh()
    await manager.get_valid_token()
    agents.status = AgentStatus.ACTIVE
    await manager.get_valid_token()
    assert [(e.event_type, e.details.get("terminal")) for e in events] == [
        ("agent_suspended", False),
        ("agent_suspended", False),
        ("token_refreshed", None),
    ]
    assert manager.last_error is None


async def test_scope_escalation_event(make_manager, make_token, source, events):
    source.script = [AuthToken(access_token="a", scope="x:write")]
    manager = make_manager(initial_token=make_token(scope="x:read"), refresh_callback=source)
    await manager.force_refresh()
    (event,) = events
    assert event.event_type == "delegation_scope_escalation_denied"
    assert event.error_code == "scope_escalation_denied"
    assert event.details == {
        "refresh_strategy": "on_demand",
        "refresh_count": 0,
        "terminal": True,
        "widened_scopes": ["x:write"],
        "scope_ceiling": ["x:read"],
    }


@pytest.mark.parametrize(
    "setup",
    [
        lambda g: setattr(g, "agent_provider", None),
        lambda g: setattr(g.agent_provider, "missing", True),
        lambda g: setattr(g.agent_provider, "status", "pending"),
        lambda g: setattr(g.agent_provider, "raises", OSError("lookup failed")),
    ],
)
async def test_gate_failures_audit_as_validation_failed(
    make_manager, make_token, source, gateway, events, setup
):
    setup(gateway)
    manager = make_manager(initial_token=make_token(), refresh_callback=source, agent_id=AGENT)
    await manager.force_refresh()
    (event,) = events
    assert (event.event_type, event.severity) == ("token_validation_failed", "warning")
    assert event.details["agent_id"] == AGENT
    assert event.details["terminal"] is False


async def test_refresh_failure_event(make_manager, make_token, source, events):
    source.script = [failing(message="a"), failing(message="b"), failing(message="last one")]
    manager = make_manager(
        initial_token=make_token(refresh="secret-refresh"), refresh_callback=source
    )
    await manager.force_refresh()
    (event,) = events
    assert (event.event_type, event.severity, event.error_code) == (
        "token_validation_failed",
        "error",
        "provider_error",
    )
    assert event.message == "Token refresh failed: last one"
    assert event.details == {"refresh_strategy": "on_demand", "refresh_count": 0, "attempts": 3}
    assert event.resource_id is None and event.user_id is None


async def test_no_token_material_in_events(make_manager, make_token, source, events, caplog):
    source.script = [
        failing(),
        AuthToken(access_token="secret-access-1", refresh_token="secret-r1"),
    ]
    manager = make_manager(
        initial_token=make_token(access="secret-access-0", refresh="secret-r0"),
        refresh_callback=source,
        agent_id=AGENT,
    )
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        await manager.force_refresh()
    dumped = " ".join(e.model_dump_json() for e in events) + caplog.text
    assert "secret" not in dumped


def test_details_merge(make_manager):
    manager = make_manager(agent_id=AGENT)
    assert manager._details(agent_id="other", extra=1) == {
        "refresh_strategy": "on_demand",
        "refresh_count": 0,
        "agent_id": "other",
        "extra": 1,
    }
    assert "agent_id" not in make_manager()._details()


async def test_failing_audit_callback_is_contained(make_manager, make_token, source, caplog):
    calls = []

    def callback(event):
        calls.append(event.event_type)
        raise RuntimeError("sink down")

    manager = make_manager(
        initial_token=make_token(), refresh_callback=source, audit_callback=callback
    )
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = await manager.force_refresh()
    assert result.value.access_token == "new-1"
    assert manager.refresh_count == 1
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "Audit callback raised while handling token_refreshed"
    assert record.exc_info is not None
    assert calls == ["token_refreshed"]


async def test_no_audit_callback_is_silent(make_manager, make_token, source, gateway, caplog):
    gateway.agent_provider.status = AgentStatus.SUSPENDED
    manager = make_manager(
        initial_token=make_token(), refresh_callback=source, agent_id=AGENT, audit_callback=None
    )
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = await manager.force_refresh()
    assert result.error.code is ErrorCode.AGENT_SUSPENDED
    assert caplog.records == []
