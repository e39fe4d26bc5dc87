"""A short tour of what korva's engine does on its own, printed in plain words.

Run it with `.venv/bin/python examples/engine_tour.py` after `scripts/setup`; the live
service walk-through is `scripts/demo`.
"""

from __future__ import annotations

import asyncio
from datetime import UTC, datetime, timedelta

import korva
from korva.client import DPoPClient
from korva.core.delegation_utils import (
    decode_delegation_jwt,
    encode_delegation_jwt,
    parse_chain_from_claims,
    validate_scope_attenuation,
)
from korva.core.types import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    DPoPConfig,
    PrincipalType,
)
from korva.providers.dpop import StandaloneDPoPProvider
from korva.providers.native.crypto import VersionedFernet
from korva.providers.native.utils import get_password_hash, validate_password, verify_password


def heading(text: str) -> None:
    print()
    print(text)
    print("-" * len(text))


async def dpop_walkthrough() -> None:
    heading("1. Sender-constrained requests with DPoP")
    client = DPoPClient()
    server = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    access_token = "session-token-issued-earlier"
    url = "https://api.example.test/v1/calendar/events"
    print(f"The client made an {client.algorithm} key pair; only its public JWK is shared.")

    proof = client.create_proof("GET", url + "?limit=10", access_token=access_token)
    result = await server.validate_dpop_proof(
        dpop_proof=proof, http_method="GET", http_uri=url, access_token=access_token
    )
    print(f"A proof for GET {url} is accepted: {result.is_ok}")
    print(f"  the key's RFC 7638 thumbprint is {result.value.jwk_thumbprint}")

    replay = await server.validate_dpop_proof(
        dpop_proof=proof, http_method="GET", http_uri=url, access_token=access_token
    )
    print(f"The same proof sent a second time is refused: {replay.error.message!r}")

    other = client.create_proof("POST", url, access_token=access_token)
    wrong = await server.validate_dpop_proof(
        dpop_proof=other, http_method="DELETE", http_uri=url, access_token=access_token
    )
    print(f"A proof made for POST but used for DELETE is refused: {wrong.error.message!r}")


def delegation_walkthrough() -> None:
    heading("2. Delegation: a user hands a task to an agent, which hands part of it on")
    secret = "demo-signing-secret-change-me-0123456789"
    now = datetime.now(UTC)
    user_scope = DelegationScope(scopes=["calendar:*", "email:read", "contacts:read"])
    agent_scope = DelegationScope(scopes=["calendar:*", "email:read"])
    sub_agent_scope = DelegationScope(scopes=["calendar:read"])

    print(f"alice (user) holds          {sorted(user_scope.scopes)}")
    check = validate_scope_attenuation(user_scope, agent_scope)
    print(f"agent:planner may receive   {sorted(agent_scope.scopes)}: {check.is_ok}")
    check = validate_scope_attenuation(agent_scope, sub_agent_scope)
    print(f"agent:reader may receive    {sorted(sub_agent_scope.scopes)}: {check.is_ok}")
    escalation = validate_scope_attenuation(agent_scope, DelegationScope(scopes=["email:send"]))
    print(f"agent:reader asking for ['email:send'] is refused: {escalation.error.code.value}")

    chain = DelegationChain(
        task_id="task-42",
        links=[
            DelegationLink(
                principal_id="user:alice",
                principal_type=PrincipalType.USER,
                delegated_at=now,
                scope=user_scope,
            ),
            DelegationLink(
                principal_id="agent:planner",
                principal_type=PrincipalType.AGENT,
                delegated_at=now,
                scope=agent_scope,
            ),
            DelegationLink(
                principal_id="agent:reader",
                principal_type=PrincipalType.AGENT,
                delegated_at=now,
                scope=sub_agent_scope,
            ),
        ],
    )
    token = encode_delegation_jwt(
        chain=chain,
        scope=sub_agent_scope,
        task_id="task-42",
        task_purpose="Summarise next week's meetings",
        data_sensitivity="standard",
        agent_id="agent:reader",
        secret_key=secret,
        expires_at=now + timedelta(minutes=15),
    )
    print(f"The delegation token for agent:reader is a signed JWT of {len(token)} characters.")
    decoded = decode_delegation_jwt(token, secret)
    read_back = parse_chain_from_claims(decoded.value)
    path = " -> ".join(link.principal_id for link in read_back.links)
    print(f"Read back, its chain is {path}")
    print(f"  effective scopes at the end of the chain: {sorted(read_back.effective_scopes())}")
    tampered = decode_delegation_jwt(token[:-4] + "AAAA", secret)
    print(f"A token with a changed signature is refused: {tampered.error.code.value}")


def encryption_walkthrough() -> None:
    heading("3. Secrets at rest, with key rotation")
    key_v1 = VersionedFernet.generate_key()
    key_v2 = VersionedFernet.generate_key()
    before = VersionedFernet({1: key_v1}, active_version=1)
    stored = before.encrypt("oauth-client-secret-for-the-crm")
    print(f"Encrypted under key version 1, the stored value begins {stored[:12]}...")

    after = VersionedFernet({1: key_v1, 2: key_v2}, active_version=2)
    print(f"After rotating to version 2 the old value still reads: {after.decrypt(stored)!r}")
    print(f"  and is flagged for re-encryption: {after.needs_reencryption(stored)}")
    rewritten = after.reencrypt(stored)
    print(f"  re-encrypted, it now begins {rewritten[:12]}...")


def password_walkthrough() -> None:
    heading("4. User passwords")
    for candidate in ("short", "Correct horse battery staple 7"):
        try:
            validate_password(candidate)
            print(f"{candidate!r} meets the password policy")
        except ValueError as exc:
            print(f"{candidate!r} is refused by the policy: {exc}")
    password = "Correct horse battery staple 7"
    hashed = get_password_hash(password)
    print(f"Stored as an Argon2id PHC string: {hashed[:30]}...")
    print(f"The right password verifies: {verify_password(password, hashed)}")
    print(f"A wrong one does not: {verify_password(password + '!', hashed)}")


def main() -> None:
    print(f"korva {korva.__version__}: a walk-through")
    asyncio.run(dpop_walkthrough())
    delegation_walkthrough()
    encryption_walkthrough()
    password_walkthrough()
    print()
    print("Done.")


if __name__ == "__main__":
    main()
