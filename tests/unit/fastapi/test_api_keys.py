import warnings

import pytest
from support.fastapi_support import add_route
from support.gateway_fakes import ORG, spy

from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RateLimitExceededError,
)
from korva.core.gateway import IAMGateway
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode
from korva.fastapi import (
    get_api_key_identity,
    get_api_key_identity_optional,
    require_any_api_key_scope,
    require_api_key,
    require_api_key_scope,
    require_api_key_tier,
    require_api_key_tiers,
    require_client_key,
    require_master_key,
    require_organization_key,
    require_personal_key,
    require_platform_key,
    require_service_key,
    require_user_key,
    set_iam_gateway,
)


@pytest.fixture
def make_key(provider):
    async def make(tier=ApiKeyTier.ORGANIZATION, scopes=(), **kwargs):
        if tier != ApiKeyTier.PLATFORM:
            kwargs.setdefault("organization_id", ORG)
        if tier == ApiKeyTier.PERSONAL:
            kwargs.setdefault("user_id", "user-1")
        record, plain = await provider.create_api_key("k", tier=tier, scopes=list(scopes), **kwargs)
        return record, plain

    return make


async def test_identity_over_http(app, client, registered, make_key):
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/maybe", get_api_key_identity_optional)
    record, plain = await make_key()
    assert (await client.get("/key", headers={"X-API-Key": plain})).json() == {"value": record.id}
    for headers in ({}, {"X-API-Key": "   "}):
        response = await client.get("/key", headers=headers)
        assert response.status_code == 401
        assert response.json() == {"detail": "Missing or invalid X-API-Key header"}
    bad = await client.get("/key", headers={"X-API-Key": "korva_nope"})
    assert bad.json() == {"detail": "Invalid or expired API key"}
    assert (await client.get("/maybe", headers={"X-API-Key": "korva_nope"})).json() == {
        "value": None
    }


async def test_missing_provider_comes_before_header(provider):
    set_iam_gateway(IAMGateway(user_store=provider))
    with pytest.raises(ConfigurationError, match="^API key provider is not configured$"):
        await get_api_key_identity(None)
    assert await get_api_key_identity_optional(None) is None
    set_iam_gateway(None)
    assert await get_api_key_identity_optional("k") is None


async def test_optional_variant_lets_only_auth_and_config_errors_through(registered, provider):
    spy(provider, "validate_api_key", raises=RateLimitExceededError(wait_seconds=3))
    assert await get_api_key_identity_optional("k") is None
    # A check that failed judged nothing: the outage, never an absent key.
    spy(provider, "validate_api_key", raises=RuntimeError("db down"))
    with pytest.raises(ProviderUnavailableError) as got:
        await get_api_key_identity_optional("k")
    assert isinstance(got.value.__cause__, RuntimeError)


async def test_dpop_bound_key_needs_its_proof(app, client, registered, make_key, audit):
    add_route(app, "/key", get_api_key_identity)
    add_route(app, "/maybe", get_api_key_identity_optional)
    add_route(app, "/scoped", require_api_key_scope("a"))
    add_route(app, "/flex", require_api_key())
    _, plain = await make_key(
        scopes=["*"], binding_mode=KeyBindingMode.DPOP, bound_jkt="thumbprint"
    )
    for path in ("/key", "/scoped", "/flex"):
        response = await client.get(path, headers={"X-API-Key": plain})
        assert response.status_code == 401, path
        assert response.json() == {"detail": "DPoP proof required for this API key"}
        assert response.headers["WWW-Authenticate"] == "Bearer"
    assert (await client.get("/maybe", headers={"X-API-Key": plain})).json() == {"value": None}
    assert audit.events == []


async def test_scope_gates(registered, make_key, audit):
    _, wildcard = await make_key(scopes=["*"])
    _, calendar = await make_key(scopes=["calendar:*"])
    assert await require_api_key_scope("anything:at-all")(wildcard) is None
    assert await require_api_key_scope("calendar:read")(calendar) is None
    assert await require_any_api_key_scope("x", "calendar:write")(calendar) is None

    record, plain = await make_key(scopes=["docs:read"])
    with pytest.raises(PermissionDeniedError) as info:
        await require_api_key_scope("docs:write")(plain)
    assert str(info.value) == "API key scope 'docs:write' required"
    assert info.value.details == {"permission": "docs:write"}
    event = audit.only()
    assert (event.user_id, event.organization_id, event.details) == (
        f"api_key:{record.id}",
        ORG,
        {"permission": "scope:docs:write"},
    )


@pytest.mark.parametrize(
    ("scopes", "label", "message"),
    [
        (
            ("read", "write"),
            "scope:any(read|write)",
            "One of API key scopes ('read', 'write') required",
        ),
        (("read",), "scope:any(read)", "One of API key scopes ('read',) required"),
        ((), "scope:any()", "One of API key scopes () required"),
    ],
)
async def test_any_scope_refusal(registered, make_key, audit, scopes, label, message):
    _, plain = await make_key(tier=ApiKeyTier.PERSONAL, scopes=["other"])
    with pytest.raises(PermissionDeniedError) as info:
        await require_any_api_key_scope(*scopes)(plain)
    assert str(info.value) == message and info.value.details == {}
    assert audit.only().details == {"permission": label}
    assert audit.only().user_id == "user-1"  # personal keys audit as their owner


async def test_scope_gate_refuses_without_audit_handler(provider, make_key):
    set_iam_gateway(IAMGateway(api_key_provider=provider))
    _, plain = await make_key(scopes=[])
    with pytest.raises(PermissionDeniedError):
        await require_api_key_scope("a")(plain)


async def test_each_dependency_validates_once(app, client, registered, provider, make_key):
    from fastapi import Depends

    from korva.core.types.api_key import ApiKeyIdentity

    @app.get("/both")
    async def both(
        identity: ApiKeyIdentity = Depends(get_api_key_identity),
        _: None = Depends(require_api_key_scope("a")),
    ):
        return {}

    _, plain = await make_key(scopes=["a"])
    calls = spy(provider, "validate_api_key")
    assert (await client.get("/both", headers={"X-API-Key": plain})).status_code == 200
    assert calls.count == 2


async def test_tier_gates(registered, make_key, audit):
    org_record, org_key = await make_key(scopes=["keys:create"])
    _, personal = await make_key(tier=ApiKeyTier.PERSONAL, scopes=["keys:create", "users:manage"])
    _, platform = await make_key(tier=ApiKeyTier.PLATFORM, scopes=["*"])

    assert (await require_platform_key()(platform)).tier == ApiKeyTier.PLATFORM
    with pytest.raises(PermissionDeniedError) as info:
        await require_platform_key()(org_key)
    assert str(info.value) == "API key tier 'platform' required, got 'organization'"
    assert info.value.details == {}
    event = audit.only()
    assert (event.details, event.user_id, event.organization_id) == (
        {"permission": "tier:platform"},
        f"api_key:{org_record.id}",
        ORG,
    )
    audit.events.clear()

    with pytest.raises(PermissionDeniedError) as info:
        await require_api_key_tiers(ApiKeyTier.PLATFORM, ApiKeyTier.ORGANIZATION)(personal)
    assert str(info.value) == (
        "API key tier must be one of ['platform', 'organization'], got 'personal'"
    )
    with pytest.raises(PermissionDeniedError, match=r"one of \[\], got 'platform'"):
        await require_api_key_tiers()(platform)
    assert (await require_api_key_tier(ApiKeyTier.PERSONAL)(personal)).tier == "personal"

    gate = require_organization_key(["keys:create", "users:manage"])
    with pytest.raises(PermissionDeniedError) as info:
        await gate(org_key)
    assert str(info.value) == "API key scope 'users:manage' required"
    assert info.value.details == {"permission": "users:manage"}
    with pytest.raises(PermissionDeniedError) as info:
        await gate(personal)
    assert str(info.value) == "API key tier 'organization' required, got 'personal'"
    assert (await require_organization_key([])(org_key)).api_key_id == org_record.id
    with pytest.raises(PermissionDeniedError, match="^API key tier 'personal' required"):
        await require_personal_key()(platform)  # a wildcard never passes another tier
    assert await require_personal_key(["users:manage"])(personal)
    assert audit.events == []  # only the single-tier gate audits


async def test_flexible_dependency(registered, make_key, audit):
    _, read_only = await make_key(scopes=["api:read"])
    _, neither = await make_key(scopes=["other"])
    for gate in (require_api_key(), require_api_key(tiers=[], scopes=[])):
        assert await gate(neither)
    with pytest.raises(PermissionDeniedError) as info:
        await require_api_key(scopes=["api:read", "api:write"])(read_only)
    assert str(info.value) == "API key scope 'api:write' required"
    assert info.value.details == {"permission": "api:write"}
    any_gate = require_api_key(scopes=["api:read", "api:write"], require_all_scopes=False)
    assert await any_gate(read_only)
    with pytest.raises(PermissionDeniedError) as info:
        await any_gate(neither)
    assert str(info.value) == (
        "API key must have at least one of scopes: ['api:read', 'api:write']"
    )
    with pytest.raises(PermissionDeniedError, match="must be one of \\['personal'\\]"):
        await require_api_key(tiers=[ApiKeyTier.PERSONAL], scopes=["api:read"])(read_only)
    assert audit.events == []


@pytest.mark.parametrize(
    ("factory", "text", "admits", "refuses"),
    [
        (
            require_master_key,
            "require_master_key is deprecated, use require_platform_key instead",
            ApiKeyTier.PLATFORM,
            ApiKeyTier.ORGANIZATION,
        ),
        (
            require_client_key,
            "require_client_key is deprecated, use require_organization_key instead",
            ApiKeyTier.ORGANIZATION,
            ApiKeyTier.PERSONAL,
        ),
        (
            require_user_key,
            "require_user_key is deprecated, use require_personal_key instead",
            ApiKeyTier.PERSONAL,
            ApiKeyTier.ORGANIZATION,
        ),
        (
            require_service_key,
            "require_service_key is deprecated, use require_organization_key instead",
            ApiKeyTier.ORGANIZATION,
            ApiKeyTier.PLATFORM,
        ),
    ],
)
async def test_deprecated_factories(registered, make_key, factory, text, admits, refuses):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        gate = factory(["keys:create"])
    assert [str(w.message) for w in caught] == [text]
    assert caught[0].category is DeprecationWarning and caught[0].filename == __file__
    _, good = await make_key(tier=admits, scopes=["keys:create"])
    _, bad = await make_key(tier=refuses, scopes=["keys:create"])
    assert (await gate(good)).tier == admits
    with pytest.raises(PermissionDeniedError):
        await gate(bad)
    if factory is require_master_key:
        _, unscoped = await make_key(tier=ApiKeyTier.PLATFORM)
        assert await gate(unscoped)  # the scopes are ignored
    elif admits == ApiKeyTier.ORGANIZATION:
        _, unscoped = await make_key(tier=admits)
        with pytest.raises(PermissionDeniedError, match="scope 'keys:create'"):
            await gate(unscoped)


async def test_unauthenticated_key_never_reaches_gate_checks(registered, audit):
    with pytest.raises(AuthenticationError):
        await require_platform_key()(None)
    assert audit.events == []
