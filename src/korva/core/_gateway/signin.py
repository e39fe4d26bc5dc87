"""Sign-in: credentials to a session, the MFA hand-off and its completion, and resolving an
outside identity to a user (just-in-time provisioning included)."""

from __future__ import annotations

from typing import TYPE_CHECKING

from korva import _engine
from korva.core._gateway._base import (
    _require,
    log_unavailable,
    logger,
    provider_unavailable,
    reports_missing_provider,
)
from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    IdentityAlreadyLinkedError,
    JITProvisioningError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from korva.core.types.audit import (
    AuditEvent,
    AuditEventType,
    AuditSeverity,
    create_login_error_event,
    create_login_success_event,
)
from korva.core.types.inputs import UserCreateInput
from korva.core.types.result import AuthenticationResult, ErrorCode, is_database_error

if TYPE_CHECKING:
    from korva.core.gateway import IAMGateway
    from korva.core.protocols.authentication import AuthenticationProvider
    from korva.core.protocols.user_store import UserStoreProvider
    from korva.core.types.auth import AuthToken, ExternalIdentity
    from korva.core.types.inputs import Credentials
    from korva.core.types.user import User

_FAILED_TO_CREATE_SESSION = "Failed to create session"

# The pending MFA result carries the external identity back to the caller; this tag binds it to
# the challenge so that completion cannot be pointed at someone else's identity.
_MFA_BINDING_ATTRIBUTE = "korva_mfa_binding"


def _store_unavailable(exc: Exception) -> ProviderUnavailableError | None:
    """What a sign-in answers for `exc`, raised by the user store while resolving the user:
    the store's unavailability, when the store could not give an answer (it said so, it could
    not be reached, or its database failed); None for anything else."""
    unavailable = provider_unavailable(exc, "User store unavailable")
    if unavailable is not None or not is_database_error(exc):
        return unavailable
    unavailable = ProviderUnavailableError("User store unavailable")
    unavailable.__cause__ = exc
    return unavailable


async def _mfa_challenge(
    provider: AuthenticationProvider, user_id: str, organization_id: str
) -> str | None:
    """The id of a new MFA challenge when the user must and can answer one, else None."""
    if await provider.is_mfa_required(user_id, organization_id) and (
        await provider.is_mfa_enabled(user_id, organization_id)
    ):
        return await provider.create_mfa_challenge(user_id, organization_id)
    return None


def _mfa_binding_tag(
    secret: str, challenge_id: object, organization_id: object, identity: ExternalIdentity
) -> str:
    # Every part as text, the same way at hand-off and at completion, so that the two agree.
    return _engine.mfa_binding_tag(
        secret,
        str(challenge_id),
        str(organization_id),
        str(identity.provider_id),
        str(identity.external_id),
    )


class SignIn:
    """The gateway's sign-in operations."""

    def __init__(self, gateway: IAMGateway) -> None:
        self._gateway = gateway

    @reports_missing_provider(AuthenticationResult)
    async def authenticate(
        self,
        credentials: Credentials,
        organization_id: str,
        ip_address: str | None,
        user_agent: str | None,
    ) -> AuthenticationResult:
        gateway = self._gateway
        provider = _require(
            gateway.auth_provider,
            ErrorCode.NO_AUTH_PROVIDER,
            "No authentication provider configured",
        )
        provider_type = getattr(provider, "provider_type", "unknown")
        provider_id = getattr(provider, "provider_id", None)

        def login_error(error_code: str) -> AuditEvent:
            return create_login_error_event(
                error_code=error_code,
                provider_type=provider_type,
                provider_id=provider_id,
                ip_address=ip_address,
                user_agent=user_agent,
                organization_id=organization_id,
            )

        def outage(
            line: str, exc: Exception, unavailable: ProviderUnavailableError
        ) -> AuthenticationResult:
            # A sign-in that met an outage: logged once, recorded, and answered as one.
            log_unavailable(line, exc)
            gateway._emit_audit_event(login_error("provider_unavailable"))
            return AuthenticationResult.err_from_exception(
                unavailable, ErrorCode.PROVIDER_UNAVAILABLE
            )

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
            gateway._emit_audit_event(login_error("authentication_failed"))
            return AuthenticationResult.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except Exception as exc:
            # A provider fault is the caller's failed sign-in, never an exception. One that could
            # not check the credentials says nothing of them: the caller may try again.
            unavailable = provider_unavailable(exc, "Authentication provider unavailable")
            if unavailable is not None:
                return outage(
                    "Authentication provider unavailable during sign-in", exc, unavailable
                )
            logger.exception("Unexpected error during authentication")
            gateway._emit_audit_event(login_error("internal_error"))
            return AuthenticationResult.err_from_exception(exc, ErrorCode.INTERNAL_ERROR)

        try:
            user = await self._resolve_signing_in_user(
                external_identity, organization_id=organization_id
            )
        except Exception as exc:
            # An unavailable store is a failed sign-in, as an unavailable identity provider is;
            # neither "no such user" nor an exception.
            unavailable = _store_unavailable(exc)
            if unavailable is None:
                raise
            return outage("User store unavailable during sign-in", exc, unavailable)
        if user is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.USER_NOT_FOUND, "User could not be found or created"
            )

        try:
            challenge_id = await _mfa_challenge(provider, user.id, organization_id)
        except Exception as exc:
            # Whether a second factor is due could not be asked: no session, and no refusal.
            unavailable = provider_unavailable(exc, "Authentication provider unavailable")
            if unavailable is None:
                raise
            return outage("Authentication provider unavailable during sign-in", exc, unavailable)
        if challenge_id is not None:
            gateway._emit_audit_event(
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

        try:
            token = await self.create_session(user, organization_id=organization_id)
        except AuthenticationError as exc:
            # The session provider no longer accepts the credentials just verified (the password
            # changed in between): the same answer as wrong credentials.
            logger.warning("Authentication failed", extra={"error": str(exc)})
            gateway._emit_audit_event(login_error("authentication_failed"))
            return AuthenticationResult.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except ProviderUnavailableError as exc:
            gateway._emit_audit_event(login_error("provider_unavailable"))
            return AuthenticationResult.err_from_exception(exc, ErrorCode.PROVIDER_UNAVAILABLE)
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _FAILED_TO_CREATE_SESSION
            )
        gateway._emit_audit_event(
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
            secret = self._gateway._resolve_secret_key()
        except ConfigurationError:
            # Without a secret the hand-off still happens; completion is then refused.
            return external_identity
        tag = _mfa_binding_tag(secret, challenge_id, organization_id, external_identity)
        attributes = dict(external_identity.attributes or {})
        attributes[_MFA_BINDING_ATTRIBUTE] = tag
        return external_identity.model_copy(update={"attributes": attributes})

    def _check_mfa_binding(
        self, external_identity: ExternalIdentity, challenge_id: str, organization_id: str
    ) -> AuthenticationResult | ExternalIdentity:
        try:
            secret = self._gateway._resolve_secret_key()
        except ConfigurationError:
            return AuthenticationResult.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                "MFA completion needs a secret_key to verify the pending sign-in",
            )
        attributes = dict(external_identity.attributes or {})
        presented = attributes.pop(_MFA_BINDING_ATTRIBUTE, None)
        expected = _mfa_binding_tag(secret, challenge_id, organization_id, external_identity)
        # Text without a UTF-8 form (a lone surrogate) compares unequal, like any other forgery.
        if not isinstance(presented, str) or not _engine.constant_time_equal(presented, expected):
            return AuthenticationResult.err_from_code(
                ErrorCode.INVALID_CREDENTIALS,
                "External identity does not belong to this MFA challenge",
            )
        return external_identity.model_copy(update={"attributes": attributes})

    @reports_missing_provider(AuthenticationResult)
    async def authenticate_with_mfa(
        self,
        challenge_id: str,
        code: str,
        organization_id: str,
        external_identity: ExternalIdentity | None,
    ) -> AuthenticationResult:
        provider = _require(
            self._gateway.auth_provider,
            ErrorCode.MFA_NOT_CONFIGURED,
            "Auth provider not configured",
        )
        try:
            verified = await provider.verify_mfa_challenge(challenge_id, code)
        except Exception as exc:
            # A code that could not be checked is no wrong code: the caller may try again.
            unavailable = provider_unavailable(exc, "Authentication provider unavailable")
            if unavailable is None:
                raise
            log_unavailable("Authentication provider unavailable during MFA verification", exc)
            return AuthenticationResult.err_from_exception(
                unavailable, ErrorCode.PROVIDER_UNAVAILABLE
            )
        if not verified:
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
        try:
            user = await self._resolve_signing_in_user(checked, organization_id=organization_id)
        except Exception as exc:
            unavailable = _store_unavailable(exc)
            if unavailable is None:
                raise
            log_unavailable("User store unavailable during sign-in", exc)
            return AuthenticationResult.err_from_exception(
                unavailable, ErrorCode.PROVIDER_UNAVAILABLE
            )
        if user is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.USER_NOT_FOUND, "User could not be found"
            )
        try:
            token = await self.create_session(user, organization_id=organization_id)
        except AuthenticationError as exc:
            return AuthenticationResult.err_from_exception(exc, ErrorCode.AUTHENTICATION_FAILED)
        except ProviderUnavailableError as exc:
            return AuthenticationResult.err_from_exception(exc, ErrorCode.PROVIDER_UNAVAILABLE)
        if token is None:
            return AuthenticationResult.err_from_code(
                ErrorCode.SESSION_ERROR, _FAILED_TO_CREATE_SESSION
            )
        return AuthenticationResult.success(user=user, token=token, external_identity=checked)

    async def resolve_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        """The user of an outside identity: linked, else found by email and linked, else
        provisioned when just-in-time provisioning is on; None when there is none.

        Raises `IdentityAlreadyLinkedError` when the identity is linked to a user other than the
        one its email address names (or to a user of another organization).
        """
        store = self._gateway.user_store
        if store is None:
            return None
        user = await self._existing_user(store, external_identity, organization_id)
        if user is not None or not self._gateway._enable_jit_provisioning:
            return user
        return await self._jit_provision_user(external_identity, organization_id=organization_id)

    async def _resolve_signing_in_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        # A sign-in answers a result: an identity linked to someone else resolves to no user.
        try:
            return await self.resolve_user(external_identity, organization_id=organization_id)
        except IdentityAlreadyLinkedError:
            logger.warning(
                "External identity is linked to another user",
                extra={
                    "provider_type": external_identity.provider_type,
                    "organization_id": organization_id,
                },
            )
            return None

    async def _existing_user(
        self, store: UserStoreProvider, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        user = await store.get_user_by_external_identity(
            external_identity, organization_id=organization_id
        )
        if user is not None or not external_identity.email:
            return user
        user = await store.get_user_by_email(
            external_identity.email, organization_id=organization_id
        )
        if user is not None:
            try:
                await self._link(store, user, external_identity, organization_id)
            except UserNotFoundError:
                # Deleted between its look-up and the link: the sign-in answers as one made
                # after the deletion, which finds no user by this address.
                return None
        return user

    async def _link(
        self,
        store: UserStoreProvider,
        user: User,
        external_identity: ExternalIdentity,
        organization_id: str,
    ) -> None:
        """Link the identity to `user`. Parallel first sign-ins of one identity all link it, and
        all but one find it linked already: linked to this very user, that is success."""
        try:
            await store.link_external_identity(
                user.id, external_identity, organization_id=organization_id
            )
        except IdentityAlreadyLinkedError:
            linked = await store.get_user_by_external_identity(
                external_identity, organization_id=organization_id
            )
            if linked is None or linked.id != user.id:
                raise

    async def _jit_provision_user(
        self, external_identity: ExternalIdentity, organization_id: str
    ) -> User | None:
        store = self._gateway.user_store
        if store is None:
            return None
        created: User | None = None
        linked = False
        found: User | None = None
        unavailable: Exception | None = None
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
            await self._link(store, created, external_identity, organization_id)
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
        except (UserAlreadyExistsError, IdentityAlreadyLinkedError) as exc:
            # Usually a parallel first sign-in of the same identity created its user or linked
            # it first: then that user is the one.
            try:
                found = await self._provisioned_meanwhile(
                    store, external_identity, organization_id, created
                )
            except Exception as outage:
                # The store could not give the winner's user: an outage, as anywhere else in
                # a sign-in, not "no such user".
                unavailable = outage
            else:
                # Linked to this attempt's own user after all (by a parallel sign-in): keep it.
                linked = created is not None and found is not None and found.id == created.id
                if found is None:
                    logger.error("Unexpected error during JIT provisioning", exc_info=exc)
                else:
                    logger.info(
                        "JIT provisioning found the user of a parallel sign-in",
                        extra={
                            "user_id": found.id,
                            "provider_type": external_identity.provider_type,
                            "organization_id": organization_id,
                        },
                    )
        except JITProvisioningError:
            logger.exception("JIT provisioning failed")
        except Exception as exc:
            if _store_unavailable(exc) is None:
                # Whatever else the store raised, the sign-in fails as "user not found", not as
                # an error.
                logger.exception("Unexpected error during JIT provisioning")
            else:
                # An unavailable store is no answer about the user: the caller learns so.
                unavailable = exc
        if created is not None and not linked:
            await self._discard_provisioned_user(created, organization_id)
        if unavailable is not None:
            raise unavailable
        return found

    async def _provisioned_meanwhile(
        self,
        store: UserStoreProvider,
        external_identity: ExternalIdentity,
        organization_id: str,
        created: User | None,
    ) -> User | None:
        # Resolved once more, never provisioned again. A user this attempt created is about to
        # be discarded: only the identity's link can name the user then, not the email address.
        # A store that cannot answer raises (the caller answers the outage); any other failure
        # finds no user.
        try:
            if created is not None:
                return await store.get_user_by_external_identity(
                    external_identity, organization_id=organization_id
                )
            return await self._existing_user(store, external_identity, organization_id)
        except IdentityAlreadyLinkedError:
            return None
        except Exception as exc:
            if _store_unavailable(exc) is not None:
                raise
            logger.exception("Unexpected error resolving a user provisioned in parallel")
            return None

    async def _discard_provisioned_user(self, user: User, organization_id: str) -> None:
        # A user created without its identity link would be an orphan that the next sign-in
        # duplicates; remove it, best effort. A store that can tell removes it only while
        # nothing has taken it up meanwhile (a parallel sign-in's link, a session).
        store = self._gateway.user_store
        delete = getattr(store, "delete_unclaimed_user", None) or getattr(
            store, "delete_user", None
        )
        if delete is None:
            return
        try:
            await delete(user.id, organization_id=organization_id)
        except Exception:
            logger.exception(
                "Failed to remove a user left unlinked by JIT provisioning",
                extra={"user_id": user.id, "organization_id": organization_id},
            )

    async def create_session(self, user: User, organization_id: str) -> AuthToken | None:
        """A new session for `user`, or None without a session provider or when it fails.

        An `AuthenticationError` of the provider (it refuses the credentials the sign-in
        verified) propagates: the sign-in answers it as a failed authentication. So does a
        provider that could not answer, as `ProviderUnavailableError` (logged in one line).
        """
        provider = self._gateway.session_provider
        if provider is None:
            return None
        try:
            return await provider.create_session(user, organization_id=organization_id)
        except AuthenticationError:
            raise
        except Exception as exc:
            unavailable = provider_unavailable(exc, "Session store unavailable")
            if unavailable is not None:
                log_unavailable("Session store unavailable during sign-in", exc)
                raise unavailable
            # The caller answers SESSION_ERROR; the cause goes to the log only.
            logger.exception("Failed to create session")
            return None
