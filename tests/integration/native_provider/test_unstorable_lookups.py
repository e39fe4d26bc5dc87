"""Look-ups keyed by outside input that no text column can hold (a NUL, a lone surrogate)
answer "not found", the same as any other unknown key, instead of raising a driver error."""

import pytest

from korva.core.gateway import IAMGateway
from korva.core.types.auth import ExternalIdentity
from korva.core.types.result import ErrorCode
from korva.providers.native import NativeProvider

UNSTORABLE = ["a\x00b", "\udc80"]


@pytest.fixture
async def provider(config, closing):
    instance = closing(NativeProvider(config))
    await instance.initialize()
    return instance


@pytest.mark.parametrize("bad", UNSTORABLE)
@pytest.mark.parametrize(
    "lookup",
    [
        lambda p, bad: p.get_user_by_id(bad, "default"),
        lambda p, bad: p.get_user_by_id("someone", bad),
        lambda p, bad: p.get_user_by_email(bad + "@example.com", "default"),
        lambda p, bad: p.get_user_by_username(bad, "default"),
        lambda p, bad: p.get_organization(bad),
        lambda p, bad: p.get_organization_by_slug(bad),
        lambda p, bad: p.get_agent(bad),
        lambda p, bad: p.get_agent("agent", bad),
        lambda p, bad: p.get_api_key(bad),
        lambda p, bad: p.get_api_key("key", bad),
        lambda p, bad: p.search_users(bad, "default"),
        lambda p, bad: p.search_users("a", bad),
        lambda p, bad: p.list_users(bad),
        lambda p, bad: p.verify_user_password(bad, "Passw0rd-X", "default"),
        lambda p, bad: p.verify_user_password("someone", "Passw0rd-X", bad),
        lambda p, bad: p.get_user_roles(bad, "default"),
        lambda p, bad: p.get_user_permissions(bad, "default"),
        lambda p, bad: p.check_permission(bad, "docs:read", "default"),
        lambda p, bad: p.get_user_by_external_identity(_identity(external_id=bad), "default"),
        lambda p, bad: p.get_user_by_external_identity(_identity(provider_id=bad), "default"),
        lambda p, bad: p.get_user_by_external_identity(_identity(), bad),
        lambda p, bad: p.get_user_organizations(bad),
        lambda p, bad: p.get_role(bad, "default"),
        lambda p, bad: p.get_user_roles("someone", bad),
        lambda p, bad: p.check_permission("someone", "docs:read", bad),
        lambda p, bad: p.get_active_sessions("someone", bad),
        lambda p, bad: p.revoke_all_sessions("someone", bad),
        lambda p, bad: p.get_active_sessions(bad, "default"),
        lambda p, bad: p.get_organization_members(bad),
        lambda p, bad: p.list_agents(bad),
        lambda p, bad: p.list_api_keys(organization_id=bad),
        lambda p, bad: p.list_api_keys(user_id=bad),
        lambda p, bad: p.get_child_keys(bad),
        lambda p, bad: p.get_integrations(bad, "default"),
        lambda p, bad: p.get_integration("someone", bad, "default"),
        lambda p, bad: p.get_integration_by_user_identifier("someone", "gh", bad, "default"),
        lambda p, bad: p.has_integration("someone", "gh", bad),
        lambda p, bad: p.get_integrations_by_connector(bad),
        lambda p, bad: p.get_decrypted_auth_string(bad, "default"),
    ],
    ids=[
        "user-id",
        "user-org",
        "user-email",
        "username",
        "organization",
        "organization-slug",
        "agent",
        "agent-org",
        "api-key",
        "api-key-org",
        "user-search",
        "user-search-org",
        "user-list-org",
        "password-user",
        "password-org",
        "user-roles",
        "user-permissions",
        "permission-check",
        "identity-external-id",
        "identity-provider-id",
        "identity-org",
        "user-organizations",
        "role",
        "roles-org",
        "permission-org",
        "sessions-org",
        "session-revocation-org",
        "sessions-user",
        "organization-members",
        "agents-org",
        "api-keys-org",
        "api-keys-user",
        "child-keys",
        "integrations-user",
        "integration-connector",
        "integration-account",
        "integration-check-org",
        "integrations-by-connector",
        "integration-secret",
    ],
)
async def test_lookup_of_unstorable_text_finds_nothing(provider, lookup, bad):
    assert await lookup(provider, bad) in (None, [], False)


def _identity(**fields):
    values = {"provider_type": "oidc", "provider_id": "idp", "external_id": "x", **fields}
    return ExternalIdentity(**values)


@pytest.mark.parametrize("bad", UNSTORABLE)
async def test_partner_listing_finds_nothing(provider, bad):
    listed = await provider.list_partners(bad)
    assert listed.is_ok and listed.value == []


@pytest.mark.parametrize("bad", UNSTORABLE)
async def test_gateway_reports_user_not_found(provider, bad):
    gateway = IAMGateway(user_store=provider)
    for result in (
        await gateway.get_user(bad, "default"),
        await gateway.get_user_by_email(bad + "@example.com", "default"),
    ):
        assert result.is_err and result.error.code is ErrorCode.USER_NOT_FOUND
    # The role and permission reads answer for nobody, as for an unknown user.
    for listed in (
        await gateway.get_user_roles(bad, "default"),
        await gateway.get_user_permissions(bad, "default"),
    ):
        assert listed.is_ok and listed.value == []
    assert (await gateway.check_permission(bad, "docs:read", "default", None)).value is False
