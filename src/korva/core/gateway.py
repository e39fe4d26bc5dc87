"""The gateway: one object through which applications reach every configured provider."""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import logging
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Self

from korva.core.audit_context import get_audit_context
from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    InvalidCredentialsError,
    InvalidTokenError,
    JITProvisioningError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_agent_registered_event,
    create_delegation_created_event,
    create_login_error_event,
    create_login_success_event,
)
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import AuthenticationResult, ErrorCode, Result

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
    from korva.core.types.auth import AuthToken, ExternalIdentity
    from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext
    from korva.core.types.inputs import Credentials
    from korva.core.types.user import User

logger = logging.getLogger(__name__)

_ERR_FAILED_TO_CREATE_SESSION = "Failed to create session"
_ERR_NO_AGENT_PROVIDER = "No agent provider configured."
_ERR_NO_SESSION_PROVIDER = "No session provider configured"
_ERR_USER_NOT_FOUND = "User not found"
_ERR_USER_STORE_NOT_CONFIGURED = "User store not configured"

_RESERVED_METADATA_KEYS: frozenset[str] = frozenset({"is_platform_admin", "created_via"})

type _T_UserInput = UserCreateInput | UserUpdateInput

# The pending MFA result carries the external identity back to the caller; this tag binds it to
# the challenge so that completion cannot be pointed at someone else's identity.
_MFA_BINDING_ATTRIBUTE = "korva_mfa_binding"


def _strip_reserved_metadata(
    user_data: _T_UserInput, operation: str, user_id: str | None = None
) -> _T_UserInput:
    metadata = user_data.metadata
    if not metadata:
        return user_data
    stripped = {k: v for k, v in metadata.items() if k not in _RESERVED_METADATA_KEYS}
    if len(stripped) == len(metadata):
        return user_data
    stripped_keys = list(_RESERVED_METADATA_KEYS.intersection(metadata.keys()))
    extra: dict[str, Any] = {"stripped_keys": stripped_keys}
    if user_id:
        extra["user_id"] = user_id
    logger.warning("Reserved metadata keys stripped from " + operation, extra=extra)
    return user_data.model_copy(update={"metadata": stripped or None})


def _mfa_binding_tag(
    secret: str, challenge_id: str, organization_id: str, provider_id: str, external_id: str
) -> str:
    message = json.dumps(
        [challenge_id, organization_id, provider_id, external_id], separators=(",", ":")
    ).encode("utf-8")
    return hmac.new(secret.encode("utf-8", "surrogatepass"), message, hashlib.sha256).hexdigest()


def _is_proof_bound_token(access_token: str) -> bool:
    """Whether a JWT access token declares a proof-of-possession key binding.

    Only the unverified payload is read: the answer can only refuse a token, never admit one.
    """
    if not isinstance(access_token, str) or access_token.count(".") != 2:
        return False
    segment = access_token.split(".")[1]
    try:
        raw = base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))
        claims = json.loads(raw)
    except (ValueError, binascii.Error, UnicodeDecodeError, RecursionError):
        return False
    if not isinstance(claims, dict):
        return False
    cnf = claims.get("cnf")
    if isinstance(cnf, dict) and cnf.get("jkt"):
        return True
    token_type = claims.get("token_type")
    return isinstance(token_type, str) and token_type.lower() == "dpop"


def _distinct(providers: tuple[Any, ...]) -> list[Any]:
    """The configured providers, each instance once, at the position of its first role."""
    seen: set[int] = set()
    distinct: list[Any] = []
    for provider in providers:
        if provider is None or id(provider) in seen:
            continue
        seen.add(id(provider))
        distinct.append(provider)
    return distinct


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
        self._audit_handlers, self._audit_callback = self._build_audit_handlers(
            audit_config, self._providers()
        )
        self._secret_key = secret_key
        self._resource_constraint_validator = resource_constraint_validator
        self._validate_configuration()

    # -- wiring ------------------------------------------------------------------------------
    @staticmethod
    def _build_audit_handlers(
        audit_config: AuditConfig | None, providers: tuple[Any, ...]
    ) -> tuple[list[AuditHandler], Callable[[AuditEvent], None] | None]:
        if audit_config is not None:
            handlers = list(audit_config.handlers)
            callback = audit_config.callback
            if callback is not None:
                from korva.core.audit_handlers import CallbackAuditHandler

                handlers.append(CallbackAuditHandler(callback))
            return handlers, callback
        return IAMGateway._auto_wire_audit_handlers(providers), None

    @staticmethod
    def _auto_wire_audit_handlers(providers: tuple[Any, ...]) -> list[AuditHandler]:
        handlers: list[AuditHandler] = []
        for provider in _distinct(providers):
            handler = IAMGateway._try_build_audit_handler(provider)
            if handler is not None:
                handlers.append(handler)
        return handlers

    @staticmethod
    def _try_build_audit_handler(provider: Any) -> AuditHandler | None:
        factory = getattr(provider, "create_audit_handler", None)
        if factory is None:
            return None
        try:
            return factory()
        except Exception:
            logger.exception(
                "Failed to build audit handler from provider %s; skipping auto-wire for this "
                "provider",
                type(provider).__name__,
            )
            return None

    def _emit_audit_event(self, event: AuditEvent) -> None:
        ctx = get_audit_context()
        if ctx is not None:
            if event.ip_address is None and ctx.ip_address is not None:
                event.ip_address = ctx.ip_address
            if event.user_agent is None and ctx.user_agent is not None:
                event.user_agent = ctx.user_agent
        for handler in self._audit_handlers:
            try:
                handler.handle(event)
            except Exception:
                logger.exception("Error in audit handler %s", type(handler).__name__)
        return None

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
        return cls(api_key_provider=api_key_provider)

    @property
    def auth_provider(self) -> AuthenticationProvider | None:
        return self._auth_provider

    @property
    def user_store(self) -> UserStoreProvider | None:
        return self._user_store

    @property
    def session_provider(self) -> SessionProvider | None:
        return self._session_provider

    @property
    def organization_provider(self) -> OrganizationProvider | None:
        return self._organization_provider

    @property
    def api_key_provider(self) -> ApiKeyProvider | None:
        return self._api_key_provider

    @property
    def third_party_provider(self) -> ThirdPartyIntegrationProvider | None:
        return self._third_party_provider

    @property
    def dpop_provider(self) -> DPoPProvider | None:
        return self._dpop_provider

    @property
    def agent_provider(self) -> AgentProvider | None:
        return self._agent_provider

    @property
    def partner_registry(self) -> PartnerRegistryProvider | None:
        return self._partner_registry

    @classmethod
    def for_agent_auth(
        cls,
        agent_provider: AgentProvider,
        secret_key: str,
        api_key_provider: ApiKeyProvider | None = None,
        resource_constraint_validator: ResourceConstraintValidator | None = None,
    ) -> Self:
        return cls(
            agent_provider=agent_provider,
            api_key_provider=api_key_provider,
            secret_key=secret_key,
            resource_constraint_validator=resource_constraint_validator,
        )

    def _resolve_secret_key(self) -> str:
        if self._secret_key:
            return self._secret_key
        for provider in (self._session_provider, self._agent_provider):
            if provider is None:
                continue
            config = getattr(provider, "config", None)
            key = getattr(config, "secret_key", None) if config is not None else None
            if isinstance(key, str) and key:
                return key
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
        provider = self._auth_provider
        if provider is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.NO_AUTH_PROVIDER, "No authentication provider configured"
            )
        provider_type = getattr(provider, "provider_type", "unknown")
        provider_id = getattr(provider, "provider_id", None)
        try:
            external_identity = await provider.authenticate(
                credentials, organization_id=organization_id
            )
            logger.info(
                "Authentication successful",
                extra={
                    "provider_type": external_identity.provider_type,
                    "external_id": "[REDACTED]",
                    "organization_id": organization_id,
                },
            )
        except AuthenticationError as exc:
            logger.warning("Authentication failed", extra={"error": str(exc)})
            self._emit_audit_event(
                create_login_error_event(
                    error_code="authentication_failed",
                    provider_type=provider_type,
                    provider_id=provider_id,
                    ip_address=ip_address,
                    user_agent=user_agent,
                    organization_id=organization_id,
                )
            )
            return AuthenticationResult.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except Exception as exc:
            logger.exception("Unexpected error during authentication")
            self._emit_audit_event(
                create_login_error_event(
                    error_code="internal_error",
                    provider_type=provider_type,
                    provider_id=provider_id,
                    ip_address=ip_address,
                    user_agent=user_agent,
                    organization_id=organization_id,
                )
            )
            return AuthenticationResult.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

        user = await self._resolve_user(external_identity, organization_id=organization_id)
        if user is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.USER_NOT_FOUND, "User could not be found or created"
            )

        if await provider.is_mfa_required(user.id, organization_id) and (
            await provider.is_mfa_enabled(user.id, organization_id)
        ):
            challenge_id = await provider.create_mfa_challenge(user.id, organization_id)
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.MFA_CHALLENGE_CREATED,
                    severity=AuditSeverity.INFO,
                    user_id=user.id,
                    organization_id=organization_id,
                    provider_type=provider_type,
                    provider_id=provider_id,
                    ip_address=ip_address,
                    user_agent=user_agent,
                    message="MFA challenge created",
                )
            )
            pending_identity = self._bind_mfa_identity(
                external_identity, challenge_id, organization_id
            )
            return AuthenticationResult.mfa_required(challenge_id, pending_identity)

        token = await self._create_session(user, organization_id=organization_id)
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _ERR_FAILED_TO_CREATE_SESSION
            )
        self._emit_audit_event(
            create_login_success_event(
                user_id=user.id,
                provider_type=provider_type,
                provider_id=provider_id,
                ip_address=ip_address,
                user_agent=user_agent,
                organization_id=organization_id,
            )
        )
        return AuthenticationResult.success(
            user=user, token=token, external_identity=external_identity
        )

    def _bind_mfa_identity(
        self, external_identity: ExternalIdentity, challenge_id: str, organization_id: str
    ) -> ExternalIdentity:
        try:
            secret = self._resolve_secret_key()
        except ConfigurationError:
            # Without a secret the hand-off still happens; completion is then refused.
            return external_identity
        tag = _mfa_binding_tag(
            secret,
            str(challenge_id),
            organization_id,
            external_identity.provider_id,
            external_identity.external_id,
        )
        attributes = dict(external_identity.attributes or {})
        attributes[_MFA_BINDING_ATTRIBUTE] = tag
        return external_identity.model_copy(update={"attributes": attributes})

    def _check_mfa_binding(
        self, external_identity: ExternalIdentity, challenge_id: str, organization_id: str
    ) -> AuthenticationResult | ExternalIdentity:
        try:
            secret = self._resolve_secret_key()
        except ConfigurationError:
            return AuthenticationResult.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                "MFA completion needs a secret_key to verify the pending sign-in",
            )
        attributes = dict(external_identity.attributes or {})
        presented = attributes.pop(_MFA_BINDING_ATTRIBUTE, None)
        expected = _mfa_binding_tag(
            secret,
            str(challenge_id),
            organization_id,
            str(external_identity.provider_id),
            str(external_identity.external_id),
        )
        if not isinstance(presented, str) or not hmac.compare_digest(
            presented.encode("utf-8", "surrogatepass"), expected.encode("ascii")
        ):
            return AuthenticationResult.err_from_code(
                ErrorCode.INVALID_CREDENTIALS,
                "External identity does not belong to this MFA challenge",
            )
        return external_identity.model_copy(update={"attributes": attributes})

    async def authenticate_with_mfa(
        self,
        challenge_id: str,
        code: str,
        organization_id: str,
        external_identity: ExternalIdentity | None = None,
    ) -> AuthenticationResult:
        provider = self._auth_provider
        if provider is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.MFA_NOT_CONFIGURED, "Auth provider not configured"
            )
        if not await provider.verify_mfa_challenge(challenge_id, code):
            return AuthenticationResult.err_from_code(
                ErrorCode.MFA_VERIFICATION_FAILED, "MFA verification failed"
            )
        if external_identity is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.INVALID_STATE, "External identity is required"
            )
        checked = self._check_mfa_binding(external_identity, challenge_id, organization_id)
        if isinstance(checked, AuthenticationResult):
            return checked
        user = await self._resolve_user(checked, organization_id=organization_id)
        if user is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.USER_NOT_FOUND, "User could not be found"
            )
        token = await self._create_session(user, organization_id=organization_id)
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _ERR_FAILED_TO_CREATE_SESSION
            )
        return AuthenticationResult.success(user=user, token=token, external_identity=checked)

    async def _resolve_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        store = self._user_store
        if store is None:
            return None
        user = await store.get_user_by_external_identity(
            external_identity, organization_id=organization_id
        )
        if user is not None:
            return user
        if external_identity.email:
            user = await store.get_user_by_email(
                external_identity.email, organization_id=organization_id
            )
            if user is not None:
                await store.link_external_identity(
                    user.id, external_identity, organization_id=organization_id
                )
                return user
        if self._enable_jit_provisioning:
            return await self._jit_provision_user(
                external_identity, organization_id=organization_id
            )
        return None

    async def _jit_provision_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        store = self._user_store
        if store is None:
            return None
        created: User | None = None
        linked = False
        try:
            user_input = UserCreateInput(
                email=external_identity.email,
                username=external_identity.username,
                display_name=external_identity.display_name,
                first_name=external_identity.first_name,
                last_name=external_identity.last_name,
                is_verified=True,
            )
            created = await store.create_user(user_input, organization_id=organization_id)
            await store.link_external_identity(
                created.id, external_identity, organization_id=organization_id
            )
            linked = True
            logger.info(
                "JIT provisioned new user",
                extra={
                    "user_id": created.id,
                    "provider_type": external_identity.provider_type,
                    "organization_id": organization_id,
                },
            )
            return created
        except JITProvisioningError:
            logger.exception("JIT provisioning failed")
        except Exception:
            logger.exception("Unexpected error during JIT provisioning")
        if created is not None and not linked:
            await self._discard_provisioned_user(created, organization_id)
        return None

    async def _discard_provisioned_user(self, user: User, organization_id: str) -> None:
        # A user created without its identity link would be an orphan that the next sign-in
        # duplicates; remove it, best effort.
        delete = getattr(self._user_store, "delete_user", None)
        if delete is None:
            return
        try:
            await delete(user.id, organization_id=organization_id)
        except Exception:
            logger.exception(
                "Failed to remove a user left unlinked by JIT provisioning",
                extra={"user_id": user.id, "organization_id": organization_id},
            )

    async def _create_session(self, user: User, organization_id: str) -> AuthToken | None:
        provider = self._session_provider
        if provider is None:
            return None
        try:
            return await provider.create_session(user, organization_id=organization_id)
        except Exception:
            logger.exception("Failed to create session")
            return None

    # -- sessions ----------------------------------------------------------------------------
    async def create_dpop_bound_session(
        self, user: User, organization_id: str, dpop_thumbprint: str
    ) -> Result[AuthToken]:
        provider = self._session_provider
        if provider is None:
            return Result.err_from_code(ErrorCode.NO_SESSION_PROVIDER, _ERR_NO_SESSION_PROVIDER)
        try:
            token = await provider.create_session(
                user, organization_id=organization_id, dpop_thumbprint=dpop_thumbprint
            )
        except Exception as exc:
            logger.exception("Failed to create DPoP-bound session")
            return Result.err_from_exception(exc, ErrorCode.SESSION_ERROR)
        if token.token_type != "DPoP":
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                "Configured session provider does not support DPoP-bound tokens",
            )
        return Result.ok(token)

    async def validate_session(self, access_token: str, organization_id: str) -> Result[User]:
        if self._session_provider is None:
            return Result.err_from_code(ErrorCode.NO_SESSION_PROVIDER, _ERR_NO_SESSION_PROVIDER)
        if _is_proof_bound_token(access_token):
            # A key-bound token presented without its proof is exactly what binding prevents.
            return Result.err_from_code(
                ErrorCode.DPOP_REQUIRED, "DPoP proof required for this session token"
            )
        return await self._validate_session_token(access_token, organization_id)

    async def _validate_session_token(
        self, access_token: str, organization_id: str
    ) -> Result[User]:
        provider = self._session_provider
        if provider is None:
            return Result.err_from_code(ErrorCode.NO_SESSION_PROVIDER, _ERR_NO_SESSION_PROVIDER)
        user = await provider.validate_session(access_token, organization_id=organization_id)
        if user is None:
            return Result.err_from_code(ErrorCode.SESSION_NOT_FOUND, "Session not found or invalid")
        return Result.ok(user)

    async def validate_session_hybrid(
        self, access_token: str, organization_id: str
    ) -> Result[User]:
        if self._auth_provider is None:
            logger.warning("No auth provider configured for hybrid validation")
            return Result.err_from_code(
                ErrorCode.NO_AUTH_PROVIDER, "No auth provider configured for hybrid validation"
            )
        if self._user_store is None:
            logger.warning("No user store configured for hybrid validation")
            return Result.err_from_code(
                ErrorCode.NO_USER_STORE, "No user store configured for hybrid validation"
            )
        try:
            external_identity = await self._auth_provider.validate_token(
                access_token, organization_id=organization_id
            )
            if external_identity is None:
                logger.debug("Token validation failed - invalid or expired token")
                return Result.err_from_code(
                    ErrorCode.INVALID_TOKEN, "Token validation failed - invalid or expired token"
                )
            user = await self._resolve_user(external_identity, organization_id=organization_id)
            if user is None:
                logger.debug("User not found and JIT provisioning disabled or failed")
                return Result.err_from_code(
                    ErrorCode.USER_NOT_FOUND,
                    "User not found and JIT provisioning disabled or failed",
                )
            return Result.ok(user)
        except InvalidTokenError as exc:
            logger.debug("Token validation failed - invalid token format or signature")
            return Result.err_from_exception(exc, ErrorCode.INVALID_TOKEN)
        except ProviderUnavailableError as exc:
            logger.error(
                "Auth provider unavailable during hybrid validation",
                extra={"error_type": type(exc).__name__},
            )
            raise
        except AuthenticationError as exc:
            logger.debug("Token validation failed - authentication error")
            return Result.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except Exception as exc:
            logger.exception("Unexpected error during hybrid session validation")
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

    async def validate_session_with_dpop(
        self,
        access_token: str,
        organization_id: str,
        dpop_proof: str,
        http_method: str,
        http_uri: str,
    ) -> Result[User]:
        dpop = self._dpop_provider
        if dpop is None:
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, "No DPoP provider configured"
            )
        proof_result = await dpop.validate_dpop_proof(
            dpop_proof=dpop_proof,
            http_method=http_method,
            http_uri=http_uri,
            access_token=access_token,
        )
        if proof_result.is_err:
            return Result.err(proof_result.error)
        claims = proof_result.value
        session_result = await self._validate_session_token(access_token, organization_id)
        if session_result.is_err:
            return session_result
        binding = await dpop.validate_token_binding(
            access_token=access_token, jwk_thumbprint=claims.jwk_thumbprint
        )
        if binding.is_err:
            return Result.err(binding.error)
        return session_result

    def _emit_api_key_event(
        self,
        event_type: AuditEventType,
        identity: ApiKeyIdentity | None = None,
        error_code: str | None = None,
        message: str | None = None,
    ) -> None:
        severity = (
            AuditSeverity.INFO
            if event_type == AuditEventType.API_KEY_VALIDATED
            else AuditSeverity.WARNING
        )
        self._emit_audit_event(
            AuditEvent(
                event_type=event_type,
                severity=severity,
                organization_id=identity.organization_id if identity is not None else None,
                user_id=identity.user_id if identity is not None else None,
                resource_id=identity.api_key_id if identity is not None else None,
                error_code=error_code,
                message=message,
            )
        )

    async def validate_api_key_with_proof(
        self,
        key: str,
        *,
        http_method: str,
        http_uri: str,
        dpop_proof: str | None = None,
    ) -> Result[ApiKeyIdentity]:
        from korva.core.types.api_key import KeyBindingMode

        provider = self._api_key_provider
        if provider is None:
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, "No API key provider configured"
            )
        identity = await provider.validate_api_key(key)
        if identity is None:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                error_code="api_key_invalid",
                message="Invalid API key",
            )
            return Result.err_from_code(ErrorCode.API_KEY_INVALID, "Invalid API key")
        if identity.binding_mode == KeyBindingMode.BEARER:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATED, identity, message="API key validated"
            )
            return Result.ok(identity)
        if identity.binding_mode != KeyBindingMode.DPOP:
            mode = getattr(identity.binding_mode, "value", identity.binding_mode)
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, f"Binding mode '{mode}' is not yet supported"
            )
        dpop = self._dpop_provider
        if dpop is None:
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR, "No DPoP provider configured"
            )
        if not dpop_proof:
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity,
                error_code="dpop_required",
                message="DPoP proof required for sender-constrained API key",
            )
            return Result.err_from_code(
                ErrorCode.DPOP_REQUIRED, "DPoP proof required for this API key"
            )
        proof_result = await dpop.validate_dpop_proof(
            dpop_proof=dpop_proof, http_method=http_method, http_uri=http_uri, access_token=key
        )
        if proof_result.is_err:
            error = proof_result.error
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity,
                error_code=getattr(error.code, "value", error.code),
                message="DPoP proof rejected",
            )
            return Result.err(error)
        thumbprint = proof_result.value.jwk_thumbprint
        bound = identity.bound_jkt
        if (
            not bound
            or not isinstance(thumbprint, str)
            or not hmac.compare_digest(thumbprint.encode("utf-8"), bound.encode("utf-8"))
        ):
            self._emit_api_key_event(
                AuditEventType.API_KEY_VALIDATION_FAILED,
                identity,
                error_code="dpop_key_mismatch",
                message="DPoP key does not match API key binding",
            )
            return Result.err_from_code(
                ErrorCode.DPOP_KEY_MISMATCH, "DPoP key does not match API key binding"
            )
        self._emit_api_key_event(
            AuditEventType.API_KEY_VALIDATED, identity, message="API key validated (DPoP)"
        )
        return Result.ok(identity)

    async def refresh_session(self, refresh_token: str, organization_id: str) -> Result[AuthToken]:
        provider = self._session_provider
        if provider is None:
            return Result.err_from_code(ErrorCode.NO_SESSION_PROVIDER, _ERR_NO_SESSION_PROVIDER)
        token = await provider.refresh_session(refresh_token, organization_id=organization_id)
        if token is None:
            return Result.err_from_code(
                ErrorCode.INVALID_TOKEN, "Refresh token is invalid or expired"
            )
        return Result.ok(token)

    async def logout(
        self,
        access_token: str,
        organization_id: str,
        user_id: str | None = None,
        ip_address: str | None = None,
        user_agent: str | None = None,
    ) -> Result[None]:
        provider = self._session_provider
        if provider is None:
            return Result.err_from_code(ErrorCode.NO_SESSION_PROVIDER, _ERR_NO_SESSION_PROVIDER)
        if await provider.revoke_session(access_token, organization_id=organization_id):
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.LOGOUT,
                    severity=AuditSeverity.INFO,
                    user_id=user_id,
                    organization_id=organization_id,
                    ip_address=ip_address,
                    user_agent=user_agent,
                    message="User logged out",
                )
            )
            return Result.ok(None)
        return Result.err_from_code(ErrorCode.SESSION_ERROR, "Failed to revoke session")

    # -- users and RBAC ----------------------------------------------------------------------
    def _no_user_store(self) -> Result[Any]:
        return Result.err_from_code(ErrorCode.NO_USER_STORE, _ERR_USER_STORE_NOT_CONFIGURED)

    async def get_user(self, user_id: str, organization_id: str) -> Result[User]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        user = await store.get_user_by_id(user_id, organization_id=organization_id)
        if user is None:
            logger.warning(
                "User not found", extra={"user_id": user_id, "organization_id": organization_id}
            )
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _ERR_USER_NOT_FOUND)
        return Result.ok(user)

    async def get_user_by_email(self, email: str, organization_id: str) -> Result[User]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        user = await store.get_user_by_email(email, organization_id=organization_id)
        if user is None:
            logger.warning("User not found by email", extra={"organization_id": organization_id})
            return Result.err_from_code(ErrorCode.USER_NOT_FOUND, _ERR_USER_NOT_FOUND)
        return Result.ok(user)

    async def update_user(
        self, user_id: str, user_data: UserUpdateInput, organization_id: str
    ) -> Result[User]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        user_data = _strip_reserved_metadata(user_data, "update_user", user_id)
        try:
            user = await store.update_user(user_id, user_data, organization_id=organization_id)
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.USER_UPDATED,
                    severity=AuditSeverity.INFO,
                    user_id=user.id,
                    organization_id=organization_id,
                    message=f"User updated: {user.id}",
                    details={"updated_fields": list(user_data.to_dict().keys())},
                )
            )
            return Result.ok(user)
        except UserNotFoundError as exc:
            return Result.err_from_exception(exc, ErrorCode.USER_NOT_FOUND)
        except ValidationError as exc:
            return Result.err_from_exception(exc, ErrorCode.VALIDATION_ERROR)
        except Exception as exc:
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

    async def create_user(self, user_data: UserCreateInput, organization_id: str) -> Result[User]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        user_data = _strip_reserved_metadata(user_data, "create_user")
        try:
            user = await store.create_user(user_data, organization_id=organization_id)
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.USER_CREATED,
                    severity=AuditSeverity.INFO,
                    user_id=user.id,
                    organization_id=organization_id,
                    message=f"User created: {user.id}",
                )
            )
            return Result.ok(user)
        except UserAlreadyExistsError as exc:
            return Result.err_from_exception(exc, ErrorCode.USER_ALREADY_EXISTS)
        except ValidationError as exc:
            return Result.err_from_exception(exc, ErrorCode.VALIDATION_ERROR)
        except Exception as exc:
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

    async def create_user_with_password(
        self, user_data: UserCreateInput, password: str, organization_id: str
    ) -> Result[User]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        user_data = _strip_reserved_metadata(user_data, "create_user_with_password")
        try:
            user = await store.create_user_with_password(
                user_data, password, organization_id=organization_id
            )
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.USER_CREATED,
                    severity=AuditSeverity.INFO,
                    user_id=user.id,
                    organization_id=organization_id,
                    message="User created with password",
                )
            )
            return Result.ok(user)
        except UserAlreadyExistsError as exc:
            return Result.err_from_exception(exc, ErrorCode.USER_ALREADY_EXISTS)
        except ValidationError as exc:
            return Result.err_from_exception(exc, ErrorCode.VALIDATION_ERROR)
        except InvalidCredentialsError as exc:
            return Result.err_from_exception(exc, ErrorCode.VALIDATION_ERROR)
        except Exception as exc:
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

    async def set_user_password(
        self, user_id: str, password: str, organization_id: str
    ) -> Result[None]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        try:
            updated = await store.set_user_password(
                user_id, password, organization_id=organization_id
            )
        except UserNotFoundError as exc:
            return Result.err_from_exception(exc, ErrorCode.USER_NOT_FOUND)
        except (InvalidCredentialsError, ValidationError) as exc:
            return Result.err_from_exception(exc, ErrorCode.VALIDATION_ERROR)
        except Exception as exc:
            return Result.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)
        if not updated:
            return Result.err_from_code(
                ErrorCode.INTERNAL_ERROR, f"Failed to set password for user '{user_id}'."
            )
        self._emit_audit_event(
            AuditEvent(
                event_type=AuditEventType.CREDENTIAL_PASSWORD_UPDATED,
                severity=AuditSeverity.INFO,
                user_id=user_id,
                organization_id=organization_id,
                message="User password updated",
            )
        )
        return Result.ok(None)

    async def check_permission(
        self,
        user_id: str,
        permission: str,
        organization_id: str,
        resource_id: str | None = None,
    ) -> Result[bool]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        allowed = await store.check_permission(user_id, permission, organization_id, resource_id)
        return Result.ok(allowed)

    async def get_user_roles(self, user_id: str, organization_id: str) -> Result[list[str]]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        return Result.ok(await store.get_user_roles(user_id, organization_id))

    async def get_user_permissions(self, user_id: str, organization_id: str) -> Result[list[str]]:
        store = self._user_store
        if store is None:
            return self._no_user_store()
        return Result.ok(await store.get_user_permissions(user_id, organization_id))

    # -- agents and delegation ---------------------------------------------------------------
    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        provider = self._agent_provider
        if provider is None:
            return Result.err_from_code(
                ErrorCode.NO_AGENT_PROVIDER, "No agent provider configured. Cannot register agents."
            )
        result = await provider.register_agent(registration)
        if result.is_ok and self._audit_handlers:
            identity = result.value
            self._emit_audit_event(
                create_agent_registered_event(
                    agent_id=identity.id,
                    agent_name=identity.name,
                    owner_user_id=identity.owner_user_id,
                    organization_id=identity.operator_org_id,
                )
            )
        return result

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
        provider = self._agent_provider
        if provider is None:
            return Result.err_from_code(
                ErrorCode.NO_AGENT_PROVIDER,
                "No agent provider configured. Cannot create delegation tokens.",
            )
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        result = await provider.create_delegation_token(
            principal_token=principal_token,
            agent_id=agent_id,
            task=task,
            scope=scope,
            secret_key=secret_key,
            resource_constraint_validator=self._resource_constraint_validator,
            principal_scope=principal_scope,
            agent=agent,
        )
        if not self._audit_handlers:
            return result
        if result.is_ok:
            links = result.value.chain.links
            delegator = links[-2].principal_id if len(links) >= 2 else "unknown"
            self._emit_audit_event(
                create_delegation_created_event(
                    principal_id=delegator,
                    agent_id=agent_id,
                    task_id=task.id,
                    scopes=scope.scopes,
                )
            )
        else:
            error = result.error
            error_to_event = {
                ErrorCode.SCOPE_ESCALATION_DENIED: AuditEventType.DELEGATION_SCOPE_ESCALATION_DENIED,
                ErrorCode.DELEGATION_DEPTH_EXCEEDED: AuditEventType.DELEGATION_DEPTH_EXCEEDED,
                ErrorCode.RESOURCE_CONSTRAINT_VIOLATION: (
                    AuditEventType.DELEGATION_RESOURCE_CONSTRAINT_DENIED
                ),
            }
            event_type = error_to_event.get(error.code, AuditEventType.DELEGATION_DENIED)
            self._emit_audit_event(
                AuditEvent(
                    event_type=event_type,
                    severity=AuditSeverity.WARNING,
                    resource_id=agent_id,
                    error_code=error.code,
                    message=f"Delegation denied: {error.message}",
                    details={"agent_id": agent_id, "task_id": task.id},
                )
            )
        return result

    def mint_principal_jwt(
        self,
        sub: str,
        ttl_seconds: int = 60,
        extra_claims: Mapping[str, Any] | None = None,
    ) -> Result[str]:
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        from korva.core.delegation_utils import mint_principal_jwt

        token = mint_principal_jwt(
            sub=sub, secret_key=secret_key, ttl_seconds=ttl_seconds, extra_claims=extra_claims
        )
        return Result.ok(token)

    async def validate_delegation_token(self, token: str) -> Result[DelegationToken]:
        provider = self._agent_provider
        if provider is None:
            return Result.err_from_code(
                ErrorCode.NO_AGENT_PROVIDER,
                "No agent provider configured. Cannot validate delegation tokens.",
            )
        try:
            secret_key = self._resolve_secret_key()
        except ConfigurationError as exc:
            return Result.err_from_code(ErrorCode.CONFIGURATION_ERROR, str(exc))
        result = await provider.validate_delegation_token(token, secret_key)
        if result.is_err and self._audit_handlers:
            error = result.error
            self._emit_audit_event(
                AuditEvent(
                    event_type=AuditEventType.DELEGATION_VALIDATION_FAILED,
                    severity=AuditSeverity.WARNING,
                    error_code=error.code,
                    message=f"Delegation token validation failed: {error.message}",
                )
            )
        return result

    async def _agent_lifecycle(
        self,
        operation: str,
        agent_id: str,
        organization_id: str | None,
        event_type: AuditEventType,
        severity: AuditSeverity,
        message: str,
    ) -> Result[None]:
        provider = self._agent_provider
        if provider is None:
            return Result.err_from_code(ErrorCode.NO_AGENT_PROVIDER, _ERR_NO_AGENT_PROVIDER)
        result = await getattr(provider, operation)(agent_id, organization_id)
        if result.is_ok and self._audit_handlers:
            self._emit_audit_event(
                AuditEvent(
                    event_type=event_type,
                    severity=severity,
                    resource_id=agent_id,
                    message=message,
                )
            )
        return result

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        return await self._agent_lifecycle(
            "revoke_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REVOKED,
            AuditSeverity.WARNING,
            f"Agent {agent_id} revoked (kill switch)",
        )

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return await self._agent_lifecycle(
            "suspend_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_SUSPENDED,
            AuditSeverity.WARNING,
            f"Agent {agent_id} suspended",
        )

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return await self._agent_lifecycle(
            "reactivate_agent",
            agent_id,
            organization_id,
            AuditEventType.AGENT_REACTIVATED,
            AuditSeverity.INFO,
            f"Agent {agent_id} reactivated",
        )

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        provider = self._agent_provider
        if provider is None:
            return []
        return await provider.list_agents(
            organization_id=organization_id,
            owner_user_id=owner_user_id,
            agent_type=agent_type,
            include_revoked=include_revoked,
        )

    # -- health and lifecycle ----------------------------------------------------------------
    async def _check_provider_health(self, provider: Any) -> bool:
        try:
            return await provider.health_check()
        except Exception:
            return False

    async def health_check(self) -> Result[dict[str, bool]]:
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
        from korva.core.protocols import SupportsInitialize

        for provider in _distinct(self._providers()):
            if isinstance(provider, SupportsInitialize):
                await provider.initialize()
        return None

    async def close(self) -> None:
        # Every provider gets its close() even when an earlier one fails: closing flushes
        # buffered audit events, which must not be lost. The first failure is raised at the end.
        first_error: BaseException | None = None
        for provider in _distinct(self._providers()):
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
