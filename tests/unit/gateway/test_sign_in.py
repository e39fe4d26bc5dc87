import asyncio
import hashlib
import hmac
import json
import logging
from types import SimpleNamespace

import pytest
from support.gateway_fakes import ORG, SECRET, BareAuthProvider, RecordingAuditHandler, spy
from support.memory_provider import MemoryProvider

from korva.core.exceptions import (
    AccountTemporarilyLockedError,
    IdentityAlreadyLinkedError,
    InvalidCredentialsError,
    JITProvisioningError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
)
from korva.core.gateway import AuditConfig, IAMGateway
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import PasswordCredentials
from korva.core.types.mfa import MFAMethod
from korva.core.types.result import ErrorCode

PASSWORD = "correct horse battery"
BINDING = "korva_mfa_binding"


def creds(email="alice@example.com", password=PASSWORD, **kwargs):
    return PasswordCredentials(email=email, password=password, **kwargs)


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com", password=PASSWORD, display_name="Alice")


@pytest.fixture
def idp():
    """An outside identity provider: it knows the person, the local store does not."""
    idp = MemoryProvider("oidc", "oidc-main")
    idp.add_user(
        ORG,
        "carol@example.com",
        password=PASSWORD,
        username="carol",
        display_name="Carol C",
        first_name="Carol",
        last_name="C",
        is_verified=False,
        metadata={"is_platform_admin": True},
    )
    return idp


@pytest.fixture
def store():
    return MemoryProvider()


@pytest.fixture
def jit_gateway(make_gateway, idp, store):
    return make_gateway(
        auth_provider=idp, user_store=store, session_provider=store, enable_jit_provisioning=True
    )


async def enable_mfa(provider, user, required=True):
    if required:
        provider.mfa_required_users.add(user.id)
    enrollment = await provider.enroll_mfa(user.id, MFAMethod.TOTP, ORG)
    assert await provider.verify_mfa_enrollment(enrollment.id, provider.mfa_outbox[enrollment.id])


# ------------------------------------------------------------------------ resolving the user


async def test_first_sign_in_links_by_email_and_audits(gateway, provider, audit, alice):
    result = await gateway.authenticate(creds(), ORG, ip_address="10.0.0.1", user_agent="ua/1")
    assert result.is_ok
    assert result.user.id == alice.id
    assert (await provider.validate_session(result.token.access_token, ORG)).id == alice.id
    assert result.external_identity.external_id == alice.id
    # The identity is now linked.
    assert await provider.get_user_by_external_identity(result.external_identity, ORG)
    event = audit.only()
    assert event.event_type == "login_success" and event.severity == "info"
    assert (event.user_id, event.organization_id) == (alice.id, None)
    assert (event.provider_type, event.provider_id) == ("memory", provider.provider_id)
    assert (event.ip_address, event.user_agent) == ("10.0.0.1", "ua/1")
    assert event.details == {"organization_id": ORG}
    assert event.message == f"User {alice.id} logged in successfully via memory"


async def test_linked_identity_skips_the_email_lookup(gateway, provider, alice):
    await gateway.authenticate(creds(), ORG)
    by_email = spy(provider, "get_user_by_email")
    result = await gateway.authenticate(creds(), ORG)
    assert result.is_ok and result.user.id == alice.id
    assert by_email.count == 0


async def test_email_link_ignores_a_false_link_answer(gateway, provider, alice):
    link = spy(provider, "link_external_identity", returns=False)
    result = await gateway.authenticate(creds(), ORG)
    assert result.is_ok and result.user.id == alice.id
    args, kwargs = link.last
    assert args[0] == alice.id and kwargs == {"organization_id": ORG}


async def test_success_log_redacts_the_external_identifier(gateway, alice, caplog):
    with caplog.at_level(logging.INFO, logger="korva.core.gateway"):
        await gateway.authenticate(creds(), ORG)
    [record] = [r for r in caplog.records if r.getMessage() == "Authentication successful"]
    assert record.external_id == "[REDACTED]"
    assert (record.provider_type, record.organization_id) == ("memory", ORG)
    assert alice.id not in caplog.text


async def test_no_match_without_provisioning(make_gateway, idp, store, audit):
    gateway = make_gateway(auth_provider=idp, user_store=store, session_provider=store)
    result = await gateway.authenticate(creds("carol@example.com"), ORG)
    assert result.error.code == ErrorCode.USER_NOT_FOUND
    assert result.error.message == "User could not be found or created"
    assert audit.events == []


async def test_no_user_store_means_no_user(make_gateway, provider, alice):
    gateway = make_gateway(auth_provider=provider, session_provider=provider)
    result = await gateway.authenticate(creds(), ORG)
    assert result.error.code == ErrorCode.USER_NOT_FOUND


async def test_no_auth_provider(make_gateway, provider, audit):
    result = await make_gateway(user_store=provider).authenticate(creds(), ORG)
    assert (result.error.code, result.error.message) == (
        ErrorCode.NO_AUTH_PROVIDER,
        "No authentication provider configured",
    )
    assert audit.events == []


# ------------------------------------------------------------------------ rejected credentials


FAILED = ("authentication_failed", "WARNING", "Authentication failed")
UNEXPECTED = ("internal_error", "ERROR", "Unexpected error during authentication")
# A provider that could not check the credentials says nothing of them: one line, no traceback.
UNAVAILABLE = (
    "provider_unavailable",
    "ERROR",
    "Authentication provider unavailable during sign-in",
)


@pytest.mark.parametrize(
    ("exc", "code", "message", "logged"),
    [
        (None, ErrorCode.AUTHENTICATION_FAILED, "Invalid credentials", FAILED),
        (
            AccountTemporarilyLockedError("Locked"),
            ErrorCode.AUTHENTICATION_FAILED,
            "Locked",
            FAILED,
        ),
        (
            ProviderUnavailableError(),
            ErrorCode.PROVIDER_UNAVAILABLE,
            "Provider unavailable",
            UNAVAILABLE,
        ),
        (
            ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)"),
            ErrorCode.PROVIDER_UNAVAILABLE,
            "Authentication provider unavailable",
            UNAVAILABLE,
        ),
        (RuntimeError("boom"), ErrorCode.INTERNAL_ERROR, "boom", UNEXPECTED),
    ],
)
async def test_rejected_sign_in(
    gateway, provider, audit, alice, caplog, exc, code, message, logged
):
    event_code, level, log = logged
    if exc is not None:
        spy(provider, "authenticate", raises=exc)
    with caplog.at_level(logging.INFO, logger="korva.core.gateway"):
        result = await gateway.authenticate(
            creds(password="wrong password"), ORG, ip_address="10.0.0.2"
        )
    assert result.is_err and not result.requires_mfa
    assert (result.error.code, result.error.message) == (code, message)
    assert isinstance(result.error.cause, Exception)
    event = audit.only()
    assert (event.event_type, event.severity, event.error_code) == (
        "login_error",
        "warning",
        event_code,
    )
    assert event.user_id is None and event.ip_address == "10.0.0.2"
    assert (event.provider_type, event.provider_id) == ("memory", provider.provider_id)
    assert event.details == {"organization_id": ORG}
    assert event.message == f"Login failed: {event_code}"
    [record] = [r for r in caplog.records if r.getMessage() == log]
    assert record.levelname == level
    assert bool(record.exc_info) is (logged is UNEXPECTED)


async def test_provider_without_type_and_id(make_gateway, audit):
    gateway = make_gateway(auth_provider=BareAuthProvider())
    result = await gateway.authenticate(creds(), ORG)
    assert result.error.code == ErrorCode.AUTHENTICATION_FAILED
    event = audit.only()
    assert (event.provider_type, event.provider_id) == ("unknown", None)


async def test_cancellation_is_not_turned_into_a_result(gateway, provider):
    spy(provider, "authenticate", raises=asyncio.CancelledError())
    with pytest.raises(asyncio.CancelledError):
        await gateway.authenticate(creds(), ORG)


async def test_user_store_errors_reach_the_caller(gateway, provider, alice):
    spy(provider, "link_external_identity", raises=RuntimeError("store down"))
    with pytest.raises(RuntimeError, match="store down"):
        await gateway.authenticate(creds(), ORG)


async def test_an_identity_linked_to_another_user_is_a_failed_sign_in(gateway, provider, alice):
    # The link was refused, and the identity is not this user's: a result, never a raise.
    spy(provider, "link_external_identity", raises=IdentityAlreadyLinkedError())
    result = await gateway.authenticate(creds(), ORG)
    assert result.error.code == ErrorCode.USER_NOT_FOUND


@pytest.mark.parametrize("jit", [False, True], ids=["no-provisioning", "provisioning"])
async def test_a_user_deleted_between_its_email_lookup_and_the_link_is_a_result(
    make_gateway, idp, store, jit
):
    # As a sign-in made after the deletion: no user with this address, so none found, or a new
    # one provisioned.
    gone = store.add_user(ORG, "carol@example.com")
    original = store.link_external_identity

    async def link_after_the_deletion(user_id, identity, organization_id):
        if user_id == gone.id:
            await store.delete_user(user_id, organization_id)
        return await original(user_id, identity, organization_id=organization_id)

    store.link_external_identity = link_after_the_deletion
    gateway = make_gateway(
        auth_provider=idp, user_store=store, session_provider=store, enable_jit_provisioning=jit
    )
    result = await gateway.authenticate(creds("carol@example.com"), ORG)
    if jit:
        assert result.is_ok and result.user.id != gone.id
        assert result.user.email == "carol@example.com"
    else:
        assert result.error.code == ErrorCode.USER_NOT_FOUND


# ------------------------------------------------------------------------ sessions


async def test_no_session_provider(make_gateway, idp, store, audit):
    gateway = make_gateway(auth_provider=idp, user_store=store, enable_jit_provisioning=True)
    result = await gateway.authenticate(creds("carol@example.com"), ORG)
    assert (result.error.code, result.error.message) == (
        ErrorCode.SESSION_ERROR,
        "Failed to create session",
    )
    assert len(store.users) == 1  # provisioned all the same
    assert audit.events == []


async def test_session_provider_failure(gateway, provider, audit, alice, caplog):
    spy(provider, "create_session", raises=RuntimeError("db down"))
    with caplog.at_level(logging.ERROR, logger="korva.core.gateway"):
        result = await gateway.authenticate(creds(), ORG)
    assert (result.error.code, result.error.message) == (
        ErrorCode.SESSION_ERROR,
        "Failed to create session",
    )
    assert [r.getMessage() for r in caplog.records] == ["Failed to create session"]
    assert audit.events == []


async def test_session_provider_refusing_the_credentials(gateway, provider, audit, alice):
    # A session provider that no longer accepts what the sign-in verified (the password changed
    # in between) gets the answer of wrong credentials, with its login error event.
    wrong = await gateway.authenticate(creds(password="wrong"), ORG)
    wrong_event = audit.only()
    audit.events.clear()
    spy(provider, "create_session", raises=InvalidCredentialsError("Invalid credentials"))
    result = await gateway.authenticate(creds(), ORG)
    assert (result.error.code, result.error.message) == (wrong.error.code, wrong.error.message)
    assert result.error.code == ErrorCode.AUTHENTICATION_FAILED
    event = audit.only()
    assert (event.event_type, event.error_code) == (wrong_event.event_type, wrong_event.error_code)


async def test_session_is_created_for_the_user_and_organization(gateway, provider, alice):
    create = spy(provider, "create_session")
    await gateway.authenticate(creds(), ORG)
    args, kwargs = create.last
    assert args[0].id == alice.id and kwargs == {"organization_id": ORG}


# ------------------------------------------------------------------------ JIT provisioning


async def test_jit_provisions_a_verified_linked_user(jit_gateway, idp, store, audit, caplog):
    create = spy(store, "create_user")
    with caplog.at_level(logging.INFO, logger="korva.core.gateway"):
        result = await jit_gateway.authenticate(creds("carol@example.com"), ORG)
    assert result.is_ok
    [user_input], kwargs = create.last
    assert kwargs == {"organization_id": ORG}
    copied = ("email", "username", "display_name", "first_name", "last_name")
    assert [getattr(user_input, f) for f in copied] == [
        "carol@example.com",
        "carol",
        "Carol C",
        "Carol",
        "C",
    ]
    assert user_input.is_verified is True and user_input.is_active is True
    assert user_input.metadata == {} and user_input.roles == []
    assert user_input.organization_id is None and user_input.external_identity is None
    user = result.user
    assert user.is_verified and user.metadata == {} and user.roles == []
    assert await store.get_user_by_external_identity(result.external_identity, ORG)
    [record] = [r for r in caplog.records if r.getMessage() == "JIT provisioned new user"]
    assert (record.user_id, record.provider_type, record.organization_id) == (user.id, "oidc", ORG)
    assert result.external_identity.external_id not in caplog.text
    assert audit.types == ["login_success"]
    # The next sign-in finds the linked user.
    again = await jit_gateway.authenticate(creds("carol@example.com"), ORG)
    assert again.user.id == user.id and len(store.users) == 1


async def test_jit_without_email_skips_the_email_lookup(jit_gateway, idp, store):
    idp.add_user(ORG, None, password=PASSWORD, username="dave")
    by_email = spy(store, "get_user_by_email")
    result = await jit_gateway.authenticate(
        PasswordCredentials(username="dave", password=PASSWORD), ORG
    )
    assert result.is_ok and result.user.email is None and result.user.username == "dave"
    assert by_email.count == 0


@pytest.mark.parametrize(
    ("exc", "message"),
    [
        (UserAlreadyExistsError(), "Unexpected error during JIT provisioning"),
        (JITProvisioningError(), "JIT provisioning failed"),
    ],
)
async def test_jit_create_failure(jit_gateway, store, caplog, exc, message):
    spy(store, "create_user", raises=exc)
    with caplog.at_level(logging.ERROR, logger="korva.core.gateway"):
        result = await jit_gateway.authenticate(creds("carol@example.com"), ORG)
    assert result.error.code == ErrorCode.USER_NOT_FOUND
    [record] = caplog.records
    assert record.getMessage() == message and record.exc_info is not None


async def test_jit_malformed_email_yields_no_user(make_gateway, store):
    idp = MemoryProvider("oidc")
    idp.add_user(ORG, "not-an-address", password=PASSWORD, username="eve")
    gateway = make_gateway(
        auth_provider=idp, user_store=store, session_provider=store, enable_jit_provisioning=True
    )
    result = await gateway.authenticate(PasswordCredentials(username="eve", password=PASSWORD), ORG)
    assert result.error.code == ErrorCode.USER_NOT_FOUND
    assert store.users == {}


async def test_jit_link_failure_removes_the_created_user(jit_gateway, store, caplog):
    link = spy(store, "link_external_identity", raises=IdentityAlreadyLinkedError())
    with caplog.at_level(logging.ERROR, logger="korva.core.gateway"):
        result = await jit_gateway.authenticate(creds("carol@example.com"), ORG)
    assert (result.error.code, result.error.message) == (
        ErrorCode.USER_NOT_FOUND,
        "User could not be found or created",
    )
    assert link.count == 1
    assert store.users == {}  # no orphan left behind
    assert [r.getMessage() for r in caplog.records] == ["Unexpected error during JIT provisioning"]
    # Once linking works again, the next sign-in creates exactly one user.
    del store.link_external_identity
    result = await jit_gateway.authenticate(creds("carol@example.com"), ORG)
    assert result.is_ok and list(store.users) == [result.user.id]


async def test_jit_link_failure_with_failing_cleanup(jit_gateway, store, caplog):
    spy(store, "link_external_identity", raises=IdentityAlreadyLinkedError())
    spy(store, "delete_user", raises=RuntimeError("store down"))
    with caplog.at_level(logging.ERROR, logger="korva.core.gateway"):
        result = await jit_gateway.authenticate(creds("carol@example.com"), ORG)
    assert result.error.code == ErrorCode.USER_NOT_FOUND
    assert [r.getMessage() for r in caplog.records] == [
        "Unexpected error during JIT provisioning",
        "Failed to remove a user left unlinked by JIT provisioning",
    ]


async def test_jit_link_failure_with_a_store_that_cannot_delete(make_gateway, idp):
    class NoDelete(MemoryProvider):
        delete_user = None

    store = NoDelete()
    spy(store, "link_external_identity", raises=IdentityAlreadyLinkedError())
    gateway = make_gateway(
        auth_provider=idp, user_store=store, session_provider=store, enable_jit_provisioning=True
    )
    result = await gateway.authenticate(creds("carol@example.com"), ORG)
    assert result.error.code == ErrorCode.USER_NOT_FOUND
    assert len(store.users) == 1  # nothing to remove it with


# ------------------------------------------------------------------------ MFA hand-off


async def test_mfa_not_required_does_not_ask_whether_enabled(gateway, provider, alice):
    enabled = spy(provider, "is_mfa_enabled")
    result = await gateway.authenticate(creds(), ORG)
    assert result.is_ok and enabled.count == 0


async def test_mfa_required_but_not_enabled_signs_in(gateway, provider, audit, alice):
    provider.mfa_required_users.add(alice.id)
    result = await gateway.authenticate(creds(), ORG)
    assert result.is_ok
    assert audit.types == ["login_success"]


async def test_mfa_enabled_but_not_required_signs_in(gateway, provider, alice):
    await enable_mfa(provider, alice, required=False)
    assert (await gateway.authenticate(creds(), ORG)).is_ok


async def test_mfa_hand_off(gateway, provider, audit, alice):
    await enable_mfa(provider, alice)
    challenge = spy(provider, "create_mfa_challenge")
    session = spy(provider, "create_session")
    result = await gateway.authenticate(creds(), ORG, ip_address="10.0.0.3", user_agent="ua/3")
    assert result.requires_mfa and not result.is_ok and result.is_err
    assert result.error.code == ErrorCode.MFA_REQUIRED
    assert challenge.last == ((alice.id, ORG), {})
    assert result.mfa_challenge_id in provider.mfa_challenges
    assert result.external_identity.external_id == alice.id
    assert session.count == 0
    event = audit.only()
    assert (event.event_type, event.severity, event.message) == (
        "mfa_challenge_created",
        "info",
        "MFA challenge created",
    )
    assert (event.user_id, event.organization_id) == (alice.id, ORG)
    assert (event.provider_type, event.provider_id) == ("memory", provider.provider_id)
    assert (event.ip_address, event.user_agent, event.details) == ("10.0.0.3", "ua/3", {})


async def test_mfa_completion(gateway, provider, audit, alice):
    await enable_mfa(provider, alice)
    pending = await gateway.authenticate(creds(), ORG)
    audit.events.clear()
    challenge_id = pending.mfa_challenge_id
    code = provider.mfa_outbox[challenge_id]
    result = await gateway.authenticate_with_mfa(challenge_id, code, ORG, pending.external_identity)
    assert result.is_ok and result.user.id == alice.id
    assert (await provider.validate_session(result.token.access_token, ORG)).id == alice.id
    # The binding tag does not leave the gateway.
    assert BINDING not in result.external_identity.attributes
    assert audit.events == []


async def test_mfa_completion_failures(make_gateway, gateway, provider, alice):
    await enable_mfa(provider, alice)
    pending = await gateway.authenticate(creds(), ORG)
    challenge_id, identity = pending.mfa_challenge_id, pending.external_identity
    code = provider.mfa_outbox[challenge_id]

    no_provider = await make_gateway(user_store=provider).authenticate_with_mfa(
        challenge_id, code, ORG, identity
    )
    assert (no_provider.error.code, no_provider.error.message) == (
        ErrorCode.MFA_NOT_CONFIGURED,
        "Auth provider not configured",
    )
    # A wrong code is refused before the identity is looked at.
    wrong = await gateway.authenticate_with_mfa(challenge_id, "000000x", ORG, None)
    assert (wrong.error.code, wrong.error.message) == (
        ErrorCode.MFA_VERIFICATION_FAILED,
        "MFA verification failed",
    )
    # A right code without the identity: the provider has verified (and used up) the challenge.
    missing = await gateway.authenticate_with_mfa(challenge_id, code, ORG, None)
    assert (missing.error.code, missing.error.message) == (
        ErrorCode.INVALID_STATE,
        "External identity is required",
    )
    assert challenge_id not in provider.mfa_challenges


MFA_OUTAGES = [
    ProviderUnavailableError("Authentication provider unavailable"),
    ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)"),
]


@pytest.mark.parametrize("step", ["is_mfa_required", "is_mfa_enabled", "create_mfa_challenge"])
@pytest.mark.parametrize("error", MFA_OUTAGES, ids=lambda e: type(e).__name__)
async def test_an_mfa_step_the_provider_could_not_answer_is_an_outage(
    gateway, provider, audit, alice, caplog, step, error
):
    # Neither a session nor a refusal: the sign-in may be tried again.
    await enable_mfa(provider, alice)
    spy(provider, step, raises=error)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await gateway.authenticate(creds(), ORG)
    assert result.is_err and not result.requires_mfa
    assert (result.error.code, result.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Authentication provider unavailable",
    )
    assert audit.only().error_code == "provider_unavailable"
    errors = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert [r.getMessage() for r in errors] == [
        "Authentication provider unavailable during sign-in"
    ]
    assert errors[0].exc_info is None and "5432" not in caplog.text


@pytest.mark.parametrize("error", MFA_OUTAGES, ids=lambda e: type(e).__name__)
async def test_an_mfa_code_the_provider_could_not_check_is_an_outage(
    gateway, provider, alice, caplog, error
):
    await enable_mfa(provider, alice)
    pending = await gateway.authenticate(creds(), ORG)
    code = provider.mfa_outbox[pending.mfa_challenge_id]
    spy(provider, "verify_mfa_challenge", raises=error)
    with caplog.at_level(logging.DEBUG, logger="korva.core.gateway"):
        result = await gateway.authenticate_with_mfa(
            pending.mfa_challenge_id, code, ORG, pending.external_identity
        )
    # No "MFA verification failed": the code was not judged.
    assert (result.error.code, result.error.message) == (
        ErrorCode.PROVIDER_UNAVAILABLE,
        "Authentication provider unavailable",
    )
    (record,) = [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert record.getMessage() == "Authentication provider unavailable during MFA verification"
    assert record.exc_info is None


async def _pending(gateway, provider, email):
    pending = await gateway.authenticate(creds(email), ORG)
    assert pending.requires_mfa
    return pending, provider.mfa_outbox[pending.mfa_challenge_id]


async def test_mfa_completion_after_the_user_is_gone(gateway, provider, alice):
    await enable_mfa(provider, alice)
    pending, code = await _pending(gateway, provider, "alice@example.com")
    await provider.delete_user(alice.id, ORG)
    result = await gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, ORG, pending.external_identity
    )
    assert (result.error.code, result.error.message) == (
        ErrorCode.USER_NOT_FOUND,
        "User could not be found",
    )


async def test_mfa_completion_refused_by_the_session_provider(gateway, provider, alice):
    await enable_mfa(provider, alice)
    pending, code = await _pending(gateway, provider, "alice@example.com")
    spy(provider, "create_session", raises=InvalidCredentialsError("Invalid credentials"))
    result = await gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, ORG, pending.external_identity
    )
    assert (result.error.code, result.error.message) == (
        ErrorCode.AUTHENTICATION_FAILED,
        "Invalid credentials",
    )


async def test_mfa_completion_without_a_session(gateway, provider, alice):
    await enable_mfa(provider, alice)
    pending, code = await _pending(gateway, provider, "alice@example.com")
    spy(provider, "create_session", raises=RuntimeError("db down"))
    result = await gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, ORG, pending.external_identity
    )
    assert result.error.code == ErrorCode.SESSION_ERROR


# ------------------------------------------------------------------------ MFA binding


@pytest.fixture
async def two_pending(gateway, provider, alice):
    bob = provider.add_user(ORG, "bob@example.com", password=PASSWORD)
    await enable_mfa(provider, alice)
    await enable_mfa(provider, bob)
    mallory, mallory_code = await _pending(gateway, provider, "alice@example.com")
    victim, _ = await _pending(gateway, provider, "bob@example.com")
    return mallory, mallory_code, victim


def _without_tag(identity):
    attributes = {k: v for k, v in identity.attributes.items() if k != BINDING}
    return identity.model_copy(update={"attributes": attributes})


def _retagged(identity, tag):
    return identity.model_copy(update={"attributes": {**identity.attributes, BINDING: tag}})


@pytest.mark.parametrize(
    "forge",
    [
        # Someone else's pending identity (with its own, valid tag for its own challenge).
        lambda mine, theirs: theirs,
        # Someone else's identity carrying my tag.
        lambda mine, theirs: _retagged(theirs, mine.attributes[BINDING]),
        # My own identity without the tag.
        lambda mine, theirs: _without_tag(mine),
        # My own identity with a damaged tag.
        lambda mine, theirs: _retagged(mine, "0" * 64),
        # A tag that is not text.
        lambda mine, theirs: _retagged(mine, 12345),
        # A tag that cannot be encoded as UTF-8 (a lone surrogate).
        lambda mine, theirs: _retagged(mine, "\udcff" * 64),
        # An identity built by hand.
        lambda mine, theirs: ExternalIdentity(
            provider_type=theirs.provider_type,
            provider_id=theirs.provider_id,
            external_id=theirs.external_id,
        ),
    ],
)
async def test_mfa_completion_refuses_a_foreign_identity(gateway, provider, two_pending, forge):
    mallory, code, victim = two_pending
    session = spy(provider, "create_session")
    result = await gateway.authenticate_with_mfa(
        mallory.mfa_challenge_id,
        code,
        ORG,
        forge(mallory.external_identity, victim.external_identity),
    )
    assert result.error.code == ErrorCode.INVALID_CREDENTIALS
    assert session.count == 0


async def test_mfa_tag_format_is_stable(gateway, provider, alice):
    # Pending identities handed out before an upgrade must still complete after it.
    await enable_mfa(provider, alice)
    pending, _ = await _pending(gateway, provider, "alice@example.com")
    identity = pending.external_identity
    message = json.dumps(
        [pending.mfa_challenge_id, ORG, identity.provider_id, identity.external_id],
        separators=(",", ":"),
    )
    expected = hmac.new(SECRET.encode(), message.encode(), hashlib.sha256).hexdigest()
    assert identity.attributes[BINDING] == expected


async def test_mfa_completion_is_bound_to_the_organization(gateway, provider, two_pending):
    mallory, code, _ = two_pending
    result = await gateway.authenticate_with_mfa(
        mallory.mfa_challenge_id, code, "org-2", mallory.external_identity
    )
    assert result.error.code == ErrorCode.INVALID_CREDENTIALS


async def test_mfa_completion_is_bound_to_the_challenge(gateway, provider, alice):
    await enable_mfa(provider, alice)
    first, _ = await _pending(gateway, provider, "alice@example.com")
    second, code = await _pending(gateway, provider, "alice@example.com")
    result = await gateway.authenticate_with_mfa(
        second.mfa_challenge_id, code, ORG, first.external_identity
    )
    assert result.error.code == ErrorCode.INVALID_CREDENTIALS


async def test_mfa_tag_depends_on_the_secret(make_gateway, provider, alice):
    await enable_mfa(provider, alice)
    signer = make_gateway(auth_provider=provider, user_store=provider, session_provider=provider)
    other = make_gateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        secret_key="another-secret",
    )
    pending, code = await _pending(signer, provider, "alice@example.com")
    result = await other.authenticate_with_mfa(
        pending.mfa_challenge_id, code, ORG, pending.external_identity
    )
    assert result.error.code == ErrorCode.INVALID_CREDENTIALS


async def test_mfa_completion_without_a_secret_is_refused(provider, alice):
    await enable_mfa(provider, alice)
    audit = RecordingAuditHandler()
    gateway = IAMGateway(
        auth_provider=provider,
        user_store=provider,
        session_provider=provider,
        audit_config=AuditConfig(handlers=[audit]),
    )
    pending, code = await _pending(gateway, provider, "alice@example.com")
    # The hand-off itself still happens, untagged.
    assert BINDING not in pending.external_identity.attributes
    assert audit.types == ["mfa_challenge_created"]
    result = await gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, ORG, pending.external_identity
    )
    assert result.error.code == ErrorCode.CONFIGURATION_ERROR
    assert result.is_err and not result.requires_mfa


async def test_mfa_completion_with_a_provider_secret():
    class Configured(MemoryProvider):
        config = SimpleNamespace(secret_key="provider-secret")

    provider = Configured()
    alice = provider.add_user(ORG, "alice@example.com", password=PASSWORD)
    await enable_mfa(provider, alice)
    gateway = IAMGateway.from_fullstack_provider(provider)
    pending, code = await _pending(gateway, provider, "alice@example.com")
    result = await gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, ORG, pending.external_identity
    )
    assert result.is_ok and result.user.id == alice.id
