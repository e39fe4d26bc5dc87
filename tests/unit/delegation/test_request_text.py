"""Text of a delegation request that no token, answer or audit row can carry (a NUL, a lone
surrogate) is refused with a validation error naming the field, never quoting the text."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from korva.core._delegation_rules import unfit_delegation_text
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.result import ErrorCode

Request = dict[str, Any]


def request(**changes: Any) -> Request:
    fields: Request = {
        "agent_id": "agent:acme:worker",
        "task": TaskContext(id="task-1", purpose="summarise", data_sensitivity="high"),
        "scope": DelegationScope(scopes=["docs:read"], resource_constraints={"folder": "/a"}),
        "principal_scope": DelegationScope(scopes=["docs:*"], resource_constraints={"n": 1}),
    }
    fields.update(changes)
    return fields


def task(**changes: Any) -> TaskContext:
    return TaskContext(**{"id": "task-1", "purpose": "summarise", **changes})


def scope(*scopes: str, **constraints: Any) -> DelegationScope:
    return DelegationScope(scopes=list(scopes), resource_constraints=constraints)


CASES: list[tuple[str, Callable[[str], Request]]] = [
    ("agent_id", lambda bad: request(agent_id=f"agent:acme:{bad}")),
    ("task.id", lambda bad: request(task=task(id=f"task-{bad}"))),
    ("task.purpose", lambda bad: request(task=task(purpose=f"sum{bad}"))),
    ("task.data_sensitivity", lambda bad: request(task=task(data_sensitivity=bad))),
    ("scope.scopes", lambda bad: request(scope=scope("docs:read", f"docs:{bad}"))),
    ("scope.resource_constraints", lambda bad: request(scope=scope("a:b", folder=f"/{bad}"))),
    ("scope.resource_constraints", lambda bad: request(scope=scope("a:b", **{bad: "x"}))),
    (
        "scope.resource_constraints",
        lambda bad: request(scope=scope("a:b", tenants=["t1", {"name": bad}])),
    ),
    ("principal_scope.scopes", lambda bad: request(principal_scope=scope(f"{bad}:*"))),
    (
        "principal_scope.resource_constraints",
        lambda bad: request(principal_scope=scope("*", owner=bad)),
    ),
]


@pytest.mark.parametrize("bad", ["\x00", "\ud800", "\udfff"], ids=["nul", "high", "low"])
@pytest.mark.parametrize(("field", "build"), CASES)
def test_unfit_text_is_refused_naming_the_field(field, build, bad):
    refused = unfit_delegation_text(**build(bad))
    assert refused is not None
    assert refused.error.code == ErrorCode.VALIDATION_ERROR
    assert refused.error.message == f"{field} must not contain NUL or lone surrogate characters"
    assert refused.error.details == {"field": field}


def test_ordinary_text_passes():
    # Characters beyond the basic plane are whole characters, not lone surrogates.
    assert unfit_delegation_text(**request()) is None
    assert unfit_delegation_text(**request(task=task(purpose="résumé \U0001f600"))) is None
    assert unfit_delegation_text(**request(principal_scope=None)) is None
    # A constraint that holds itself is looked at once.
    looped: dict[str, Any] = {"folder": "/a"}
    looped["self"] = looped
    assert unfit_delegation_text(**request(scope=scope("a:b", nested=looped))) is None
