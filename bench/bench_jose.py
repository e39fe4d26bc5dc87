"""JOSE: HS256 tokens through korva's engine against PyJWT, and the delegation token decode
(verify, claim checks, chain and scope parsing) against the same steps done with PyJWT."""

from __future__ import annotations

import time
import warnings
from datetime import UTC, datetime, timedelta
from typing import Any

import jwt
from korva._engine import jwt_decode, jwt_encode

from korva.core.delegation_utils import (
    decode_delegation_jwt,
    encode_delegation_jwt,
    parse_chain_from_claims,
    parse_scope_from_claims,
)
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    PrincipalType,
)

SECRET = "bench-secret-" + "k" * 51  # 64 bytes: no short-key warnings from PyJWT


def _session_claims() -> dict[str, Any]:
    now = int(time.time())
    return {
        "sub": "7c0b9c4e-2f7d-4f55-9a59-8f3d6f1f2a10",
        "org": "org-1",
        "typ": "access",
        "iat": now,
        "exp": now + 3600,
        "cnf": {"jkt": "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"},
    }


def _three_link_token() -> str:
    at = datetime.now(UTC)
    links = [
        DelegationLink(
            principal_id="user:alice",
            principal_type=PrincipalType.USER,
            delegated_at=at,
            scope=DelegationScope(scopes=["*"]),
            profile={"email": "alice@example.com", "name": "Alice"},
        ),
        DelegationLink(
            principal_id="agent:orchestrator",
            principal_type=PrincipalType.AGENT,
            delegated_at=at,
            scope=DelegationScope(scopes=["docs:*", "email:send"]),
        ),
        DelegationLink(
            principal_id="agent:worker",
            principal_type=PrincipalType.AGENT,
            delegated_at=at,
            scope=DelegationScope(scopes=["docs:read"]),
        ),
    ]
    return encode_delegation_jwt(
        DelegationChain(links=links, task_id="task-42"),
        DelegationScope(
            scopes=["docs:read"], resource_constraints={"folder": "/q3"}, max_actions=50
        ),
        "task-42",
        "summarise the quarterly reports",
        "standard",
        "agent:worker",
        SECRET,
        at + timedelta(hours=1),
    )


def rows() -> list[dict[str, Any]]:
    warnings.simplefilter("ignore", jwt.warnings.InsecureKeyLengthWarning)
    claims = _session_claims()
    token = jwt.encode(claims, SECRET, algorithm="HS256")
    assert jwt_decode(token, SECRET, ["HS256"]) == claims

    delegation = _three_link_token()

    def korva_delegation() -> None:
        payload = decode_delegation_jwt(delegation, SECRET).value
        parse_chain_from_claims(payload)
        parse_scope_from_claims(payload)

    def pyjwt_delegation() -> None:
        payload = jwt.decode(
            delegation,
            SECRET,
            algorithms=["HS256"],
            audience="korva",
            options={"require": ["exp", "delegation_chain"]},
        )
        parse_chain_from_claims(payload)
        parse_scope_from_claims(payload)

    def korva_delegation_verify() -> None:
        decode_delegation_jwt(delegation, SECRET)

    def pyjwt_delegation_verify() -> None:
        jwt.decode(
            delegation,
            SECRET,
            algorithms=["HS256"],
            audience="korva",
            options={"require": ["exp", "delegation_chain"]},
        )

    return [
        {
            "name": "jose HS256 verify + claim checks",
            "korva": lambda: jwt_decode(token, SECRET, ["HS256"]),
            "reference": lambda: jwt.decode(token, SECRET, algorithms=["HS256"]),
            "reference_name": "PyJWT decode",
            "goal": ">= 10x faster",
        },
        {
            "name": "jose HS256 mint",
            "korva": lambda: jwt_encode(claims, SECRET, "HS256"),
            "reference": lambda: jwt.encode(claims, SECRET, algorithm="HS256"),
            "reference_name": "PyJWT encode",
            "goal": None,
        },
        {
            "name": "delegation token verify (3-link chain)",
            "korva": korva_delegation_verify,
            "reference": pyjwt_delegation_verify,
            "reference_name": "PyJWT decode",
            "goal": None,
        },
        {
            "name": "delegation token decode + parse (3-link chain)",
            "korva": korva_delegation,
            "reference": pyjwt_delegation,
            "reference_name": "PyJWT decode + same parsing",
            "goal": None,
        },
    ]
