"""Every write of the native stores answers for text its column cannot hold (a NUL, a lone
surrogate, more characters than the column's width) before the database sees it: a value to be
written is refused naming the field, an identifier no row can hold is answered as an unknown row
is. No answer carries database or driver text."""

import uuid

import pytest

from korva.core.exceptions import (
    IntegrationNotFoundError,
    InvalidCredentialsError,
    OrganizationNotFoundError,
    RoleNotFoundError,
    UserNotFoundError,
    ValidationError,
)
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentRegistration, AgentType
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.result import ErrorCode, Result
from korva.core.types.sso import SSOPartnerCreate, SSOPartnerUpdate
from korva.providers.native import NativeProvider

DEFAULT = "default"
PASSWORD = "Correct-Horse-Battery-9"
REFUSED = "refused"
KINDS = ("nul", "surrogate", "long")
DRIVER_WORDS = ("SQL", "INSERT", "UPDATE", "SELECT", "DELETE", "asyncpg", "sqlalchemy", "varying")


@pytest.fixture
async def provider(config, closing):
    instance = closing(NativeProvider(config))
    await instance.initialize()
    return instance


@pytest.fixture
async def world(provider, native_url):
    """A user, an organization administrator, a key, an agent, a partner and an account, made
    once for the session's database: no case changes them."""
    if native_url not in _WORLDS:
        _WORLDS[native_url] = await _make_world(provider, uuid.uuid4().hex[:10])
    return _WORLDS[native_url]


_WORLDS: dict[str, dict] = {}


async def _make_world(provider, unique):
    user = await provider.create_user(UserCreateInput(email=f"u-{unique}@example.com"), DEFAULT)
    admin = await provider.create_user(
        UserCreateInput(email=f"a-{unique}@example.com", roles=["org_admin"]), DEFAULT
    )
    key, _ = await provider.create_api_key(
        "key", ApiKeyTier.PERSONAL, organization_id=DEFAULT, user_id=user.id
    )
    agent = (
        await provider.register_agent(
            AgentRegistration(
                name=f"agent-{unique}",
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=DEFAULT,
            )
        )
    ).unwrap()
    partner = (
        await provider.register_partner(SSOPartnerCreate(partner_name=f"p-{unique}"))
    ).unwrap()
    integration = await provider.store_integration(user.id, "gh", "token", DEFAULT, "acct")
    return {
        "user": user,
        "admin": admin.id,
        "key": key.id,
        "agent": agent.id,
        "partner": partner.partner.id,
        "consumer_key": partner.consumer_key,
        "integration": integration.id,
    }


def _identity(**fields):
    return ExternalIdentity(
        **{"provider_type": "oidc", "provider_id": "idp", "external_id": "x", **fields}
    )


# (operation, field, column width or None, expected answer, call). The call takes the provider,
# the world and the bad text. REFUSED: a ValidationError, or a VALIDATION_ERROR result, naming the
# field; an exception class, an error code or a plain value: the answer for an unknown row.
WRITES = [
    # users
    ("create_user", "first_name", 100, REFUSED,
     lambda p, w, bad: p.create_user(UserCreateInput(first_name=bad), DEFAULT)),
    ("create_user", "metadata", None, REFUSED,
     lambda p, w, bad: p.create_user(UserCreateInput(metadata={"k": [bad]}), DEFAULT)),
    ("create_user", "metadata", None, REFUSED,
     lambda p, w, bad: p.create_user(UserCreateInput(metadata={bad: 1}), DEFAULT)),
    ("create_user", "external_id", 255, REFUSED,
     lambda p, w, bad: p.create_user(
         UserCreateInput(external_identity=_identity(external_id=bad)), DEFAULT)),
    ("create_user", "roles", 100, RoleNotFoundError,
     lambda p, w, bad: p.create_user(UserCreateInput(roles=["org_member", bad]), DEFAULT)),
    ("create_user_with_password", "display_name", 100, REFUSED,
     lambda p, w, bad: p.create_user_with_password(
         UserCreateInput(display_name=bad), PASSWORD, DEFAULT)),
    ("update_user", "last_name", 100, REFUSED,
     lambda p, w, bad: p.update_user(w["user"].id, UserUpdateInput(last_name=bad), DEFAULT)),
    ("update_user", "metadata", None, REFUSED,
     lambda p, w, bad: p.update_user(w["user"].id, UserUpdateInput(metadata={"k": bad}), DEFAULT)),
    ("update_user", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.update_user(bad, UserUpdateInput(first_name="Al"), DEFAULT)),
    ("update_user", "organization_id", 36, UserNotFoundError,
     lambda p, w, bad: p.update_user(w["user"].id, UserUpdateInput(first_name="Al"), bad)),
    ("delete_user", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.delete_user(bad, DEFAULT)),
    ("delete_user", "organization_id", 36, UserNotFoundError,
     lambda p, w, bad: p.delete_user(w["user"].id, bad)),
    ("set_user_password", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.set_user_password(bad, PASSWORD, DEFAULT)),
    ("set_user_password", "organization_id", 36, UserNotFoundError,
     lambda p, w, bad: p.set_user_password(w["user"].id, PASSWORD, bad)),
    ("change_password", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.change_password(bad, PASSWORD)),
    ("admin_reset_password", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.admin_reset_password(bad, PASSWORD)),
    ("link_external_identity", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.link_external_identity(bad, _identity(), DEFAULT)),
    ("link_external_identity", "provider_type", 50, REFUSED,
     lambda p, w, bad: p.link_external_identity(
         w["user"].id, _identity(provider_type=bad), DEFAULT)),
    ("link_external_identity", "attributes", None, REFUSED,
     lambda p, w, bad: p.link_external_identity(
         w["user"].id, _identity(attributes={"a": {"b": bad}}), DEFAULT)),
    ("unlink_external_identity", "provider_id", 100, False,
     lambda p, w, bad: p.unlink_external_identity(w["user"].id, "oidc", bad, DEFAULT)),
    ("unlink_external_identity", "user_id", 36, False,
     lambda p, w, bad: p.unlink_external_identity(bad, "oidc", "idp", DEFAULT)),
    ("upsert_user_from_external_identity", "external_id", 255, REFUSED,
     lambda p, w, bad: p.upsert_user_from_external_identity(_identity(external_id=bad), DEFAULT)),
    ("upsert_user_from_external_identity", "username", 100, REFUSED,
     lambda p, w, bad: p.upsert_user_from_external_identity(_identity(username=bad), DEFAULT)),
    ("assign_role", "role", 100, RoleNotFoundError,
     lambda p, w, bad: p.assign_role(w["user"].id, bad, DEFAULT, w["admin"])),
    ("assign_role", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.assign_role(bad, "org_member", DEFAULT, w["admin"])),
    ("remove_role", "role", 100, RoleNotFoundError,
     lambda p, w, bad: p.remove_role(w["user"].id, bad, DEFAULT, w["admin"])),
    ("create_role", "name", 100, REFUSED,
     lambda p, w, bad: p.create_role(bad, DEFAULT)),
    ("create_role", "description", None, REFUSED,
     lambda p, w, bad: p.create_role("auditor", DEFAULT, description=bad)),
    ("update_role", "role_name", 100, RoleNotFoundError,
     lambda p, w, bad: p.update_role(bad, DEFAULT, description="d")),
    ("delete_role", "role_name", 100, RoleNotFoundError,
     lambda p, w, bad: p.delete_role(bad, DEFAULT)),
    # sessions
    ("create_session", "user_id", 36, REFUSED,
     lambda p, w, bad: p.create_session(w["user"].model_copy(update={"id": bad}), DEFAULT)),
    ("create_session", "organization_id", None, REFUSED,
     lambda p, w, bad: p.create_session(w["user"], bad)),
    ("create_session", "dpop_thumbprint", None, REFUSED,
     lambda p, w, bad: p.create_session(w["user"], DEFAULT, dpop_thumbprint=bad)),
    # API keys
    ("create_api_key", "name", 255, REFUSED,
     lambda p, w, bad: p.create_api_key(
         bad, ApiKeyTier.PERSONAL, organization_id=DEFAULT, user_id=w["user"].id)),
    ("create_api_key", "scopes", None, REFUSED,
     lambda p, w, bad: p.create_api_key(
         "k", ApiKeyTier.PERSONAL, organization_id=DEFAULT, user_id=w["user"].id,
         scopes=["docs:read", bad])),
    ("create_api_key", "metadata", None, REFUSED,
     lambda p, w, bad: p.create_api_key("k", organization_id=DEFAULT, metadata={"k": bad})),
    ("create_api_key", "bound_jkt", 64, REFUSED,
     lambda p, w, bad: p.create_api_key(
         "k", organization_id=DEFAULT, binding_mode=KeyBindingMode.DPOP, bound_jkt=bad)),
    ("create_api_key", "organization_id", 36, REFUSED,
     lambda p, w, bad: p.create_api_key("k", organization_id=bad)),
    ("create_api_key", "user_id", 36, REFUSED,
     lambda p, w, bad: p.create_api_key(
         "k", ApiKeyTier.PERSONAL, organization_id=DEFAULT, user_id=bad)),
    ("create_api_key", "parent_key_id", 36, REFUSED,
     lambda p, w, bad: p.create_api_key("k", organization_id=DEFAULT, parent_key_id=bad)),
    ("create_bootstrap_key", "name", 255, REFUSED,
     lambda p, w, bad: p.create_bootstrap_key(bad)),
    ("revoke_api_key", "key_id", 36, False,
     lambda p, w, bad: p.revoke_api_key(bad)),
    ("revoke_api_key", "organization_id", 36, False,
     lambda p, w, bad: p.revoke_api_key(w["key"], bad)),
    ("rotate_api_key", "key_id", 36, ValueError,
     lambda p, w, bad: p.rotate_api_key(bad, DEFAULT)),
    ("rotate_api_key", "organization_id", 36, ValueError,
     lambda p, w, bad: p.rotate_api_key(w["key"], bad)),
    ("retrieve_api_key_secret", "key_id", 36, None,
     lambda p, w, bad: p.retrieve_api_key_secret(bad)),
    # agents
    ("register_agent", "allowed_scopes", None, REFUSED,
     lambda p, w, bad: p.register_agent(AgentRegistration(
         name="helper", agent_type=AgentType.WORKER, owner_user_id=w["user"].id,
         operator_org_id=DEFAULT, allowed_scopes=[bad]))),
    ("register_agent", "metadata", None, REFUSED,
     lambda p, w, bad: p.register_agent(AgentRegistration(
         name="helper", agent_type=AgentType.WORKER, owner_user_id=w["user"].id,
         operator_org_id=DEFAULT, metadata={"k": bad}))),
    ("revoke_agent", "agent_id", 255, ErrorCode.AGENT_NOT_FOUND,
     lambda p, w, bad: p.revoke_agent(bad)),
    ("revoke_agent", "organization_id", 36, ErrorCode.AGENT_NOT_FOUND,
     lambda p, w, bad: p.revoke_agent(w["agent"], bad)),
    ("suspend_agent", "agent_id", 255, ErrorCode.AGENT_NOT_FOUND,
     lambda p, w, bad: p.suspend_agent(bad, DEFAULT)),
    ("reactivate_agent", "agent_id", 255, ErrorCode.AGENT_NOT_FOUND,
     lambda p, w, bad: p.reactivate_agent(bad)),
    # organizations and memberships
    ("create_organization", "description", None, REFUSED,
     lambda p, w, bad: p.create_organization({"name": "Acme", "description": bad})),
    ("create_organization", "settings", None, REFUSED,
     lambda p, w, bad: p.create_organization({"name": "Acme", "settings": {"k": bad}})),
    ("update_organization", "metadata", None, REFUSED,
     lambda p, w, bad: p.update_organization(DEFAULT, {"metadata": {bad: "v"}})),
    ("update_organization", "organization_id", 36, OrganizationNotFoundError,
     lambda p, w, bad: p.update_organization(bad, {"name": "Acme"})),
    ("delete_organization", "organization_id", 36, OrganizationNotFoundError,
     lambda p, w, bad: p.delete_organization(bad)),
    ("add_user_to_organization", "organization_id", 36, OrganizationNotFoundError,
     lambda p, w, bad: p.add_user_to_organization(w["user"].id, bad)),
    ("add_user_to_organization", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.add_user_to_organization(bad, DEFAULT)),
    ("add_user_to_organization", "role", 100, REFUSED,
     lambda p, w, bad: p.add_user_to_organization(w["user"].id, DEFAULT, bad)),
    ("remove_user_from_organization", "organization_id", 36, False,
     lambda p, w, bad: p.remove_user_from_organization(w["user"].id, bad)),
    ("set_user_organization_role", "role", 100, REFUSED,
     lambda p, w, bad: p.set_user_organization_role(w["user"].id, DEFAULT, bad)),
    ("set_user_organization_role", "user_id", 36, UserNotFoundError,
     lambda p, w, bad: p.set_user_organization_role(bad, DEFAULT, "member")),
    # third-party accounts
    ("store_integration", "connector", 100, REFUSED,
     lambda p, w, bad: p.store_integration(w["user"].id, bad, "token", DEFAULT, "acct")),
    ("store_integration", "auth_string", None, REFUSED,
     lambda p, w, bad: p.store_integration(w["user"].id, "gl", bad, DEFAULT, "acct")),
    ("store_integration", "scopes", None, REFUSED,
     lambda p, w, bad: p.store_integration(
         w["user"].id, "gl", "token", DEFAULT, "acct", scopes=[bad])),
    ("set_selected_integration", "user_identifier", 255, IntegrationNotFoundError,
     lambda p, w, bad: p.set_selected_integration(w["user"].id, "gh", bad, DEFAULT)),
    ("set_selected_integration", "connector", 100, IntegrationNotFoundError,
     lambda p, w, bad: p.set_selected_integration(w["user"].id, bad, "acct", DEFAULT)),
    ("update_integration", "metadata", None, REFUSED,
     lambda p, w, bad: p.update_integration(w["integration"], DEFAULT, metadata={"k": bad})),
    ("update_integration", "integration_id", 36, IntegrationNotFoundError,
     lambda p, w, bad: p.update_integration(bad, DEFAULT, is_active=False)),
    ("delete_integration", "organization_id", 36, IntegrationNotFoundError,
     lambda p, w, bad: p.delete_integration(w["integration"], bad)),
    ("delete_integration_by_user_identifier", "user_identifier", 255, IntegrationNotFoundError,
     lambda p, w, bad: p.delete_integration_by_user_identifier(
         w["user"].id, "gh", bad, DEFAULT)),
    # SSO partners
    ("register_partner", "partner_name", None, REFUSED,
     lambda p, w, bad: p.register_partner(SSOPartnerCreate(partner_name=bad))),
    ("register_partner", "org_id", 36, REFUSED,
     lambda p, w, bad: p.register_partner(SSOPartnerCreate(partner_name="p", org_id=bad))),
    ("register_partner", "allowed_roles", None, REFUSED,
     lambda p, w, bad: p.register_partner(
         SSOPartnerCreate(partner_name="p", allowed_roles=[bad]))),
    ("update_partner", "metadata", None, REFUSED,
     lambda p, w, bad: p.update_partner(w["partner"], SSOPartnerUpdate(metadata={"k": bad}))),
    ("update_partner", "partner_name", None, REFUSED,
     lambda p, w, bad: p.update_partner(w["partner"], SSOPartnerUpdate(partner_name=bad))),
    ("update_partner", "partner_id", 36, ErrorCode.PARTNER_NOT_FOUND,
     lambda p, w, bad: p.update_partner(bad, SSOPartnerUpdate(max_users=3))),
    ("get_partner_by_consumer_key", "consumer_key", None, ErrorCode.PARTNER_NOT_FOUND,
     lambda p, w, bad: p.get_partner_by_consumer_key(bad)),
    ("validate_partner_signature", "consumer_key", None, ErrorCode.PARTNER_NOT_FOUND,
     lambda p, w, bad: p.validate_partner_signature(bad, "00" * 32, "{}", "0")),
    ("rotate_consumer_secret", "partner_id", 36, ErrorCode.PARTNER_NOT_FOUND,
     lambda p, w, bad: p.rotate_consumer_secret(bad)),
    ("deactivate_partner", "partner_id", 36, ErrorCode.PARTNER_NOT_FOUND,
     lambda p, w, bad: p.deactivate_partner(bad)),
    ("reactivate_partner", "partner_id", 36, ErrorCode.PARTNER_NOT_FOUND,
     lambda p, w, bad: p.reactivate_partner(bad)),
]  # fmt: skip


def _bad(kind, width):
    return {"nul": "a\x00b", "surrogate": "a\udc80b", "long": "x" * ((width or 0) + 1)}[kind]


# A partner record refuses a lone surrogate in its length-limited name itself.
RECORD_REFUSES = {"partner_name-surrogate"}

CASES = [
    pytest.param(call, field, expected, _bad(kind, width), id=f"{operation}-{field}-{kind}")
    for operation, field, width, expected, call in WRITES
    for kind in KINDS
    if (kind != "long" or width is not None) and f"{field}-{kind}" not in RECORD_REFUSES
]


async def _answer(call):
    try:
        return await call
    except Exception as exc:  # the answer under test may be any exception
        return exc


@pytest.mark.parametrize(("call", "field", "expected", "bad"), CASES)
async def test_write_answers_before_the_database(provider, world, call, field, expected, bad):
    answer = await _answer(call(provider, world, bad))
    if isinstance(answer, Result):
        assert answer.is_err, answer
        text = answer.error.message
        if expected == REFUSED:
            assert answer.error.code is ErrorCode.VALIDATION_ERROR
            assert answer.error.details == {"field": field}
        else:
            assert answer.error.code is expected
    elif isinstance(answer, Exception):
        text = str(answer)
        if expected == REFUSED:
            assert type(answer) is ValidationError, repr(answer)
            assert answer.details == {"field": field}
        else:
            assert isinstance(answer, expected), repr(answer)
    else:
        assert answer is expected
        return
    if expected == REFUSED:
        reason = (
            f"must be at most {len(bad) - 1} characters"
            if bad.startswith("x")
            else "contains characters that cannot be stored"
        )
        assert text == f"{field} {reason}"
    assert not any(word in text for word in DRIVER_WORDS), text
    text.encode("utf-8")  # shown as a log shows it: every answer can be sent as it is


@pytest.mark.parametrize(
    "call",
    [
        lambda p, w: p.create_user_with_password(UserCreateInput(), "Passw0rd-\udc80", DEFAULT),
        lambda p, w: p.set_user_password(w["user"].id, "Passw0rd-\udc80", DEFAULT),
        lambda p, w: p.change_password(w["user"].id, "Passw0rd-\udc80"),
        lambda p, w: p.admin_reset_password(w["user"].id, "Passw0rd-\udc80"),
    ],
    ids=["create", "set", "change", "reset"],
)
async def test_a_password_without_a_utf8_form_fails_the_policy(provider, world, call):
    with pytest.raises(InvalidCredentialsError) as refused:
        await call(provider, world)
    assert str(refused.value) == "Password contains characters that cannot be stored"


@pytest.mark.parametrize("bad", ["a\x00b", "a\udc80b"])
@pytest.mark.parametrize(
    ("call", "code"),
    [
        (lambda g, w, bad: g.revoke_agent(bad), ErrorCode.AGENT_NOT_FOUND),
        (lambda g, w, bad: g.suspend_agent(bad, DEFAULT), ErrorCode.AGENT_NOT_FOUND),
        (lambda g, w, bad: g.reactivate_agent(w["agent"], bad), ErrorCode.AGENT_NOT_FOUND),
        (lambda g, w, bad: g.set_user_password(bad, PASSWORD, DEFAULT), ErrorCode.USER_NOT_FOUND),
        (
            lambda g, w, bad: g.update_user(
                w["user"].id, UserUpdateInput(metadata={"note": bad}), DEFAULT
            ),
            ErrorCode.VALIDATION_ERROR,
        ),
        (
            lambda g, w, bad: g.update_user(bad, UserUpdateInput(first_name="Al"), DEFAULT),
            ErrorCode.USER_NOT_FOUND,
        ),
    ],
    ids=["revoke-agent", "suspend-agent", "reactivate-agent", "set-password", "metadata", "user"],
)
async def test_gateway_answers_with_a_result(provider, world, call, code, bad):
    gateway = IAMGateway.from_fullstack_provider(provider)
    result = await call(gateway, world, bad)
    assert result.is_err and result.error.code is code
    assert not any(word in result.error.message for word in DRIVER_WORDS)
    result.error.message.encode("utf-8")
    # The agent the calls named in part is untouched.
    assert (await provider.get_agent(world["agent"])).status.value == "active"
