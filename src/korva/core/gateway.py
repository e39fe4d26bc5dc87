"""The gateway: one object through which applications reach every configured provider.

`IAMGateway` holds the providers, the settings and the audit handlers; each of its operations
hands the work to a collaborator of `korva.core._gateway`, one per concern.
"""

from __future__ import annotations

import logging
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Self

from korva.core._gateway.agents import Agents
from korva.core._gateway.audit import build_audit_handlers, distinct, emit_audit_event
from korva.core._gateway.dpop import ProofOfPossession
from korva.core._gateway.sessions import Sessions
from korva.core._gateway.signin import SignIn
from korva.core._gateway.users import Users
from korva.core._signing_keys import require_signing_key
from korva.core.exceptions import ConfigurationError
from korva.core.types.result import AuthenticationResult, Result

if TYPE_CHECKING:
    from korva.core.constraint_validators import ResourceConstraintValidator
    from korva.core.protocols import FullstackProvider
    from korva.core.protocols.agent import AgentProvider
    from korva.core.protocols.api_key import ApiKeyProvider
    from korva.core.protocols.audit import AuditHandler
    from korva.core.protocols.authentication import AuthenticationProvider
    from korva.core.protocols.dpop import DPoPProvider
    from korva.core.protocols.organization import OrganizationProvider
    from korva.core.protocols.partner_registry import PartnerRegistryProvider
    from korva.core.protocols.session import SessionProvider
    from korva.core.protocols.third_party import ThirdPartyIntegrationProvider
    from korva.core.protocols.user_store import UserStoreProvider
    from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentType
    from korva.core.types.api_key import ApiKeyIdentity
    from korva.core.types.audit import AuditEvent
    from korva.core.types.auth import AuthToken, ExternalIdentity
    from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext
    from korva.core.types.inputs import Credentials, UserCreateInput, UserUpdateInput
    from korva.core.types.user import User

logger = logging.getLogger(__name__)


@dataclass
class AuditConfig:
    callback: Callable[[AuditEvent], None] | None = None
    handlers: list[AuditHandler] = field(default_factory=list)


class IAMGateway:
    """Fronts the configured providers; every operation returns a result value."""

    def __init__(
        self,
        auth_provider: AuthenticationProvider | None = None,
        user_store: UserStoreProvider | None = None,
        session_provider: SessionProvider | None = None,
        organization_provider: OrganizationProvider | None = None,
        api_key_provider: ApiKeyProvider | None = None,
        third_party_provider: ThirdPartyIntegrationProvider | None = None,
        dpop_provider: DPoPProvider | None = None,
        agent_provider: AgentProvider | None = None,
        partner_registry: PartnerRegistryProvider | None = None,
        enable_jit_provisioning: bool = False,
        audit_config: AuditConfig | None = None,
        secret_key: str | None = None,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> None:
        self._auth_provider = auth_provider
        self._user_store = user_store
        self._session_provider = session_provider
        self._organization_provider = organization_provider
        self._api_key_provider = api_key_provider
        self._third_party_provider = third_party_provider
        self._dpop_provider = dpop_provider
        self._agent_provider = agent_provider
        self._partner_registry = partner_registry
        self._enable_jit_provisioning = enable_jit_provisioning
        self._audit_handlers, self._audit_callback = build_audit_handlers(
            audit_config, self._providers()
        )
        self._secret_key = secret_key
        self._resource_constraint_validator = resource_constraint_validator
        self._validate_configuration()
        # The collaborators read the wiring above through this gateway on every call.
        self._sign_in = SignIn(self)
        self._sessions = Sessions(self, self._sign_in)
        self._pop = ProofOfPossession(self, self._sessions)
        self._users = Users(self)
        self._agents = Agents(self)

    # -- wiring ------------------------------------------------------------------------------
    def _emit_audit_event(self, event: AuditEvent) -> None:
        emit_audit_event(self._audit_handlers, event)

    def _validate_configuration(self) -> None:
        has_user_auth = self._auth_provider is not None or self._user_store is not None
        has_service_auth = self._api_key_provider is not None
        has_agent_auth = self._agent_provider is not None
        has_partner_registry = self._partner_registry is not None
        if not (has_user_auth or has_service_auth or has_agent_auth or has_partner_registry):
            raise ConfigurationError(
                "At least one provider must be configured: auth_provider, user_store, "
                "api_key_provider, agent_provider, or partner_registry"
            )
        if self._enable_jit_provisioning and self._user_store is None:
            raise ConfigurationError(
                "user_store must be configured when JIT provisioning is enabled"
            )

    @classmethod
    def from_fullstack_provider(
        cls,
        provider: FullstackProvider,
        enable_jit_provisioning: bool = False,
        dpop_provider: DPoPProvider | None = None,
    ) -> Self:
        """A gateway whose every user-facing role is `provider`, with the API key, agent and
        partner registry providers it offers (as attributes or by being one)."""
        from korva.core.protocols.agent import AgentProvider
        from korva.core.protocols.partner_registry import PartnerRegistryProvider

        api_key_provider = getattr(provider, "api_key_provider", None)
        agent_provider = getattr(provider, "agent_provider", None)
        if agent_provider is None and isinstance(provider, AgentProvider):
            agent_provider = provider
        partner_registry = getattr(provider, "partner_registry", None)
        if partner_registry is None and isinstance(provider, PartnerRegistryProvider):
            partner_registry = provider
        return cls(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            organization_provider=provider,
            api_key_provider=api_key_provider,
            agent_provider=agent_provider,
            partner_registry=partner_registry,
            dpop_provider=dpop_provider,
            enable_jit_provisioning=enable_jit_provisioning,
        )

    @classmethod
    def for_service_auth(cls, api_key_provider: ApiKeyProvider) -> Self:
        """A gateway for service-to-service calls: API keys only."""
        return cls(api_key_provider=api_key_provider)

    @property
    def auth_provider(self) -> AuthenticationProvider | None:
        """The authentication provider, or None."""
        return self._auth_provider

    @property
    def user_store(self) -> UserStoreProvider | None:
        """The user store, or None."""
        return self._user_store

    @property
    def session_provider(self) -> SessionProvider | None:
        """The session provider, or None."""
        return self._session_provider

    @property
    def organization_provider(self) -> OrganizationProvider | None:
        """The organization provider, or None."""
        return self._organization_provider

    @property
    def api_key_provider(self) -> ApiKeyProvider | None:
        """The API key provider, or None."""
        return self._api_key_provider

    @property
    def third_party_provider(self) -> ThirdPartyIntegrationProvider | None:
        """The third-party integration provider, or None."""
        return self._third_party_provider

    @property
    def dpop_provider(self) -> DPoPProvider | None:
        """The DPoP provider, or None."""
        return self._dpop_provider

    @property
    def agent_provider(self) -> AgentProvider | None:
        """The agent provider, or None."""
        return self._agent_provider

    @property
    def partner_registry(self) -> PartnerRegistryProvider | None:
        """The partner registry, or None."""
        return self._partner_registry

    @classmethod
    def for_agent_auth(
        cls,
        agent_provider: AgentProvider,
        secret_key: str,
        api_key_provider: ApiKeyProvider | None = None,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> Self:
        """A gateway for AI agents: the agent provider and the secret that signs delegation
        tokens, optionally with API keys and a resource-constraint validator."""
        return cls(
            agent_provider=agent_provider,
            api_key_provider=api_key_provider,
            secret_key=secret_key,
            resource_constraint_validator=resource_constraint_validator,
        )

    def _resolve_secret_key(self) -> str:
        if self._secret_key:
            return require_signing_key(self._secret_key)
        for provider in (self._session_provider, self._agent_provider):
            if provider is None:
                continue
            config = getattr(provider, "config", None)
            key = getattr(config, "secret_key", None) if config is not None else None
            if isinstance(key, str) and key:
                return require_signing_key(key)
        raise ConfigurationError(
            "No secret_key configured. Provide secret_key to IAMGateway, or use a session/agent "
            "provider whose config exposes secret_key."
        )

    # -- sign-in -----------------------------------------------------------------------------
    async def authenticate(
        self,
        credentials: Credentials,
        organization_id: str,
        ip_address: str | None = None,
        user_agent: str | None = None,
    ) -> AuthenticationResult:
        """Sign in with `credentials`: a session, the MFA hand-off (a pending result carrying the
        challenge), or a failure; the outcome is audited."""
        return await self._sign_in.authenticate(
            credentials, organization_id, ip_address, user_agent
        )

    async def authenticate_with_mfa(
        self,
        challenge_id: str,
        code: str,
        organization_id: str,
        external_identity: ExternalIdentity | None = None,
    ) -> AuthenticationResult:
        """Complete a sign-in that asked for MFA: verify `code` and that `external_identity` is
        the one handed out with `challenge_id`, then open a session."""
        return await self._sign_in.authenticate_with_mfa(
            challenge_id, code, organization_id, external_identity
        )

    # -- sessions ----------------------------------------------------------------------------
    async def create_dpop_bound_session(
        self, user: User, organization_id: str, dpop_thumbprint: str
    ) -> Result[AuthToken]:
        """A session bound to the client key of `dpop_thumbprint`; CONFIGURATION_ERROR when the
        session provider issues unbound tokens."""
        return await self._pop.create_dpop_bound_session(user, organization_id, dpop_thumbprint)

    async def validate_session(self, access_token: str, organization_id: str) -> Result[User]:
        """The user of a session token; a key-bound token needs its proof (DPOP_REQUIRED, see
        `validate_session_with_dpop`)."""
        return await self._sessions.validate_session(access_token, organization_id)

    async def validate_session_hybrid(
        self, access_token: str, organization_id: str
    ) -> Result[User]:
        """The user of a token validated by the identity provider and resolved in the user store;
        raises ProviderUnavailableError when the identity provider cannot be reached."""
        return await self._sessions.validate_session_hybrid(access_token, organization_id)

    async def validate_session_with_dpop(
        self,
        access_token: str,
        organization_id: str,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
    ) -> Result[User]:
        """The user of a session token presented with a DPoP proof for this request: the proof,
        the session and the token's key binding must all hold."""
        return await self._pop.validate_session_with_dpop(
            access_token, organization_id, dpop_proof, http_method, http_uri
        )

    async def validate_api_key_with_proof(
        self,
        key: str,
        *,
        http_method: str,
        http_uri: str,
        dpop_proof: str | None = None,
    ) -> Result[ApiKeyIdentity]:
        """The identity of an API key; a key bound to a client key also needs a DPoP proof for
        this request made with that key. The outcome is audited."""
        return await self._pop.validate_api_key_with_proof(key, http_method, http_uri, dpop_proof)

    async def refresh_session(self, refresh_token: str, organization_id: str) -> Result[AuthToken]:
        """New tokens for a refresh token; INVALID_TOKEN when it is invalid or expired."""
        return await self._sessions.refresh_session(refresh_token, organization_id)

    async def logout(
        self,
        access_token: str,
        organization_id: str,
        user_id: str | None = None,
        ip_address: str | None = None,
        user_agent: str | None = None,
    ) -> Result[None]:
        """Revoke the session of `access_token` (audited); SESSION_ERROR when it was not
        revoked."""
        return await self._sessions.logout(
            access_token, organization_id, user_id, ip_address, user_agent
        )

    # -- users and RBAC ----------------------------------------------------------------------
    async def get_user(self, user_id: str, organization_id: str) -> Result[User]:
        """The user with this identifier; USER_NOT_FOUND when there is none."""
        return await self._users.get_user(user_id, organization_id)

    async def get_user_by_email(self, email: str, organization_id: str) -> Result[User]:
        """The user with this email address; USER_NOT_FOUND when there is none."""
        return await self._users.get_user_by_email(email, organization_id)

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> Result[User]:
        """Apply the fields set in `user_data` (reserved metadata keys dropped) and return the
        updated user; store failures come back as failed results."""
        return await self._users.update_user(user_id, user_data, organization_id)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> Result[User]:
        """Create a user (reserved metadata keys dropped); store failures come back as failed
        results."""
        return await self._users.create_user(user_data, organization_id)

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> Result[User]:
        """Create a user who signs in with `password`; a refused password is a
        VALIDATION_ERROR."""
        return await self._users.create_user_with_password(user_data, password, organization_id)

    async def set_user_password(
        self, user_id: str, password: str, organization_id: str
    ) -> Result[None]:
        """Replace a user's password (audited); a refused password is a VALIDATION_ERROR."""
        return await self._users.set_user_password(user_id, password, organization_id)

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> Result[bool]:
        """Whether the user holds `permission` (on `resource_id`, if given); a denial is a
        success holding False."""
        return await self._users.check_permission(user_id, permission, organization_id, resource_id)

    async def get_user_roles(self, user_id: str, organization_id: str) -> Result[list[str]]:
        """The names of the user's roles in the organization."""
        return await self._users.get_user_roles(user_id, organization_id)

    async def get_user_permissions(self, user_id: str, organization_id: str) -> Result[list[str]]:
        """The user's permissions in the organization, as the user store reports them."""
        return await self._users.get_user_permissions(user_id, organization_id)

    # -- agents and delegation ---------------------------------------------------------------
    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        """Register an agent and return its identity (audited)."""
        return await self._agents.register_agent(registration)

    async def delegate_to_agent(
        self,
        principal_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        principal_scope: DelegationScope | None = None,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        """A delegation token handing `scope` of the principal's rights to the agent for `task`;
        the grant or its refusal is audited."""
        return await self._agents.delegate_to_agent(
            principal_token, agent_id, task, scope, principal_scope, agent
        )

    def mint_principal_jwt(
        self,
        sub: str,
        ttl_seconds: int = 60,
        extra_claims: Mapping[str, Any] | None = None,
    ) -> Result[str]:
        """A short-lived principal token for `sub`, signed with the gateway's secret, to start a
        delegation chain; CONFIGURATION_ERROR without a secret."""
        return self._agents.mint_principal_jwt(sub, ttl_seconds, extra_claims)

    async def validate_delegation_token(self, token: str) -> Result[DelegationToken]:
        """The verified delegation token; a refusal is audited."""
        return await self._agents.validate_delegation_token(token)

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        """Revoke an agent for good (the kill switch); audited."""
        return await self._agents.revoke_agent(agent_id, organization_id)

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Suspend an agent until it is reactivated; audited."""
        return await self._agents.suspend_agent(agent_id, organization_id)

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        """Reactivate a suspended agent; audited."""
        return await self._agents.reactivate_agent(agent_id, organization_id)

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        """The agents matching the filters; an empty list without an agent provider."""
        return await self._agents.list_agents(
            organization_id, owner_user_id, agent_type, include_revoked
        )

    # -- health and lifecycle ----------------------------------------------------------------
    async def _check_provider_health(self, provider: Any) -> bool:
        try:
            return await provider.health_check()
        except Exception:
            # A provider whose check fails in any way is reported unhealthy.
            return False

    async def health_check(self) -> Result[dict[str, bool]]:
        """Each configured provider's health by role name (the partner registry is not asked)."""
        results: dict[str, bool] = {}
        for key, provider in (
            ("auth_provider", self._auth_provider),
            ("user_store", self._user_store),
            ("session_provider", self._session_provider),
            ("organization_provider", self._organization_provider),
            ("api_key_provider", self._api_key_provider),
            ("third_party_provider", self._third_party_provider),
            ("dpop_provider", self._dpop_provider),
            ("agent_provider", self._agent_provider),
        ):
            if provider is None:
                continue
            results[key] = await self._check_provider_health(provider)
        return Result.ok(results)

    def _providers(self) -> tuple[Any, ...]:
        # Constructor order: the order of audit wiring, initialisation and closing.
        return (
            self._auth_provider,
            self._user_store,
            self._session_provider,
            self._organization_provider,
            self._api_key_provider,
            self._third_party_provider,
            self._dpop_provider,
            self._agent_provider,
            self._partner_registry,
        )

    async def initialize(self) -> None:
        """Initialise every provider that needs it, each instance once, in constructor order."""
        from korva.core.protocols import SupportsInitialize

        for provider in distinct(self._providers()):
            if isinstance(provider, SupportsInitialize):
                await provider.initialize()
        return None

    async def close(self) -> None:
        """Close every provider, each instance once; raises the first failure after all were
        closed."""
        # Every provider gets its close() even when an earlier one fails: closing flushes
        # buffered audit events, which must not be lost.
        first_error: BaseException | None = None
        for provider in distinct(self._providers()):
            if not hasattr(provider, "close"):
                continue
            try:
                await provider.close()
            except Exception as exc:
                logger.exception("Error closing provider %s", type(provider).__name__)
                if first_error is None:
                    first_error = exc
        if first_error is not None:
            raise first_error
        return None
