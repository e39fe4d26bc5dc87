"""Scope attenuation: scopes, action budgets and resource constraints, in that order."""

from __future__ import annotations

import pytest

from korva.core.constraint_validators import identity_constraint_validator
from korva.core.delegation_utils import validate_scope_attenuation
from korva.core.types.delegation import DelegationScope
from korva.core.types.result import ErrorCode, Result

NO_VALIDATOR = (
    "Parent has resource_constraints but no validator registered on IAMGateway. Register a "
    "resource_constraint_validator (e.g., identity_constraint_validator for strict "
    "pass-through) to enforce constraint attenuation."
)


def scope(scopes, max_actions=None, **constraints) -> DelegationScope:
    return DelegationScope(scopes=scopes, max_actions=max_actions, resource_constraints=constraints)


@pytest.mark.parametrize(
    ("parent", "child"),
    [
        (["*"], ["docs:read", "email:send"]),
        (["docs:*"], ["docs:read"]),
        (["*:read"], ["calendar:read"]),
        (["docs:*"], ["docs:*"]),
        (["admin"], ["admin"]),
        (["*"], ["admin", "*"]),
        (["docs:read"], []),
        (["docs:*"], ["docs:read", "docs:read"]),
    ],
)
def test_permitted(parent, child):
    assert validate_scope_attenuation(scope(parent), scope(child)).is_ok


@pytest.mark.parametrize(
    ("parent", "child", "denied"),
    [
        (["docs:read"], ["docs:*"], ["docs:*"]),
        (["*:read"], ["calendar:write"], ["calendar:write"]),
        (["docs:*", "email:send"], ["*"], ["*"]),
        (["admin:*"], ["admin"], ["admin"]),
        # "*:*" is covered by the matcher's wildcard rules but does not itself cover concrete
        # scopes, so handing down a narrower wildcard would widen authority.
        (["*:*"], ["calendar:*", "*:read"], ["calendar:*", "*:read"]),
        (["x:*"], ["y:b", "x:a", "a:z"], ["y:b", "a:z"]),
    ],
)
def test_escalation(parent, child, denied):
    result = validate_scope_attenuation(scope(parent), scope(child))
    assert result.error.code is ErrorCode.SCOPE_ESCALATION_DENIED
    assert result.error.message == (
        f"Scope escalation denied: {denied} not in parent scopes {parent}."
    )
    assert result.error.details == {
        "denied_scopes": sorted(denied),
        "parent_scopes": sorted(parent),
    }


def test_message_lists_use_python_list_notation():
    result = validate_scope_attenuation(scope(["b:x", "a:x"]), scope(["z:y", "c:y"]))
    assert result.error.message == (
        "Scope escalation denied: ['z:y', 'c:y'] not in parent scopes ['b:x', 'a:x']."
    )
    assert result.error.details["denied_scopes"] == ["c:y", "z:y"]


@pytest.mark.parametrize(
    ("parent_budget", "child_budget", "message"),
    [
        (500, 500, None),
        (500, 10, None),
        (None, 10, None),
        (None, None, None),
        (500, 501, "Action budget escalation: child 501 > parent 500."),
        (500, None, "Action budget required: parent has budget of 500 but child has no limit."),
    ],
)
def test_budget(parent_budget, child_budget, message):
    result = validate_scope_attenuation(
        scope(["*"], parent_budget), scope(["docs:read"], child_budget)
    )
    if message is None:
        assert result.is_ok
    else:
        assert result.error.code is ErrorCode.SCOPE_ESCALATION_DENIED
        assert result.error.message == message
        assert result.error.details == {}


def test_scope_check_runs_first():
    result = validate_scope_attenuation(scope(["docs:read"], 5), scope(["docs:write"]))
    assert result.error.message.startswith("Scope escalation denied")


def test_constraints_without_validator_fail_closed():
    parent = scope(["*"], folder="/a")
    result = validate_scope_attenuation(parent, scope(["docs:read"], folder="/a"))
    assert result.error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    assert result.error.message == NO_VALIDATOR
    assert result.error.details == {}


def test_empty_parent_constraints_skip_the_validator():
    def explode(parent, child):
        raise AssertionError("must not be called")

    assert validate_scope_attenuation(scope(["*"]), scope(["a:b"], x=1), explode).is_ok


def test_validator_result_is_passed_through():
    calls = []
    failure = Result.err_from_code(ErrorCode.VALIDATION_ERROR, "nope", details={"k": 1})

    def reject(parent, child):
        calls.append((parent, child))
        return failure

    parent, child = scope(["*"], a=1), scope(["x:y"], a=2)
    assert validate_scope_attenuation(parent, child, reject) is failure
    assert calls == [({"a": 1}, {"a": 2})]

    ok = Result.ok("value")
    result = validate_scope_attenuation(parent, child, lambda p, c: ok)
    assert result.is_ok and result is not ok and result.value is None


def test_identity_validator_through_attenuation():
    parent = scope(["*"], folder="/a")
    assert validate_scope_attenuation(
        parent, scope(["a:b"], folder="/a"), identity_constraint_validator
    ).is_ok
    result = validate_scope_attenuation(
        parent, scope(["a:b"], folder="/b"), identity_constraint_validator
    )
    assert result.error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION


def test_validator_exceptions_propagate():
    def boom(parent, child):
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        validate_scope_attenuation(scope(["*"], a=1), scope(["x:y"]), boom)
