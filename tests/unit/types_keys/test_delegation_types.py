import itertools
import typing
from datetime import UTC, datetime

import pydantic
import pytest

from korva.core.scope_utils import is_permitted
from korva.core.types import delegation as delegation_module
from korva.core.types.delegation import (
    ConstraintValue,
    DelegationChain,
    DelegationChainLinkDict,
    DelegationJWTPayload,
    DelegationLink,
    DelegationScope,
    DelegationToken,
    PrincipalType,
    TaskContext,
)

T0 = datetime(2030, 1, 1, tzinfo=UTC)


def link(scopes, principal_id="p", principal_type="agent"):
    return DelegationLink(
        principal_id=principal_id,
        principal_type=principal_type,
        delegated_at=T0,
        scope=DelegationScope(scopes=scopes),
    )


def chain(*scope_lists):
    return DelegationChain(links=[link(s) for s in scope_lists], task_id="t")


def test_surface():
    assert delegation_module.__all__ == [
        "PrincipalType",
        "DelegationScope",
        "DelegationLink",
        "DelegationChain",
        "TaskContext",
        "DelegationToken",
        "DelegationChainLinkDict",
        "DelegationJWTPayload",
        "ConstraintValue",
    ]
    assert list(PrincipalType) == ["user", "api_key", "agent"]
    assert typing.get_args(ConstraintValue) == (str, int, bool)
    assert DelegationChainLinkDict.__total__ is True
    assert list(DelegationChainLinkDict.__annotations__) == [
        "principal_id",
        "principal_type",
        "delegated_at",
        "scopes",
    ]
    assert DelegationJWTPayload.__total__ is False
    assert len(DelegationJWTPayload.__annotations__) == 13


@pytest.mark.parametrize(
    ("links", "expected"),
    [
        ([], set()),
        ([["*"]], {"*"}),
        ([["*"], ["*"], ["*"]], {"*"}),
        ([["*"], ["docs:read", "keys:create"], ["docs:read"]], {"docs:read"}),
        ([["calendar:read"], ["calendar:*"]], {"calendar:read"}),
        ([["docs:read"], [], ["*"]], set()),
        ([[]], set()),
        ([["*"], []], set()),
        ([["*", "docs:read"]], {"*", "docs:read"}),
        ([["*", "docs:read"], ["docs:read"]], {"docs:read"}),
        ([["docs:read", "docs:read"]], {"docs:read"}),
        ([["*", "*"], ["docs:read"]], {"docs:read"}),
        # Narrowing a wildcard keeps the narrower scope.
        ([["calendar:*"], ["calendar:read"]], {"calendar:read"}),
        ([["*"], ["calendar:*"], ["calendar:read", "docs:read"]], {"calendar:read"}),
        (
            [["calendar:*", "docs:read"], ["calendar:read", "calendar:write", "docs:*"]],
            {"calendar:read", "calendar:write", "docs:read"},
        ),
        ([["*:read"], ["docs:read", "api:write"]], {"docs:read"}),
        ([["calendar:*"], ["calendar:*"]], {"calendar:*"}),
        # "*:*" covers no concrete scope: it cannot pass on "calendar:*".
        ([["*:*"], ["calendar:*"]], set()),
        ([["calendar:*"], ["*:*"]], set()),
        ([["*", "docs:read"], ["*", "api:write"]], {"*", "docs:read", "api:write"}),
    ],
)
def test_effective_scopes(links, expected):
    c = chain(*links)
    result = c.effective_scopes()
    assert result == expected
    result.add("mutated")
    assert c.effective_scopes() == expected


VOCAB = ["*", "*:*", "calendar:*", "calendar:read", "*:read", "docs:read", "docs:*"]
PROBES = VOCAB + ["calendar:write", "docs:write", "api:read", "plain"]
SUBSETS = [list(c) for n in range(3) for c in itertools.combinations(VOCAB, n)]


def test_chain_never_grants_more_than_any_link():
    # Whatever the effective scopes permit, every link of the chain permits as well.
    for first, second in itertools.product(SUBSETS, repeat=2):
        effective = chain(first, second).effective_scopes()
        for probe in PROBES:
            if is_permitted(effective, probe):
                assert is_permitted(first, probe), (first, second, probe)
                assert is_permitted(second, probe), (first, second, probe)


def test_chain_properties():
    empty = DelegationChain(links=[], task_id="t")
    assert empty.depth == 0 and empty.max_depth == 5
    for prop in ("root_principal", "leaf_principal"):
        with pytest.raises(IndexError, match="list index out of range"):
            getattr(empty, prop)
    assert empty.model_dump() == {"links": [], "task_id": "t", "max_depth": 5, "depth": 0}

    one = DelegationChain(links=[link(["a:b"], "u1", "user")], task_id="t")
    assert one.root_principal is one.leaf_principal is one.links[0]

    long = DelegationChain(links=[link(["*"], f"p{i}") for i in range(6)], task_id="t")
    assert long.depth == 6 and long.max_depth == 5
    assert (long.root_principal.principal_id, long.leaf_principal.principal_id) == ("p0", "p5")


def test_record_defaults_and_coercion():
    scope = DelegationScope(scopes=["docs:read"])
    assert scope.resource_constraints == {} and scope.max_actions is None
    assert scope.expires_in_seconds == 3600
    task = TaskContext(id="t", purpose="p")
    assert task.data_sensitivity == "standard" and task.metadata == {}
    built = DelegationLink.model_validate(
        {
            "principal_id": "k",
            "principal_type": "api_key",
            "delegated_at": "2030-01-01T00:00:00",
            "scope": {"scopes": ["a:b"]},
        }
    )
    assert built.principal_type is PrincipalType.API_KEY and built.profile is None
    assert built.scope == DelegationScope(scopes=["a:b"])
    with pytest.raises(pydantic.ValidationError):
        link(["a:b"], principal_type="service")
    with pytest.raises(pydantic.ValidationError):
        DelegationChain(links=["not a link"], task_id="t")


TOKEN_FIELDS = {
    "token": "header.payload.signature",
    "chain": {"links": [], "task_id": "t"},
    "scope": {"scopes": ["a:b"]},
    "task": {"id": "t", "purpose": "p"},
    "issued_at": T0,
    "expires_at": T0,
    "agent_id": "agent:x",
}


@pytest.mark.parametrize("missing", list(TOKEN_FIELDS))
def test_token_requires_every_field(missing):
    data = {k: v for k, v in TOKEN_FIELDS.items() if k != missing}
    with pytest.raises(pydantic.ValidationError):
        DelegationToken(**data)


def test_token_text_stays_out_of_repr():
    token = DelegationToken(**TOKEN_FIELDS)
    assert token.token == "header.payload.signature"
    assert "header.payload.signature" not in repr(token)
    assert "header.payload.signature" not in str(token)
