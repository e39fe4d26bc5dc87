"""The full native provider behind the gateway, end to end on PostgreSQL."""

from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import ApiKeyTier
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.core.types.inputs import (
    OrganizationCreateInput,
    PasswordCredentials,
    UserCreateInput,
)
from korva.providers.native import NativeProvider

OLD_PASSWORD = "Correct-Horse-Battery-9"
NEW_PASSWORD = "Another-Staple-Lantern-4"
DEFAULT = "default"


async def _sign_in(gateway, email, password):
    return await gateway.authenticate(PasswordCredentials(email=email, password=password), DEFAULT)


async def test_native_provider_end_to_end(config, closing, unique):
    provider = closing(NativeProvider(config))
    gateway = IAMGateway.from_fullstack_provider(provider)
    assert gateway.api_key_provider is None  # the factory wires no API key provider
    assert gateway.agent_provider is provider and gateway.partner_registry is provider
    await gateway.initialize()

    # Sign up, sign in, validate.
    email = f"e2e-{unique}@example.com"
    user = (
        await gateway.create_user_with_password(UserCreateInput(email=email), OLD_PASSWORD, DEFAULT)
    ).unwrap()
    signed_in = await _sign_in(gateway, email, OLD_PASSWORD)
    assert signed_in.is_ok and signed_in.user.id == user.id
    token = signed_in.token.access_token
    assert (await gateway.validate_session(token, DEFAULT)).unwrap().id == user.id

    # Change the password: only the new one signs in afterwards.
    await provider.change_password(user.id, NEW_PASSWORD, current_password=OLD_PASSWORD)
    assert (await _sign_in(gateway, email, OLD_PASSWORD)).is_err
    fresh = await _sign_in(gateway, email, NEW_PASSWORD)
    assert fresh.is_ok

    # Revoke: the session stops validating.
    assert (await gateway.logout(token, DEFAULT, user_id=user.id)).is_ok
    assert (await gateway.validate_session(token, DEFAULT)).is_err

    # API keys through a gateway given the same provider in that role.
    keyed = IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
    )
    record, plain = await provider.create_api_key(
        f"key-{unique}", tier=ApiKeyTier.ORGANIZATION, organization_id=DEFAULT, scopes=["docs:read"]
    )
    identity = await keyed.validate_api_key_with_proof(
        plain, http_method="GET", http_uri="https://api.example.com/docs"
    )
    assert identity.unwrap().api_key_id == record.id
    assert identity.value.has_scope("docs:read")
    assert (
        await keyed.validate_api_key_with_proof("korva_wrong", http_method="GET", http_uri="x")
    ).is_err

    # An agent, a delegation token minted from the user's principal token, validated.
    agent = (
        await gateway.register_agent(
            AgentRegistration(
                name=f"helper-{unique}",
                agent_type=AgentType.AUTONOMOUS,
                owner_user_id=user.id,
                operator_org_id=DEFAULT,
                allowed_scopes=["docs:*"],
            )
        )
    ).unwrap()
    principal = gateway.mint_principal_jwt(sub=user.id).unwrap()
    delegated = await gateway.delegate_to_agent(
        principal,
        agent.id,
        TaskContext(id=f"task-{unique}", purpose="summarise"),
        DelegationScope(scopes=["docs:read"]),
    )
    assert delegated.is_ok, delegated.error
    validated = (await gateway.validate_delegation_token(delegated.value.token)).unwrap()
    assert validated.agent_id == agent.id
    assert [link.principal_id for link in validated.chain.links] == [user.id, agent.id]
    assert validated.chain.effective_scopes() == {"docs:read"}

    # An organization with a member and a third-party integration.
    org = await provider.create_organization(OrganizationCreateInput(name=f"Acme {unique}"))
    assert (await provider.get_organization(org.id)).name == f"Acme {unique}"
    assert await provider.add_user_to_organization(user.id, org.id)
    members = await provider.get_organization_members(org.id)
    assert user.id in [m.id for m in members]
    stored = await provider.store_integration(
        user.id, "github", "gho_secret-value", org.id, "octocat", scopes=["repo"]
    )
    assert "gho_secret-value" not in repr(stored)
    found = await provider.get_integration(user.id, "github", org.id)
    assert found is not None and found.id == stored.id
    assert await provider.get_decrypted_auth_string(stored.id, org.id) == "gho_secret-value"
    assert await provider.has_integration(user.id, "github", org.id)
    await provider.update_integration(stored.id, org.id, is_active=False)
    assert await provider.get_decrypted_auth_string(stored.id, org.id) is None
    assert not await provider.has_integration(user.id, "github", org.id)

    await gateway.close()


async def test_a_provider_whose_encode_hook_drops_the_session_mints_nothing_from_one(
    config, closing, unique
):
    """A subclass whose encoding hook keeps the signature of earlier versions: a token minted
    from a session through it could not end with the session, so the gateway's delegation from
    a session is refused; one from a principal token is minted as before."""

    class Earlier(NativeProvider):
        def _encode_delegation_jwt(self, chain, scope, task, agent_id, secret_key, expires_at):
            return super()._encode_delegation_jwt(
                chain=chain,
                scope=scope,
                task=task,
                agent_id=agent_id,
                secret_key=secret_key,
                expires_at=expires_at,
            )

    provider = closing(Earlier(config))
    gateway = IAMGateway.from_fullstack_provider(provider)
    await gateway.initialize()
    email = f"hook-{unique}@example.com"
    user = (
        await gateway.create_user_with_password(UserCreateInput(email=email), OLD_PASSWORD, DEFAULT)
    ).unwrap()
    session = (await _sign_in(gateway, email, OLD_PASSWORD)).token.access_token
    agent = (
        await gateway.register_agent(
            AgentRegistration(
                name=f"hooked-{unique}",
                agent_type=AgentType.AUTONOMOUS,
                owner_user_id=user.id,
                operator_org_id=DEFAULT,
                allowed_scopes=["docs:*"],
            )
        )
    ).unwrap()
    task, scope = TaskContext(id="t", purpose="p"), DelegationScope(scopes=["docs:read"])

    refused = await gateway.delegate_to_agent(session, agent.id, task, scope)
    assert refused.error.code.value == "configuration_error"
    assert refused.error.message.startswith(
        "Cannot mint a delegation token from a session: Earlier._encode_delegation_jwt does not "
        "take session_id"
    )
    principal = gateway.mint_principal_jwt(user.id, ttl_seconds=60).unwrap()
    minted = (await gateway.delegate_to_agent(principal, agent.id, task, scope)).unwrap()
    assert (await gateway.validate_delegation_token(minted.token)).is_ok
