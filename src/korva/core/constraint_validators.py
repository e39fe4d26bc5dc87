"""Resource constraint validators: judge a child delegation's constraints against its parent's.

A validator takes the parent's and the child's `resource_constraints` mappings and returns
`Result.ok(None)` when the child is an attenuation of the parent, or a failure with
`ErrorCode.RESOURCE_CONSTRAINT_VIOLATION`. Validators never raise for a violation and never
modify their arguments. The library picks none by itself: an application registers one on the
gateway, and scope attenuation calls it whenever the parent has constraints.
"""

import math
from collections.abc import Callable
from typing import Any

from korva.core.types.result import ErrorCode, Result

__all__ = [
    "ResourceConstraintValidator",
    "composite_validator",
    "identity_constraint_validator",
    "numeric_lte_validator",
    "set_subset_validator",
    "string_equality_validator",
]

ResourceConstraintValidator = Callable[[dict[str, Any], dict[str, Any]], Result[None]]


def _violation(message: str, details: dict[str, Any]) -> Result[None]:
    return Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, message, details=details)


def _missing_key(key: str, parent_value: Any) -> Result[None]:
    return _violation(
        f"Child must include parent constraint key '{key}'.",
        {"key": key, "parent_value": parent_value},
    )


def string_equality_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """Every string constraint of the parent must appear unchanged in the child."""
    for key, parent_value in parent_constraints.items():
        if not isinstance(parent_value, str):
            continue
        if key not in child_constraints:
            return _missing_key(key, parent_value)
        child_value = child_constraints[key]
        if child_value != parent_value:
            return _violation(
                f"Constraint '{key}' mismatch: parent='{parent_value}', child='{child_value}'.",
                {"key": key, "parent_value": parent_value, "child_value": child_value},
            )
    return Result.ok(None)


def set_subset_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """Every list constraint of the child must hold only values that the parent's list holds."""
    for key, parent_value in parent_constraints.items():
        if not isinstance(parent_value, list):
            continue
        if key not in child_constraints:
            return _missing_key(key, parent_value)
        child_value = child_constraints[key]
        if not isinstance(child_value, list):
            return _violation(
                f"Constraint '{key}' must be a list in child, got {type(child_value).__name__}.",
                {"key": key},
            )
        parent_set = set(parent_value)
        escalated = set(child_value) - parent_set
        if escalated:
            escalated_sorted = sorted(escalated)
            return _violation(
                f"Constraint '{key}' escalation: {escalated_sorted} not in parent "
                f"{sorted(parent_set)}.",
                {"key": key, "escalated_values": escalated_sorted},
            )
    return Result.ok(None)


def _not_finite(value: Any) -> bool:
    # Integers (booleans included) are always finite; only floats can be NaN or infinite.
    return isinstance(value, float) and not math.isfinite(value)


def numeric_lte_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """Every numeric constraint of the child must be at most the parent's value."""
    for key, parent_value in parent_constraints.items():
        if not isinstance(parent_value, (int, float)):
            continue
        if key not in child_constraints:
            return _missing_key(key, parent_value)
        child_value = child_constraints[key]
        if not isinstance(child_value, (int, float)):
            return _violation(
                f"Constraint '{key}' must be numeric in child, got {type(child_value).__name__}.",
                {"key": key},
            )
        # NaN compares false with everything and infinity bounds nothing: neither can be
        # shown to be within the parent's limit, so both are refused.
        if _not_finite(child_value) or _not_finite(parent_value):
            return _violation(
                f"Constraint '{key}' must be a finite number: child {child_value}, "
                f"parent {parent_value}.",
                {"key": key, "parent_value": parent_value, "child_value": child_value},
            )
        if child_value > parent_value:
            return _violation(
                f"Constraint '{key}' escalation: child {child_value} > parent {parent_value}.",
                {"key": key, "parent_value": parent_value, "child_value": child_value},
            )
    return Result.ok(None)


def _strict_equal(a: Any, b: Any) -> bool:
    """Structural equality that also requires the exact same types (True != 1, 1 != 1.0)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return False
        return all(_strict_equal(a[k], b[k]) for k in a)
    if isinstance(a, list):
        if len(a) != len(b):
            return False
        return all(_strict_equal(x, y) for x, y in zip(a, b, strict=True))
    return a == b


def identity_constraint_validator(
    parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
) -> Result[None]:
    """The child's constraints must equal the parent's exactly (strict pass-through)."""
    if _strict_equal(parent_constraints, child_constraints):
        return Result.ok(None)
    parent_keys = set(parent_constraints)
    child_keys = set(child_constraints)
    missing = sorted(parent_keys - child_keys)
    extra = sorted(child_keys - parent_keys)
    changed = sorted(
        k
        for k in parent_keys & child_keys
        if not _strict_equal(parent_constraints[k], child_constraints[k])
    )
    if missing:
        message = f"Child must include parent constraint key '{missing[0]}'."
    elif changed:
        message = f"Constraint '{changed[0]}' mismatch."
    elif extra:
        message = f"Child has extra constraint key '{extra[0]}' not in parent."
    else:
        # Same keys and values inside different kinds of mapping: no key to name.
        message = "Child constraints differ from the parent's."
    return _violation(
        message, {"missing_keys": missing, "extra_keys": extra, "changed_keys": changed}
    )


def composite_validator(*validators: ResourceConstraintValidator) -> ResourceConstraintValidator:
    """Chain validators: the first failure wins; success when every one passes."""

    def _validate(
        parent_constraints: dict[str, Any], child_constraints: dict[str, Any]
    ) -> Result[None]:
        for validator in validators:
            result = validator(parent_constraints, child_constraints)
            if result.is_err:
                return result
        return Result.ok(None)

    return _validate
