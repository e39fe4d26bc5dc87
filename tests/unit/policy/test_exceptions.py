"""The exception hierarchy: messages, codes, details and the code rules."""

import pydantic
import pytest

import korva.core.exceptions as exc

# (class, base, default message, code, rule)
CLASSES = [
    (exc.AuthenticationError, exc.KORVAError, "Authentication failed", "authentication_error", "taken"),
    (exc.InvalidCredentialsError, exc.AuthenticationError, "Invalid credentials", "invalid_credentials", "default"),
    (exc.AccountTemporarilyLockedError, exc.AuthenticationError, "Account temporarily locked due to too many failed attempts.", "account_temporarily_locked", "default"),
    (exc.RateLimitExceededError, exc.AuthenticationError, "Rate limit exceeded. Please try again later.", "rate_limit_exceeded", "default"),
    (exc.InvalidTokenError, exc.AuthenticationError, "Invalid token", "invalid_token", "default"),
    (exc.AuthorizationError, exc.KORVAError, "Authorization failed", "authorization_error", "taken"),
    (exc.PermissionDeniedError, exc.AuthorizationError, "Permission denied", "permission_denied", "default"),
    (exc.UserNotFoundError, exc.KORVAError, "User not found", "user_not_found", "fixed"),
    (exc.UserAlreadyExistsError, exc.KORVAError, "User already exists", "user_already_exists", "fixed"),
    (exc.OrganizationNotFoundError, exc.KORVAError, "Organization not found", "organization_not_found", "fixed"),
    (exc.OrganizationAlreadyExistsError, exc.KORVAError, "Organization already exists", "organization_already_exists", "fixed"),
    (exc.RoleNotFoundError, exc.KORVAError, "Role not found", "role_not_found", "fixed"),
    (exc.RoleAlreadyExistsError, exc.KORVAError, "Role already exists", "role_already_exists", "fixed"),
    (exc.SystemRoleError, exc.KORVAError, "Cannot modify system role", "system_role_error", "fixed"),
    (exc.PermissionNotFoundError, exc.KORVAError, "Permission not found", "permission_not_found", "fixed"),
    (exc.PermissionAlreadyExistsError, exc.KORVAError, "Permission already exists", "permission_already_exists", "fixed"),
    (exc.SystemPermissionError, exc.KORVAError, "Cannot modify system permission", "system_permission_error", "fixed"),
    (exc.SessionError, exc.KORVAError, "Session error", "session_error", "taken"),
    (exc.SessionExpiredError, exc.SessionError, "Session expired", "session_expired", "default"),
    (exc.MFAError, exc.KORVAError, "MFA error", "mfa_error", "taken"),
    (exc.MFARequiredError, exc.MFAError, "MFA verification required", "mfa_required", "default"),
    (exc.MFAVerificationError, exc.MFAError, "MFA verification failed", "mfa_verification_failed", "default"),
    (exc.ProviderError, exc.KORVAError, "Provider error", "provider_error", "taken"),
    (exc.ProviderUnavailableError, exc.ProviderError, "Provider unavailable", "provider_unavailable", "default"),
    (exc.ConfigurationError, exc.KORVAError, "Configuration error", "configuration_error", "fixed"),
    (exc.JITProvisioningError, exc.KORVAError, "JIT provisioning failed", "jit_provisioning_error", "fixed"),
    (exc.IdentityAlreadyLinkedError, exc.KORVAError, "Identity already linked", "identity_already_linked", "fixed"),
    (exc.ValidationError, exc.KORVAError, "Validation error", "validation_error", "fixed"),
    (exc.IntegrationNotFoundError, exc.KORVAError, "Integration not found", "integration_not_found", "fixed"),
    (exc.IntegrationAlreadyExistsError, exc.KORVAError, "Integration already exists", "integration_already_exists", "fixed"),
    (exc.NotSupportedError, exc.KORVAError, "Operation not supported by this provider", "not_supported", "fixed"),
]  # fmt: skip

IDS = [c[0].__name__ for c in CLASSES]


@pytest.mark.parametrize(("cls", "base", "message", "code", "rule"), CLASSES, ids=IDS)
def test_defaults(cls, base, message, code, rule):
    assert cls.__bases__ == (base,)
    assert cls.__doc__
    err = cls()
    assert (err.message, err.error_code, err.details) == (message, code, {})
    assert str(err) == message and err.args == (message,)
    assert repr(err) == f"{cls.__name__}({message!r})"
    assert isinstance(err, exc.KORVAError)


@pytest.mark.parametrize(("cls", "base", "message", "code", "rule"), CLASSES, ids=IDS)
def test_error_code_keyword_follows_the_rule(cls, base, message, code, rule):
    if rule == "fixed":
        with pytest.raises(TypeError):
            cls(error_code="other")
    else:
        assert cls(error_code="other").error_code == "other"
        assert cls(error_code=None).error_code is None


@pytest.mark.parametrize(("cls", "base", "message", "code", "rule"), CLASSES, ids=IDS)
def test_unknown_keyword_and_message_twice_are_type_errors(cls, base, message, code, rule):
    with pytest.raises(TypeError):
        cls(colour="red")
    with pytest.raises(TypeError):
        cls("a", message="b")


def test_base_requires_message_and_keeps_given_code():
    with pytest.raises(TypeError):
        exc.KORVAError()
    err = exc.KORVAError("boom")
    assert (err.message, err.error_code, err.details) == ("boom", None, {})
    assert str(err) == "boom"
    assert exc.KORVAError("boom", "code_x").error_code == "code_x"
    assert exc.KORVAError("a").details is not exc.KORVAError("b").details


def test_base_details_identity():
    given = {"k": 1}
    assert exc.KORVAError("m", details=given).details is given
    empty: dict = {}
    err = exc.KORVAError("m", details=empty)
    assert err.details == {} and err.details is not empty
    assert exc.AuthenticationError(details=given).details is given


# (class, positional extras after the message, expected details)
EXTRAS = [
    (exc.AccountTemporarilyLockedError, (30,), {"wait_seconds": 30}),
    (exc.AccountTemporarilyLockedError, (0,), {"wait_seconds": 0}),
    (exc.RateLimitExceededError, (60,), {"wait_seconds": 60}),
    (exc.RateLimitExceededError, (None,), {}),
    (exc.PermissionDeniedError, ("users:read",), {"permission": "users:read"}),
    (exc.PermissionDeniedError, ("",), {}),
    (exc.UserNotFoundError, ("u1",), {"user_id": "u1"}),
    (exc.UserNotFoundError, ("",), {}),
    (exc.OrganizationNotFoundError, ("o1",), {"organization_id": "o1"}),
    (exc.MFARequiredError, ("ch1",), {"challenge_id": "ch1"}),
    (
        exc.IntegrationNotFoundError,
        ("i1", "github", "octocat"),
        {"integration_id": "i1", "connector": "github", "user_identifier": "octocat"},
    ),
    (exc.IntegrationNotFoundError, (None, "github"), {"connector": "github"}),
    (
        exc.IntegrationAlreadyExistsError,
        ("github", "octocat"),
        {"connector": "github", "user_identifier": "octocat"},
    ),
    (exc.NotSupportedError, ("create_role", "stackauth"), {"operation": "create_role", "provider": "stackauth"}),
]  # fmt: skip


@pytest.mark.parametrize(("cls", "extras", "details"), EXTRAS)
def test_extra_parameters_go_into_details_only(cls, extras, details):
    err = cls("msg", *extras)
    assert err.details == details
    assert list(err.details) == list(details)  # stored in signature order
    assert err.message == "msg" and str(err) == "msg"


def test_permission_keeps_default_message():
    err = exc.PermissionDeniedError(permission="users:delete")
    assert err.message == "Permission denied"
    assert err.details == {"permission": "users:delete"}


def test_user_not_found_by_position():
    err = exc.UserNotFoundError("No such user", "u-42")
    assert (err.message, err.error_code, err.details) == (
        "No such user",
        "user_not_found",
        {"user_id": "u-42"},
    )


@pytest.mark.parametrize(
    ("cls", "kwargs", "key"),
    [
        (exc.AccountTemporarilyLockedError, {"wait_seconds": 5}, "wait_seconds"),
        (exc.RateLimitExceededError, {"wait_seconds": 5}, "wait_seconds"),
        (exc.PermissionDeniedError, {"permission": "p"}, "permission"),
        (exc.MFARequiredError, {"challenge_id": "c"}, "challenge_id"),
        (exc.UserNotFoundError, {"user_id": "u"}, "user_id"),
        (exc.OrganizationNotFoundError, {"organization_id": "o"}, "organization_id"),
        (exc.IntegrationNotFoundError, {"connector": "c"}, "connector"),
        (exc.IntegrationAlreadyExistsError, {"user_identifier": "u"}, "user_identifier"),
        (exc.NotSupportedError, {"operation": "op"}, "operation"),
    ],
)
def test_explicit_details_none_is_absent(cls, kwargs, key):
    err = cls(details=None, **kwargs)
    assert err.details == {key: kwargs[key]}
    assert cls(details=None).details == {}


def test_caller_details_are_copied_not_written_into():
    given = {"connector": "old", "request_id": "r1"}
    err = exc.IntegrationNotFoundError(connector="slack", details=given)
    assert err.details == {"connector": "slack", "request_id": "r1"}
    assert given == {"connector": "old", "request_id": "r1"}
    assert err.details is not given
    # A shared mapping reused for several errors stays clean.
    shared = {"trace": "t"}
    first = exc.RateLimitExceededError(wait_seconds=1, details=shared)
    second = exc.AccountTemporarilyLockedError(details=shared)
    assert first.details == {"trace": "t", "wait_seconds": 1}
    assert second.details == {"trace": "t"} and shared == {"trace": "t"}


def test_extra_class_error_code_override_still_stores_extra():
    err = exc.RateLimitExceededError(wait_seconds=3, error_code="throttled")
    assert err.error_code == "throttled" and err.details == {"wait_seconds": 3}


def test_grouping_for_handlers():
    with pytest.raises(exc.AuthenticationError):
        raise exc.RateLimitExceededError(wait_seconds=10)
    with pytest.raises(exc.AuthenticationError):
        raise exc.AccountTemporarilyLockedError()
    with pytest.raises(exc.KORVAError):
        raise exc.ValidationError("bad")
    assert not issubclass(exc.ValidationError, pydantic.ValidationError)
    assert not issubclass(pydantic.ValidationError, exc.KORVAError)


def test_module_exports():
    assert exc.__all__ == [
        "KORVAError", "AuthenticationError", "InvalidCredentialsError", "InvalidTokenError",
        "AccountTemporarilyLockedError", "RateLimitExceededError", "AuthorizationError",
        "PermissionDeniedError", "UserNotFoundError", "UserAlreadyExistsError",
        "OrganizationNotFoundError", "OrganizationAlreadyExistsError", "RoleNotFoundError",
        "RoleAlreadyExistsError", "SystemRoleError", "PermissionNotFoundError",
        "PermissionAlreadyExistsError", "SystemPermissionError", "SessionError",
        "SessionExpiredError", "MFAError", "MFARequiredError", "MFAVerificationError",
        "ProviderError", "ProviderUnavailableError", "ConfigurationError", "JITProvisioningError",
        "IdentityAlreadyLinkedError", "ValidationError", "IntegrationNotFoundError",
        "IntegrationAlreadyExistsError", "NotSupportedError",
    ]  # fmt: skip
    assert len(CLASSES) + 1 == len(exc.__all__)
    assert {c[0].__name__ for c in CLASSES} | {"KORVAError"} == set(exc.__all__)


def test_annotations_are_postponed():
    assert exc.KORVAError.__init__.__annotations__ == {
        "message": "str",
        "error_code": "str | None",
        "details": "dict | None",
        "return": "None",
    }
    ann = exc.AccountTemporarilyLockedError.__init__.__annotations__
    assert ann["message"] == "str" and ann["wait_seconds"] == "int | None"
    assert exc.NotSupportedError.__init__.__annotations__["provider"] == "str | None"
