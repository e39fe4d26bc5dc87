"""API key, DPoP-bound key and agent delegation routes against the full native provider."""

import uuid
from datetime import UTC, datetime, timedelta

import pytest
from support.fastapi_support import add_route
from support.native_keys import CountingHasher, set_store_clock

from korva.client.dpop import DPoPClient
from korva.core.exceptions import ValidationError
from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.dpop import DPoPConfig
from korva.fastapi import (
    get_api_key_identity,
    get_api_key_identity_optional,
    get_api_key_identity_with_dpop,
    get_current_agent,
    get_delegation_chain,
    require_agent_scope,
    require_api_key_scope,
    require_organization_key,
    require_platform_key,
    require_resource_constraint,
    set_iam_gateway,
)
from korva.providers.dpop.standalone import StandaloneDPoPProvider
from korva.providers.native.mixins.api_key import NativeApiKeyMixin

from .conftest import ORG


@pytest.fixture
def full(native):
    return native


@pytest.fixture
def dpop():
    return StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))


@pytest.fixture
def gateway(full, dpop, audit, app):
    gateway = IAMGateway(
        auth_provider=full,
        user_store=full,
        session_provider=full,
        api_key_provider=full,
        agent_provider=full,
        dpop_provider=dpop,
        audit_config=AuditConfig(handlers=[audit]),
    )
    set_iam_gateway(gateway, default_organization_id=ORG)
    app.state.iam_gateway = gateway
    app.state.default_organization_id = ORG
    return gateway


async def _key(full, tier=ApiKeyTier.ORGANIZATION, scopes=(), **kwargs):
    if tier != ApiKeyTier.PLATFORM:
        kwargs.setdefault("organization_id", ORG)
    return await full.create_api_key(
        f"key-{uuid.uuid4().hex[:8]}", tier=tier, scopes=list(scopes), **kwargs
    )


async def test_a_wrong_key_with_a_real_preview_costs_no_slow_hash(app, client, full, gateway):
    full._hasher = CountingHasher()
    add_route(app, "/key", get_api_key_identity)
    record, plain = await _key(full)
    full._hasher.reset()
    refused = await client.get("/key", headers={"X-API-Key": plain[:8] + "x" * (len(plain) - 8)})
    assert refused.status_code == 401
    assert full._hasher.verify_calls == []
    # The real key still answers, its one row verified as before.
    assert (await client.get("/key", headers={"X-API-Key": plain})).json() == {"value": record.id}
    assert full._hasher.verify_calls


async def test_api_key_gates(app, client, full, gateway, audit):
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/read", require_api_key_scope("docs:read"))
    add_route(app, "/platform", require_platform_key())
    add_route(app, "/org-write", require_organization_key(["docs:write"]))
    record, plain = await _key(full, scopes=["docs:read"])
    _, platform = await _key(full, tier=ApiKeyTier.PLATFORM, scopes=["*"])
    headers = {"X-API-Key": plain}

    assert (await client.get("/key", headers=headers)).json() == {"value": record.id}
    assert (await client.get("/read", headers=headers)).status_code == 200
    assert (await client.get("/platform", headers={"X-API-Key": platform})).status_code == 200
    tier = await client.get("/platform", headers=headers)
    assert tier.json() == {"detail": "API key tier 'platform' required, got 'organization'"}
    scope = await client.get("/org-write", headers=headers)
    assert scope.json() == {"detail": "API key scope 'docs:write' required"}
    denied = [e for e in audit.events if e.event_type == "permission_denied"]
    assert [(e.user_id, e.organization_id, e.details["permission"]) for e in denied] == [
        (f"api_key:{record.id}", ORG, "tier:platform")
    ]

    assert await full.revoke_api_key(record.id)
    revoked = await client.get("/key", headers=headers)
    assert (revoked.status_code, revoked.json()) == (401, {"detail": "Invalid or expired API key"})


@pytest.mark.parametrize("binding", [KeyBindingMode.BEARER, KeyBindingMode.DPOP])
async def test_a_key_ends_at_its_expiry_instant(app, client, full, gateway, monkeypatch, binding):
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/pop", get_api_key_identity_with_dpop)
    end = datetime.now(UTC).replace(tzinfo=None) + timedelta(days=1)
    clock = {"now": end - timedelta(microseconds=1)}
    set_store_clock(monkeypatch, NativeApiKeyMixin, lambda: clock["now"])
    holder = DPoPClient()
    bound = binding is KeyBindingMode.DPOP
    extra = {"binding_mode": binding, "bound_jkt": holder.jwk_thumbprint} if bound else {}
    record, plain = await _key(full, scopes=["docs:read"], expires_at=end, **extra)
    path = "/pop" if bound else "/key"

    async def presented() -> tuple[int, object]:
        headers = {"X-API-Key": plain}
        if bound:
            headers["DPoP"] = holder.create_proof("GET", f"http://testserver{path}", plain)
        response = await client.get(path, headers=headers)
        return response.status_code, response.json()

    assert await presented() == (200, {"value": record.id})
    child, _ = await _key(full, parent_key_id=record.id)
    clock["now"] = end
    refused = "Invalid API key" if bound else "Invalid or expired API key"
    assert await presented() == (401, {"detail": refused})
    with pytest.raises(ValidationError, match=f"^Parent key expired: {record.id}$"):
        await _key(full, parent_key_id=record.id)
    assert [k.id for k in await full.get_child_keys(record.id)] == [child.id]


async def test_dpop_bound_key(app, client, full, gateway):
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/maybe", get_api_key_identity_optional)
    add_route(app, "/scoped", require_api_key_scope("docs:read"))
    add_route(app, "/pop", get_api_key_identity_with_dpop)
    holder = DPoPClient()
    record, plain = await _key(
        full,
        scopes=["docs:read"],
        binding_mode=KeyBindingMode.DPOP,
        bound_jkt=holder.jwk_thumbprint,
    )
    for path in ("/key", "/scoped", "/pop"):
        response = await client.get(path, headers={"X-API-Key": plain})
        assert (response.status_code, response.json()) == (
            401,
            {"detail": "DPoP proof required for this API key"},
        ), path
        assert response.headers["WWW-Authenticate"] == "Bearer"
    assert (await client.get("/maybe", headers={"X-API-Key": plain})).json() == {"value": None}

    url = "http://testserver/pop"
    proof = holder.create_proof("GET", url, access_token=plain)
    ok = await client.get("/pop", headers={"X-API-Key": plain, "DPoP": proof})
    assert ok.json() == {"value": record.id}
    thief = DPoPClient().create_proof("GET", url, access_token=plain)
    stolen = await client.get("/pop", headers={"X-API-Key": plain, "DPoP": thief})
    assert stolen.json() == {"detail": "DPoP key does not match API key binding"}


async def test_dpop_bound_key_with_server_nonces(app, client, full, gateway):
    nonces = StandaloneDPoPProvider()  # nonce_enabled is true by default
    gateway._dpop_provider = nonces
    add_route(app, "/pop", get_api_key_identity_with_dpop)
    holder = DPoPClient()
    record, plain = await _key(
        full, binding_mode=KeyBindingMode.DPOP, bound_jkt=holder.jwk_thumbprint
    )
    url = "http://testserver/pop"
    first = await client.get(
        "/pop", headers={"X-API-Key": plain, "DPoP": holder.create_proof("GET", url, plain)}
    )
    assert first.status_code == 401
    nonce = await nonces.generate_nonce()
    proof = holder.create_proof("GET", url, access_token=plain, nonce=nonce)
    ok = await client.get("/pop", headers={"X-API-Key": plain, "DPoP": proof})
    assert ok.json() == {"value": record.id}


@pytest.fixture
def delegate(full, gateway, signed_in):
    """An active agent and a delegation token for it: (agent, token text)."""

    async def make(scopes=("docs:read",), constraints=None):
        user, _ = await signed_in(gateway)
        unique = uuid.uuid4().hex[:8]
        agent = (
            await gateway.register_agent(
                AgentRegistration(
                    name=f"agent-{unique}",
                    agent_type=AgentType.AUTONOMOUS,
                    owner_user_id=user.id,
                    operator_org_id=ORG,
                    allowed_scopes=["docs:*"],
                )
            )
        ).unwrap()
        principal = gateway.mint_principal_jwt(sub=user.id).unwrap()
        token = await gateway.delegate_to_agent(
            principal,
            agent.id,
            TaskContext(id=f"task-{unique}", purpose="test"),
            DelegationScope(scopes=list(scopes), resource_constraints=constraints or {}),
        )
        assert token.is_ok, token.error
        return agent, token.value.token

    return make


@pytest.mark.parametrize(
    ("change", "status"), [("suspend_agent", "is suspended"), ("revoke_agent", "has been revoked")]
)
async def test_agent_routes(app, client, gateway, delegate, audit, change, status):
    add_route(app, "/agent", get_current_agent)
    add_route(app, "/chain", get_delegation_chain)
    add_route(app, "/read", require_agent_scope("docs:read"))
    add_route(app, "/write", require_agent_scope("docs:write"))
    add_route(app, "/tenant", require_resource_constraint("tenant_id", "acme"))
    agent, token = await delegate(constraints={"tenant_id": "acme"})
    headers = {"X-Delegation-Token": token}

    assert (await client.get("/agent", headers=headers)).json() == {"value": agent.id}
    for path in ("/chain", "/read", "/tenant"):
        assert (await client.get(path, headers=headers)).status_code == 200, path
    write = await client.get("/write", headers=headers)
    assert write.status_code == 403
    assert write.json() == {
        "detail": "Agent scope 'docs:write' required. Effective scopes: {'docs:read'}"
    }
    denial = audit.events[-1]
    assert (denial.user_id, denial.details, denial.organization_id) == (
        agent.id,
        {"permission": "scope:docs:write"},
        None,
    )
    # The verifier's reason follows the prefix, which is said once.
    for forged, reason in (
        (token + "x", "Signature verification failed"),
        ("not-a-token", "Not enough segments"),
    ):
        bad = await client.get("/read", headers={"X-Delegation-Token": forged})
        assert (bad.status_code, bad.json()) == (
            401,
            {"detail": f"Invalid delegation token: {reason}"},
        )

    assert (await getattr(gateway, change)(agent.id)).is_ok
    for path in ("/agent", "/chain", "/read", "/tenant"):
        refused = await client.get(path, headers=headers)
        assert (refused.status_code, refused.json()) == (
            401,
            {"detail": f"Invalid delegation token: Agent '{agent.id}' {status}."},
        ), path
