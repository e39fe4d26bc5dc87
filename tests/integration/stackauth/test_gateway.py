"""The gateway over a StackAuthProvider while Stack Auth fails: its credential checks raise
ProviderUnavailableError and its operations that answer a Result answer PROVIDER_UNAVAILABLE, as
for the native and Keycloak providers; what Stack Auth judged keeps its answer."""

from __future__ import annotations

from typing import Any

import pytest
from support.stackauth_standin import break_stackauth
from support.standin_http import StandInServer

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types import TokenCredentials, UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode
from korva.providers.stackauth import StackAuthConfig, StackAuthProvider

ME = ("GET", "/api/v1/users/me")
PERMS = ("GET", "/api/v1/team-permissions")
USERS = ("GET", "/api/v1/users")
MEMBER = ("GET", "/api/v1/users/member")

# operation: (call on the gateway, the requests that fail, whether it raises the outage).
OPERATIONS: dict[str, tuple[Any, list[tuple[str, str]], bool]] = {
    "validate_session": (lambda g: g.validate_session("tok-member", "t1"), [ME], True),
    "validate_session's permissions": (
        lambda g: g.validate_session("tok-member", "t1"),
        [PERMS],
        True,
    ),
    "validate_session_hybrid": (
        lambda g: g.validate_session_hybrid("tok-member", "t1"),
        [ME],
        True,
    ),
    "validate_session_hybrid's user": (
        lambda g: g.validate_session_hybrid("tok-member", "t1"),
        [MEMBER],
        True,
    ),
    "authenticate": (
        lambda g: g.authenticate(TokenCredentials(access_token="tok-member"), "t1"),
        [ME],
        False,
    ),
    "authenticate's user": (
        lambda g: g.authenticate(TokenCredentials(access_token="tok-member"), "t1"),
        [MEMBER],
        False,
    ),
    "get_user": (lambda g: g.get_user("member", "t1"), [MEMBER], False),
    "get_user_by_email": (
        lambda g: g.get_user_by_email("member@example.com", "t1"),
        [USERS],
        False,
    ),
    "check_permission": (lambda g: g.check_permission("member", "$member", "t1"), [MEMBER], False),
    "get_user_roles": (lambda g: g.get_user_roles("member", "t1"), [MEMBER], False),
    "get_user_permissions": (lambda g: g.get_user_permissions("member", "t1"), [MEMBER], False),
    "create_user": (
        lambda g: g.create_user(UserCreateInput(email="new@example.com"), "t1"),
        [USERS],
        False,
    ),
    "update_user": (
        lambda g: g.update_user("member", UserUpdateInput(display_name="x"), "t1"),
        [("PATCH", MEMBER[1])],
        False,
    ),
}


@pytest.mark.parametrize("outage", ["503", "429", "closed port", "not json"])
@pytest.mark.parametrize("operation", list(OPERATIONS))
@pytest.mark.usefixtures("people", "sleeps")
async def test_the_gateway_answers_an_outage_as_one(
    operation: str, outage: str, config: StackAuthConfig, stack: StandInServer
) -> None:
    call, paths, raises = OPERATIONS[operation]
    provider = StackAuthProvider(config.model_copy(update=break_stackauth(stack, outage, paths)))
    gateway = IAMGateway.from_fullstack_provider(provider)
    try:
        if raises:
            with pytest.raises(ProviderUnavailableError) as raised:
                await call(gateway)
            message = raised.value.message
        else:
            result = await call(gateway)
            assert result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE
            message = result.error.message
    finally:
        await provider.close()
    assert message.startswith("Stack Auth could not be ")
    assert stack.requests("POST", "/api/v1/users") == []


@pytest.mark.usefixtures("people", "sleeps")
async def test_the_gateway_keeps_what_stack_auth_judged(
    provider: StackAuthProvider, stack: StandInServer
) -> None:
    gateway = IAMGateway.from_fullstack_provider(provider)
    refused = await gateway.validate_session("expired", "t1")
    assert refused.is_err and refused.error.code == ErrorCode.SESSION_NOT_FOUND
    hybrid = await gateway.validate_session_hybrid("expired", "t1")
    assert hybrid.is_err and hybrid.error.code == ErrorCode.INVALID_TOKEN
    signed_in = await gateway.authenticate(TokenCredentials(access_token="expired"), "t1")
    assert signed_in.is_err and signed_in.error.code == ErrorCode.AUTHENTICATION_FAILED
    for result in (
        await gateway.get_user("ghost", "t1"),
        await gateway.get_user_by_email("nobody@example.com", "t1"),
        await gateway.update_user("ghost", UserUpdateInput(display_name="x"), "t1"),
    ):
        assert result.is_err and result.error.code == ErrorCode.USER_NOT_FOUND
    denied = await gateway.check_permission("member", "$admin", "t1")
    assert denied.is_ok and denied.value is False
    allowed = await gateway.validate_session("tok-member", "t1")
    assert allowed.is_ok and allowed.value.id == "member"
