"""The in-memory test provider keeps the contracts it claims (the gateway tests build on it)."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta

import pytest
from support.memory_provider import MemoryProvider

from korva.core.exceptions import (
    ConfigurationError,
    IdentityAlreadyLinkedError,
    InvalidCredentialsError,
    OrganizationAlreadyExistsError,
    OrganizationNotFoundError,
    PermissionDeniedError,
    RoleNotFoundError,
    SystemRoleError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.types.agent import AgentRegistration, AgentStatus
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode, KeyStorageMode
from korva.core.types.auth import ExternalIdentity
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import (
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    UserCreateInput,
)
from korva.core.types.mfa import MFAMethod
from korva.core.types.result import ErrorCode, Result

ORG = "org-1"
SECRET = "delegation-signing-key"


@pytest.fixture
def provider() -> MemoryProvider:
    return MemoryProvider()


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com", password="alice-password")


# ---------------------------------------------------------------- authentication and MFA


async def test_password_sign_in_and_wrong_credentials(provider, alice):
    identity = await provider.authenticate(
        PasswordCredentials(email="alice@example.com", password="alice-password"), ORG
    )
    assert (identity.external_id, identity.provider_id) == (alice.id, provider.provider_id)
    with pytest.raises(InvalidCredentialsError):
        await provider.authenticate(
            PasswordCredentials(email="alice@example.com", password="nope"), ORG
        )
    with pytest.raises(InvalidCredentialsError):
        await provider.authenticate(TokenCredentials(access_token="never-issued"), ORG)


async def test_token_validation_and_revocation(provider, alice):
    token = await provider.create_session(alice, ORG)
    assert (await provider.validate_token(token.access_token, ORG)).external_id == alice.id
    assert await provider.revoke_token(token.access_token, ORG)
    assert await provider.validate_token(token.access_token, ORG) is None


async def test_mfa_enrollment_challenge_and_backup_codes(provider, alice):
    enrollment = await provider.enroll_mfa(alice.id, MFAMethod.TOTP, ORG)
    assert not enrollment.is_verified
    assert not await provider.is_mfa_enabled(alice.id, ORG)
    assert not await provider.verify_mfa_enrollment(enrollment.id, "000000x")
    assert await provider.verify_mfa_enrollment(enrollment.id, provider.mfa_outbox[enrollment.id])
    assert await provider.is_mfa_enabled(alice.id, ORG)

    challenge = await provider.create_mfa_challenge(alice.id, ORG)
    assert not await provider.verify_mfa_challenge(challenge, "wrong")
    assert await provider.verify_mfa_challenge(challenge, provider.mfa_outbox[challenge])
    assert not await provider.verify_mfa_challenge(challenge, provider.mfa_outbox[challenge])

    codes = await provider.generate_backup_codes(alice.id, ORG)
    assert len(codes) == 10
    assert await provider.verify_backup_code(alice.id, codes[0], ORG)
    assert not await provider.verify_backup_code(alice.id, codes[0], ORG)
    assert await provider.remove_mfa_enrollment(enrollment.id)
    assert await provider.get_mfa_enrollments(alice.id, ORG) == []


# ---------------------------------------------------------------- sessions


async def test_session_lifecycle(provider, alice):
    bearer = await provider.create_session(alice, ORG)
    assert bearer.token_type == "Bearer"
    assert (await provider.validate_session(bearer.access_token, ORG)).id == alice.id
    assert await provider.validate_session(bearer.access_token, "other-org") is None

    refreshed = await provider.refresh_session(bearer.refresh_token, ORG)
    assert refreshed is not None
    assert await provider.validate_session(bearer.access_token, ORG) is None
    assert await provider.refresh_session(bearer.refresh_token, ORG) is None

    assert len(await provider.get_active_sessions(alice.id, ORG)) == 1
    assert await provider.revoke_session(refreshed.access_token, ORG)
    assert not await provider.revoke_session(refreshed.access_token, ORG)
    assert await provider.validate_session(refreshed.access_token, ORG) is None
    assert await provider.revoke_all_sessions(alice.id, ORG) == 0


async def test_dpop_bound_sessions(alice):
    binding = MemoryProvider()
    binding.users[alice.id] = alice
    token = await binding.create_session(alice, ORG, dpop_thumbprint="jkt-1")
    assert token.token_type == "DPoP"
    assert binding.session_thumbprint(token.access_token) == "jkt-1"
    ignoring = MemoryProvider(binds_dpop=False)
    assert (await ignoring.create_session(alice, ORG, dpop_thumbprint="jkt-1")).token_type == (
        "Bearer"
    )


async def test_expired_session_is_not_valid(alice):
    provider = MemoryProvider(session_lifetime=timedelta(seconds=-1))
    provider.users[alice.id] = alice
    provider.memberships[ORG] = {alice.id: None}
    token = await provider.create_session(alice, ORG)
    assert await provider.validate_session(token.access_token, ORG) is None


# ---------------------------------------------------------------- users, identities, roles


async def test_user_lookups_and_deletion(provider, alice):
    assert await provider.get_user_by_email("nobody@example.com", ORG) is None
    with pytest.raises(UserNotFoundError):
        await provider.delete_user("missing", ORG)
    for i in range(3):
        provider.add_user(ORG, f"user{i}@example.com", display_name=f"Searchable {i}")
    assert len(await provider.list_users(ORG)) == 4
    assert len(await provider.list_users(ORG, 1, 2)) == 2
    assert len(await provider.search_users("searchable", ORG)) == 3
    assert len(await provider.search_users("searchable", ORG, 1)) == 1
    assert await provider.delete_user(alice.id, ORG)
    assert await provider.get_user_by_id(alice.id, ORG) is None


async def test_external_identity_links(provider, alice):
    identity = ExternalIdentity(provider_type="oidc", provider_id="idp", external_id="ext-1")
    assert await provider.get_user_by_external_identity(identity, ORG) is None
    assert await provider.link_external_identity(alice.id, identity, ORG)
    assert (await provider.get_user_by_external_identity(identity, ORG)).id == alice.id
    bob = provider.add_user(ORG, "bob@example.com")
    with pytest.raises(IdentityAlreadyLinkedError):
        await provider.link_external_identity(bob.id, identity, ORG)
    with pytest.raises(UserNotFoundError):
        await provider.link_external_identity("missing", identity, ORG)
    assert await provider.unlink_external_identity(alice.id, "oidc", "idp", ORG)
    assert not await provider.unlink_external_identity(alice.id, "oidc", "idp", ORG)


async def test_create_user_links_identity_and_checks_roles(provider):
    identity = ExternalIdentity(provider_type="oidc", provider_id="idp", external_id="ext-2")
    user = await provider.create_user(UserCreateInput(external_identity=identity), ORG)
    assert (await provider.get_user_by_external_identity(identity, ORG)).id == user.id
    with pytest.raises(RoleNotFoundError):
        await provider.create_user(UserCreateInput(roles=["no-such-role"]), ORG)


async def test_role_assignment_authorization(provider, alice):
    admin = provider.add_user(ORG, "admin@example.com", roles=["org_admin"])
    member = provider.add_user(ORG, "member@example.com", roles=["org_member"])
    root = provider.add_user("platform", "root@example.com", roles=["platform_admin"])
    assert await provider.assign_role(alice.id, "org_admin", ORG, caller_id=admin.id)
    assert await provider.assign_role(alice.id, "org_member", ORG, caller_id=root.id)
    assert await provider.get_user_roles(alice.id, ORG) == ["org_admin", "org_member"]
    with pytest.raises(PermissionDeniedError):
        await provider.assign_role(alice.id, "org_admin", ORG, caller_id=member.id)
    with pytest.raises(UserNotFoundError):
        await provider.assign_role(alice.id, "org_admin", ORG, caller_id="ghost")
    with pytest.raises(RoleNotFoundError):
        await provider.assign_role(alice.id, "ghost-role", ORG, caller_id=admin.id)
    assert await provider.remove_role(alice.id, "org_admin", ORG, caller_id=admin.id)
    assert not await provider.remove_role(alice.id, "org_admin", ORG, caller_id=admin.id)


async def test_permissions_and_role_management(provider, alice):
    role = await provider.create_role("editor", ORG, permissions=["docs:write"])
    assert role.permissions == ["docs:write"] and not role.is_system
    provider.grant_permission(alice.id, "docs:read", ORG)
    provider.user_roles[(ORG, alice.id)].append("editor")
    assert await provider.get_user_permissions(alice.id, ORG) == ["docs:read", "docs:write"]
    assert await provider.check_permission(alice.id, "docs:write", ORG)
    assert not await provider.check_permission(alice.id, "docs:delete", ORG, "doc-1")

    unchanged = await provider.update_role("editor", ORG)
    assert unchanged.permissions == ["docs:write"]
    await provider.update_role("editor", ORG, permissions=[])
    assert not await provider.check_permission(alice.id, "docs:write", ORG)
    assert {r.name for r in await provider.list_roles(ORG)} >= {"org_admin", "editor"}
    with pytest.raises(SystemRoleError):
        await provider.update_role("org_admin", ORG, description="x")
    with pytest.raises(SystemRoleError):
        await provider.delete_role("org_member", ORG)
    assert await provider.delete_role("editor", ORG)
    with pytest.raises(RoleNotFoundError):
        await provider.delete_role("editor", ORG)
    assert await provider.get_role("editor", ORG) is None


# ---------------------------------------------------------------- organizations


async def test_organization_lifecycle(provider, alice):
    typed = await provider.create_organization(OrganizationCreateInput(name="Acme Corp"))
    assert typed.slug == "acme-corp"
    plain = await provider.create_organization({"name": "Beta", "slug": "beta"})
    assert (await provider.get_organization_by_slug("beta")).id == plain.id
    with pytest.raises(OrganizationAlreadyExistsError):
        await provider.create_organization({"name": "Other", "slug": "beta"})
    with pytest.raises(ValidationError):
        await provider.create_organization({"name": ""})
    assert await provider.get_organization("missing") is None
    assert await provider.get_organization_by_slug("missing") is None

    same = await provider.update_organization(typed.id, OrganizationUpdateInput())
    assert same == typed
    renamed = await provider.update_organization(typed.id, {"name": "Acme"})
    assert (renamed.name, renamed.slug) == ("Acme", "acme-corp")
    with pytest.raises(OrganizationNotFoundError):
        await provider.update_organization("missing", {"name": "x"})

    assert len(await provider.list_organizations()) == 2
    assert await provider.add_user_to_organization(alice.id, typed.id)
    with pytest.raises(UserNotFoundError):
        await provider.add_user_to_organization("ghost", typed.id)
    with pytest.raises(OrganizationNotFoundError):
        await provider.add_user_to_organization(alice.id, "missing")
    assert await provider.set_user_organization_role(alice.id, typed.id, "org_admin")
    assert await provider.get_user_roles(alice.id, typed.id) == ["org_admin"]
    assert [u.id for u in await provider.get_organization_members(typed.id)] == [alice.id]
    assert [o.id for o in await provider.get_user_organizations(alice.id)] == [typed.id]
    # A user's primary organization comes first (though made last), once.
    bob = provider.add_user(plain.id, "bob@example.com")
    assert await provider.add_user_to_organization(bob.id, typed.id)
    assert [o.id for o in await provider.get_user_organizations(bob.id)] == [plain.id, typed.id]
    assert await provider.remove_user_from_organization(alice.id, typed.id)
    assert await provider.delete_organization(typed.id)
    with pytest.raises(OrganizationNotFoundError):
        await provider.delete_organization(typed.id)


# ---------------------------------------------------------------- API keys


async def test_api_key_creation_and_validation(provider):
    with pytest.raises(ValidationError):
        await provider.create_api_key("no org")
    record, plain = await provider.create_api_key("svc", organization_id=ORG, scopes=["docs:*"])
    assert (record.tier, record.storage_mode, record.binding_mode) == (
        ApiKeyTier.ORGANIZATION,
        KeyStorageMode.HASHED,
        KeyBindingMode.BEARER,
    )
    assert plain.startswith("korva_") and len(plain) == len("korva_") + 43
    assert record.key_preview == plain[:8]
    identity = await provider.validate_api_key(plain)
    assert identity.api_key_id == record.id and identity.has_scope("docs:read")
    assert await provider.validate_api_key("korva_unknown") is None
    with pytest.raises(ConfigurationError):
        await provider.create_api_key("x", organization_id=ORG, binding_mode=KeyBindingMode.DPOP)


@pytest.mark.parametrize(
    ("tier", "org", "user", "ok"),
    [
        (ApiKeyTier.PLATFORM, ORG, None, False),
        (ApiKeyTier.PERSONAL, ORG, "u", True),
        (ApiKeyTier.ORGANIZATION, ORG, "u", False),
        (ApiKeyTier.PLATFORM, None, None, True),
    ],
)
def test_tier_constraints(provider, tier, org, user, ok):
    result = provider.validate_tier_constraints(tier, org, user)
    assert isinstance(result, Result) and result.is_ok == ok
    if not ok:
        assert result.error.code == ErrorCode.VALIDATION_ERROR
        assert tier.value in result.error.message


async def test_scope_inheritance(provider):
    parent, _ = await provider.create_api_key("p", organization_id=ORG, scopes=["api:*"])
    star, _ = await provider.create_api_key("s", organization_id=ORG, scopes=["*"])
    assert (await provider.validate_scope_inheritance(parent.id, [])).is_ok
    assert (await provider.validate_scope_inheritance(star.id, ["x:y", "*"])).is_ok
    result = await provider.validate_scope_inheritance(parent.id, ["api:read", "api:*"])
    assert result.error.code == ErrorCode.VALIDATION_ERROR
    assert result.error.details["invalid_scopes"] == ["api:read"]
    missing = await provider.validate_scope_inheritance("missing", ["a"])
    assert missing.error.code == ErrorCode.API_KEY_NOT_FOUND
    child, _ = await provider.create_api_key(
        "c", organization_id=ORG, scopes=["api:*"], parent_key_id=parent.id
    )
    assert [k.id for k in await provider.get_child_keys(parent.id)] == [child.id]
    with pytest.raises(ValidationError):
        await provider.create_api_key(
            "c2", organization_id=ORG, scopes=["docs:read"], parent_key_id=parent.id
        )


async def test_rotation_revocation_and_retrieval(provider):
    record, old = await provider.create_api_key(
        "k", organization_id=ORG, storage_mode=KeyStorageMode.ENCRYPTED
    )
    assert await provider.retrieve_api_key_secret(record.id) == old
    _, new = await provider.rotate_api_key(record.id)
    assert await provider.validate_api_key(old) is None
    assert await provider.validate_api_key(new) is not None
    assert await provider.retrieve_api_key_secret(record.id) == new
    _, newer = await provider.rotate_api_key(record.id, grace_period_seconds=60)
    assert await provider.validate_api_key(new) is not None
    for grace in (0, 604800):
        await provider.rotate_api_key(record.id, grace_period_seconds=grace)
    for grace in (-1, 604801):
        with pytest.raises(ValueError):
            await provider.rotate_api_key(record.id, grace_period_seconds=grace)
    assert await provider.revoke_api_key(record.id)
    assert not await provider.revoke_api_key(record.id)
    assert await provider.retrieve_api_key_secret(record.id) is None
    assert await provider.validate_api_key(newer) is None
    with pytest.raises(ValueError):
        await provider.rotate_api_key(record.id)
    hashed, _ = await provider.create_api_key("h", organization_id=ORG)
    assert await provider.retrieve_api_key_secret(hashed.id) is None
    assert [k.id for k in await provider.list_api_keys(include_revoked=True)] == [
        record.id,
        hashed.id,
    ]
    assert [k.id for k in await provider.get_api_keys_by_tier(ApiKeyTier.ORGANIZATION)] == [
        hashed.id
    ]


async def test_expired_key_does_not_validate(provider):
    past = datetime.now(UTC) - timedelta(seconds=1)
    _, plain = await provider.create_api_key("e", organization_id=ORG, expires_at=past)
    assert await provider.validate_api_key(plain) is None


# ---------------------------------------------------------------- agents and delegation


def _registration(owner: str, **fields) -> AgentRegistration:
    fields.setdefault("allowed_scopes", ["docs:*"])
    return AgentRegistration(
        name=fields.pop("name", "helper"),
        agent_type="worker",
        owner_user_id=owner,
        operator_org_id=ORG,
        **fields,
    )


async def test_agent_registry(provider, alice):
    agent = (await provider.register_agent(_registration(alice.id))).value
    assert agent.id.startswith("agent:")
    duplicate = await provider.register_agent(_registration(alice.id))
    assert duplicate.error.code == ErrorCode.AGENT_ALREADY_EXISTS
    orphan = await provider.register_agent(_registration("ghost", name="other"))
    assert orphan.error.code == ErrorCode.VALIDATION_ERROR

    assert (await provider.reactivate_agent(agent.id)).is_ok  # already active
    assert (await provider.suspend_agent(agent.id)).is_ok
    assert (await provider.get_agent(agent.id)).status == AgentStatus.SUSPENDED
    assert (await provider.revoke_agent(agent.id)).is_ok
    assert (await provider.suspend_agent(agent.id)).error.code == ErrorCode.AGENT_REVOKED
    assert (await provider.revoke_agent("missing")).error.code == ErrorCode.AGENT_NOT_FOUND
    assert await provider.list_agents() == []
    assert len(await provider.list_agents(include_revoked=True)) == 1
    assert await provider.get_agent(agent.id, organization_id="other-org") is None


async def test_delegation_from_a_user_session(provider, alice):
    agent = (await provider.register_agent(_registration(alice.id))).value
    session = await provider.create_session(alice, ORG)
    task = TaskContext(id="task-1", purpose="summarise")
    scope = DelegationScope(scopes=["docs:read"], expires_in_seconds=10**6)
    result = await provider.create_delegation_token(
        session.access_token, agent.id, task, scope, SECRET
    )
    token = result.value
    assert token.chain.depth == 2 and token.chain.effective_scopes() == {"docs:read"}
    assert token.expires_at == session.expires_at  # never outlives the parent

    await provider.revoke_agent(agent.id)
    assert (await provider.validate_delegation_token(token.token, SECRET)).is_ok
    wrong = await provider.validate_delegation_token(token.token, "other-key")
    assert wrong.error.code == ErrorCode.DELEGATION_TOKEN_INVALID


async def test_delegation_refusals(provider, alice):
    agent = (await provider.register_agent(_registration(alice.id, max_delegation_depth=2))).value
    session = await provider.create_session(alice, ORG)
    task = TaskContext(id="task-1", purpose="p")

    async def delegate(principal, scope, **kwargs):
        agent_id = kwargs.pop("agent_id", agent.id)
        for_task = kwargs.pop("task", task)
        return await provider.create_delegation_token(
            principal, agent_id, for_task, scope, SECRET, **kwargs
        )

    read = DelegationScope(scopes=["docs:read"])
    other = agent.model_copy(update={"id": "agent:other"})
    cases = [
        (await delegate("bogus", read), ErrorCode.DELEGATION_TOKEN_INVALID),
        (await delegate(session.access_token, read, agent=other), ErrorCode.CONFIGURATION_ERROR),
        (
            await delegate(session.access_token, read, agent_id="agent:none"),
            ErrorCode.AGENT_NOT_FOUND,
        ),
        (
            await delegate(session.access_token, DelegationScope(scopes=["mail:send"])),
            ErrorCode.SCOPE_ESCALATION_DENIED,
        ),
        (
            await delegate(
                session.access_token,
                read,
                principal_scope=DelegationScope(scopes=["*"], resource_constraints={"folder": "a"}),
            ),
            ErrorCode.RESOURCE_CONSTRAINT_VIOLATION,
        ),
    ]
    for result, code in cases:
        assert result.error.code == code

    first = (await delegate(session.access_token, read)).value
    deeper = await delegate(first.token, read)
    assert deeper.error.code == ErrorCode.DELEGATION_DEPTH_EXCEEDED

    helper = (await provider.register_agent(_registration(alice.id, name="b"))).value
    other_task = TaskContext(id="task-2", purpose="p")
    bound = await delegate(first.token, read, agent_id=helper.id, task=other_task)
    assert bound.error.code == ErrorCode.TASK_BINDING_VIOLATION
    wider = await delegate(first.token, DelegationScope(scopes=["docs:*"]), agent_id=helper.id)
    assert wider.error.code == ErrorCode.SCOPE_ESCALATION_DENIED

    def validator(parent, child):
        return Result.err_from_code(ErrorCode.RESOURCE_CONSTRAINT_VIOLATION, "outside folder")

    constrained = await delegate(
        session.access_token,
        read,
        principal_scope=DelegationScope(scopes=["*"], resource_constraints={"folder": "a"}),
        resource_constraint_validator=validator,
    )
    assert constrained.error.message == "outside folder"

    await provider.suspend_agent(agent.id)
    assert (await delegate(session.access_token, read)).error.code == ErrorCode.AGENT_SUSPENDED
