"""Resource constraint validators and their combinator."""

from __future__ import annotations

import math

import pytest

import korva.core.constraint_validators as cv
from korva.core.constraint_validators import (
    _strict_equal,
    composite_validator,
    identity_constraint_validator,
    numeric_lte_validator,
    set_subset_validator,
    string_equality_validator,
)
from korva.core.types.result import ErrorCode, Result

TYPED = [string_equality_validator, set_subset_validator, numeric_lte_validator]


def failure(result):
    assert result.is_err
    assert result.error.code is ErrorCode.RESOURCE_CONSTRAINT_VIOLATION
    return result.error.message, result.error.details


def test_exports():
    assert cv.__all__ == [
        "ResourceConstraintValidator",
        "composite_validator",
        "identity_constraint_validator",
        "numeric_lte_validator",
        "set_subset_validator",
        "string_equality_validator",
    ]


@pytest.mark.parametrize("validator", TYPED)
def test_empty_parent_passes_typed_validators(validator):
    assert validator({}, {"anything": [1], "x": "y"}).is_ok


@pytest.mark.parametrize(
    ("validator", "parent_value"),
    [(string_equality_validator, "a"), (set_subset_validator, ["a"]), (numeric_lte_validator, 5)],
)
def test_missing_key(validator, parent_value):
    message, details = failure(validator({"k": parent_value}, {}))
    assert message == "Child must include parent constraint key 'k'."
    assert details == {"key": "k", "parent_value": parent_value}


def test_typed_validators_ignore_other_kinds():
    parent = {"m": {"x": 1}, "n": None, "t": (1, 2)}
    combo = composite_validator(*TYPED)
    assert combo(parent, {}).is_ok
    assert combo(parent, {"m": "anything"}).is_ok


def test_string_equality():
    parent = {"region": "eu", "tier": 2}
    assert string_equality_validator(parent, {"region": "eu", "extra": "x"}).is_ok
    message, details = failure(string_equality_validator({"id": "42"}, {"id": 42}))
    assert message == "Constraint 'id' mismatch: parent='42', child='42'."
    assert details == {"key": "id", "parent_value": "42", "child_value": 42}
    message, _ = failure(string_equality_validator({"a": "x", "b": "y"}, {"a": "z", "b": "w"}))
    assert message.startswith("Constraint 'a'")  # the first failing entry ends the walk


def test_set_subset():
    parent = {"folders": ["a", "b", "c"]}
    assert set_subset_validator(parent, {"folders": ["a", "a", "c"]}).is_ok
    assert set_subset_validator(parent, {"folders": []}).is_ok
    message, details = failure(set_subset_validator(parent, {"folders": ("a",)}))
    assert message == "Constraint 'folders' must be a list in child, got tuple."
    assert details == {"key": "folders"}
    message, details = failure(set_subset_validator(parent, {"folders": ["z", "a", "d"]}))
    assert message == "Constraint 'folders' escalation: ['d', 'z'] not in parent ['a', 'b', 'c']."
    assert details == {"key": "folders", "escalated_values": ["d", "z"]}


@pytest.mark.parametrize(
    ("parent", "child"),
    [(5, 5), (5.0, 5), (5, 4.5), (True, 1), (1, True), (10**30, 10**29)],
)
def test_numeric_passes(parent, child):
    assert numeric_lte_validator({"n": parent}, {"n": child}).is_ok


def test_numeric_failures():
    message, details = failure(numeric_lte_validator({"n": 5}, {"n": "3"}))
    assert message == "Constraint 'n' must be numeric in child, got str."
    assert details == {"key": "n"}
    message, details = failure(numeric_lte_validator({"n": 5}, {"n": 6.5}))
    assert message == "Constraint 'n' escalation: child 6.5 > parent 5."
    assert details == {"key": "n", "parent_value": 5, "child_value": 6.5}


@pytest.mark.parametrize(
    ("parent", "child"),
    [
        (5, math.nan),
        (5, math.inf),
        (math.inf, 5),
        (math.nan, 5),
        (math.inf, math.inf),
        (5, -math.inf),
    ],
)
def test_numeric_non_finite_values_fail(parent, child):
    message, details = failure(numeric_lte_validator({"n": parent}, {"n": child}))
    assert message.startswith("Constraint 'n' must be a finite number")
    assert details["key"] == "n"


def test_identity_passes_only_exact_copies():
    assert identity_constraint_validator({}, {}).is_ok
    parent = {"a": {"b": [1, "x"]}, "c": 1.5}
    assert identity_constraint_validator(parent, {"a": {"b": [1, "x"]}, "c": 1.5}).is_ok
    message, details = failure(identity_constraint_validator({}, {"z": 1, "b": 2}))
    assert message == "Child has extra constraint key 'b' not in parent."
    assert details == {"missing_keys": [], "extra_keys": ["b", "z"], "changed_keys": []}


def test_identity_precedence_and_details():
    parent = {"gone": 1, "same": "s", "changed": True}
    child = {"same": "s", "changed": 1, "added": 0}
    message, details = failure(identity_constraint_validator(parent, child))
    assert message == "Child must include parent constraint key 'gone'."
    assert details == {
        "missing_keys": ["gone"],
        "extra_keys": ["added"],
        "changed_keys": ["changed"],
    }
    message, _ = failure(identity_constraint_validator({"x": 1, "y": 1}, {"x": 1.0, "y": 1}))
    assert message == "Constraint 'x' mismatch."
    _, details = failure(identity_constraint_validator({"m": {"deep": [1]}}, {"m": {"deep": [2]}}))
    assert details["changed_keys"] == ["m"]


def test_string_validator_accepts_what_identity_refuses():
    parent, child = {"region": "eu"}, {"region": "eu", "b": "x", "a": "y"}
    assert string_equality_validator(parent, child).is_ok
    message, _ = failure(identity_constraint_validator(parent, child))
    assert message == "Child has extra constraint key 'a' not in parent."


@pytest.mark.parametrize(
    ("a", "b", "equal"),
    [
        (True, 1, False),
        (1, 1.0, False),
        ([1], (1,), False),
        ({"a": [1, {"b": 2}]}, {"a": [1, {"b": 2}]}, True),
        ({"a": 1}, {"b": 1}, False),
        ([1, 2], [1], False),
        ((1, True), (1, 1), True),  # tuples compare with ordinary equality inside
        (math.nan, math.nan, False),
    ],
)
def test_strict_equal(a, b, equal):
    assert _strict_equal(a, b) is equal


def test_composite():
    calls = []

    def recorder(name, result):
        def validate(parent, child):
            calls.append(name)
            return result

        return validate

    first_fail = Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, "first")
    second_fail = Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, "second")
    combo = composite_validator(
        recorder("ok", Result.ok(None)), recorder("a", first_fail), recorder("b", second_fail)
    )
    assert combo({}, {}) is first_fail
    assert calls == ["ok", "a"]
    assert combo.__name__ == "_validate" and combo.__doc__ is None
    empty = composite_validator()
    assert empty({"x": 1}, {}).is_ok


def test_validators_do_not_modify_arguments():
    parent = {"s": "a", "l": ["a", "b"], "n": 3}
    child = {"s": "a", "l": ["b"], "n": 2, "extra": {"x": 1}}
    snapshot = (repr(parent), repr(child))
    for validator in [*TYPED, identity_constraint_validator]:
        validator(parent, child)
    assert (repr(parent), repr(child)) == snapshot
