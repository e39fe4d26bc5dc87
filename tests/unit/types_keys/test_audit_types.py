from datetime import UTC, datetime, timedelta, timezone

import pydantic
import pytest

from korva.core.types import audit
from korva.core.types.audit import AuditEvent, AuditEventType, AuditSeverity

GROUP_SIZES = [4, 4, 5, 7, 6, 6, 6, 5, 3, 4, 3, 4, 7, 6]


def test_event_type_vocabulary():
    assert len(AuditEventType) == 70 == sum(GROUP_SIZES)
    assert all(m.value == m.name.lower() for m in AuditEventType)
    names = [m.name for m in AuditEventType]
    assert names[:4] == ["LOGIN_SUCCESS", "LOGIN_ERROR", "LOGIN_ERROR_LIMIT_EXCEED", "LOGOUT"]
    assert names[-1] == "PARTNER_SIGNATURE_VALIDATION_FAILED"
    assert AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED == (
        "delegation_resource_constraint_denied"
    )
    assert list(AuditSeverity) == ["debug", "info", "warning", "error", "critical"]
    assert AuditSeverity("warning") is AuditSeverity.WARNING


def test_event_defaults():
    before = datetime.now(UTC)
    event = AuditEvent(event_type=AuditEventType.LOGIN_SUCCESS, unknown="dropped")
    after = datetime.now(UTC)
    assert event.event_type == "login_success" and type(event.event_type) is str
    # The default severity is stored as its value, like an assigned one.
    assert event.severity == "info" and type(event.severity) is str
    assert before <= event.timestamp <= after
    assert event.timestamp.utcoffset() == timedelta(0)
    assert event.details == {}
    others = [
        f
        for f in AuditEvent.model_fields
        if f not in {"event_type", "severity", "timestamp", "details"}
    ]
    assert len(others) == 11 and all(getattr(event, f) is None for f in others)
    assert not hasattr(event, "unknown")


def test_enum_fields_store_values():
    for given in ("login_success", AuditEventType.LOGIN_SUCCESS):
        event = AuditEvent(event_type=given, severity=AuditSeverity.WARNING)
        assert event.event_type == "login_success" and type(event.event_type) is str
        assert event.severity == "warning" and type(event.severity) is str


@pytest.mark.parametrize(
    "fields",
    [
        {},
        {"event_type": "no_such_event"},
        {"event_type": "logout", "severity": "WARNING"},
        {"event_type": "logout", "user_id": 5},
        {"event_type": "logout", "details": {1: "x"}},
        {"event_type": "logout", "details": ["x"]},
        {"event_type": "logout", "timestamp": "yesterday"},
    ],
)
def test_event_rejects_bad_input(fields):
    with pytest.raises(pydantic.ValidationError):
        AuditEvent(**fields)


def test_event_is_mutable_and_keeps_callers_zone():
    a, b = AuditEvent(event_type="logout"), AuditEvent(event_type="logout")
    a.details["k"] = 1
    assert b.details == {}
    a.trace_id = "abc"
    assert a.trace_id == "abc"
    zone = timezone(timedelta(hours=-3))
    stamp = datetime(2030, 1, 1, 9, 0, tzinfo=zone)
    assert AuditEvent(event_type="logout", timestamp=stamp).timestamp.tzinfo == zone


FACTORY_CASES = [
    (
        audit.create_login_success_event,
        ("u1", "postgresql", "pg", "1.2.3.4", "ua"),
        {"z": 1, "a": 2},
        {
            "event_type": "login_success",
            "severity": "info",
            "user_id": "u1",
            "provider_type": "postgresql",
            "provider_id": "pg",
            "ip_address": "1.2.3.4",
            "user_agent": "ua",
            "error_code": None,
            "organization_id": None,
            "resource_id": None,
            "message": "User u1 logged in successfully via postgresql",
        },
        [("z", 1), ("a", 2)],
    ),
    (
        audit.create_login_error_event,
        ("invalid_credentials", "keycloak"),
        {"x": 1, "username_hash": "h"},
        {
            "event_type": "login_error",
            "severity": "warning",
            "user_id": None,
            "provider_type": "keycloak",
            "error_code": "invalid_credentials",
            "message": "Login failed: invalid_credentials",
        },
        [("x", 1), ("username_hash", "h")],
    ),
    (
        audit.create_login_error_event,
        ("e", "p"),
        {"username_hash": ""},
        {"error_code": "e"},
        [],
    ),
    (
        audit.create_account_locked_event,
        ("postgresql",),
        {"x": 1, "username_hash": "h", "wait_seconds": 30},
        {
            "event_type": "login_error_limit_exceed",
            "severity": "warning",
            "user_id": None,
            "error_code": "account_temporarily_locked",
            "message": "Account temporarily locked due to too many failed attempts",
        },
        [("x", 1), ("username_hash", "h"), ("wait_seconds", 30)],
    ),
    (
        audit.create_account_locked_event,
        ("postgresql",),
        {"wait_seconds": 0},
        {"error_code": "account_temporarily_locked"},
        [],
    ),
    (
        audit.create_permission_denied_event,
        ("u1", "users:delete", "r1"),
        {"x": 1},
        {
            "event_type": "permission_denied",
            "severity": "warning",
            "user_id": "u1",
            "resource_id": "r1",
            "error_code": "permission_denied",
            "message": "Permission denied: users:delete",
        },
        [("permission", "users:delete"), ("x", 1)],
    ),
    (
        audit.create_agent_registered_event,
        ("agent:o:bot", "Bot", "u1", "o1"),
        {"x": 1},
        {
            "event_type": "agent_registered",
            "severity": "info",
            "user_id": "u1",
            "organization_id": "o1",
            "resource_id": "agent:o:bot",
            "error_code": None,
            "message": "Agent 'Bot' (agent:o:bot) registered by user u1",
        },
        [("agent_name", "Bot"), ("owner_user_id", "u1"), ("x", 1)],
    ),
    (
        audit.create_delegation_created_event,
        ("u1", "agent:x", "task-1", ["docs:read"], "o1"),
        {"x": 1},
        {
            "event_type": "delegation_created",
            "severity": "info",
            "user_id": "u1",
            "organization_id": "o1",
            "resource_id": "agent:x",
            "message": "Delegation created: u1 -> agent:x for task task-1",
        },
        [("agent_id", "agent:x"), ("task_id", "task-1"), ("x", 1), ("scopes", ["docs:read"])],
    ),
    (
        audit.create_delegation_created_event,
        ("u1", "agent:x", "task-1", []),
        {},
        {"organization_id": None},
        [("agent_id", "agent:x"), ("task_id", "task-1")],
    ),
    (
        audit.create_delegation_denied_event,
        ("too broad",),
        {},
        {
            "event_type": "delegation_scope_escalation_denied",
            "severity": "warning",
            "user_id": None,
            "resource_id": None,
            "error_code": None,
            "message": "Delegation denied: too broad",
        },
        [("reason", "too broad")],
    ),
    (
        audit.create_delegation_denied_event,
        ("too broad", "u1", "agent:x", "scope_escalation_denied"),
        {"x": 1},
        {"user_id": "u1", "resource_id": "agent:x", "error_code": "scope_escalation_denied"},
        [("reason", "too broad"), ("x", 1), ("agent_id", "agent:x")],
    ),
    (
        audit.create_resource_constraint_denied_event,
        ("outside folder", "u1", "agent:x", "folder"),
        {"x": 1},
        {
            "event_type": "delegation_resource_constraint_denied",
            "severity": "warning",
            "user_id": "u1",
            "resource_id": "agent:x",
            "error_code": "resource_constraint_violation",
            "message": "Resource constraint denied: outside folder",
            "organization_id": None,
            "provider_type": None,
            "trace_id": None,
            "span_id": None,
        },
        [
            ("reason", "outside folder"),
            ("x", 1),
            ("agent_id", "agent:x"),
            ("constraint_key", "folder"),
        ],
    ),
    (
        audit.create_resource_constraint_denied_event,
        ("r",),
        {"agent_id": ""},
        {"resource_id": ""},
        [("reason", "r")],
    ),
]


@pytest.mark.parametrize(("factory", "args", "kwargs", "fields", "details"), FACTORY_CASES)
def test_factories(factory, args, kwargs, fields, details):
    before = datetime.now(UTC)
    event = factory(*args, **kwargs)
    assert isinstance(event, AuditEvent)
    for name, value in fields.items():
        assert getattr(event, name) == value, name
    assert list(event.details.items()) == details
    assert before <= event.timestamp <= datetime.now(UTC)


def test_factories_take_named_arguments_and_build_fresh_events():
    a = audit.create_permission_denied_event(user_id="u", permission="p", resource_id=None)
    b = audit.create_permission_denied_event("u", "p")
    assert a is not b and a.details is not b.details
    a.details["k"] = 1
    assert b.details == {"permission": "p"}


def test_factory_passes_on_record_validation_errors():
    with pytest.raises(pydantic.ValidationError):
        audit.create_login_success_event(user_id=42, provider_type="p")
