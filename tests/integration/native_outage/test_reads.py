"""Every public read of the native provider answers a database it cannot reach, or a statement the
database refuses (a revoked grant), as its store's `ProviderUnavailableError`: never "nothing
found", never the driver's error. The provider marks each of its public operations as a read or
a write of its rules, so none is left out."""

from __future__ import annotations

import asyncio
import contextlib
import inspect
import logging
import uuid
from collections.abc import Callable, Iterator
from datetime import UTC, datetime, timedelta
from typing import Any

import httpx
import pytest
from fastapi import FastAPI
from support.database_roles import role_without
from support.fastapi_support import add_route, bearer
from support.native import TEST_SECRET_KEY, native_config, native_provider, private_database
from support.outages import database_down

from korva.core.delegation_utils import encode_delegation_jwt, mint_principal_jwt
from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.api_key import ApiKeyTier
from korva.core.types.delegation import (
    DelegationChain,
    DelegationLink,
    DelegationScope,
    PrincipalType,
    TaskContext,
)
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.fastapi import add_exception_handlers, require_permission, set_iam_gateway
from korva.fastapi.dependencies import reset_global_state
from korva.providers.native import (
    NativeAgentProvider,
    NativeApiKeyProvider,
    NativeAuthProvider,
    NativeOrganizationProvider,
    NativePartnerRegistryProvider,
    NativeProvider,
    NativeThirdPartyProvider,
    NativeUserStoreProvider,
)
from korva.providers.native._db_errors import is_connectivity_error, sqlstate_of
from korva.providers.native._writes import is_read, is_write
from korva.providers.native.models import PermissionModel, UserPermissionModel
from korva.providers.native.utils import create_access_token

ORG = "default"
AGENT = "agent:default:helper"
TASK = TaskContext(id="reads", purpose="outage checks")
SCOPE = DelegationScope(scopes=["docs:read"])
INSUFFICIENT_PRIVILEGE = "42501"

USERS = "User store unavailable"
ORGANIZATIONS = "Organization store unavailable"
SESSIONS = "Session store unavailable"
KEYS = "API key store unavailable"
AGENTS = "Agent store unavailable"
INTEGRATIONS = "Integration store unavailable"
PARTNERS = "Partner store unavailable"

PROVIDER_CLASSES = [
    NativeProvider,
    NativeAuthProvider,
    NativeUserStoreProvider,
    NativeOrganizationProvider,
    NativeApiKeyProvider,
    NativeAgentProvider,
    NativeThirdPartyProvider,
    NativePartnerRegistryProvider,
]

# The public coroutines that are neither reads nor writes of the rules, and why.
NOT_OF_THE_RULES = {
    "initialize": "prepares the schema at start-up; its failure is the start's own",
    "close": "releases the pool",
    "health_check": "answers false for a failing database: that is its answer",
    "refresh_session": "the native provider issues no refresh tokens; it reads nothing",
    "is_mfa_required": "the native provider offers no MFA; it reads nothing",
    "is_mfa_enabled": "as above",
    "get_mfa_enrollments": "as above",
    "enroll_mfa": "as above",
    "verify_mfa_enrollment": "as above",
    "remove_mfa_enrollment": "as above",
    "create_mfa_challenge": "as above",
    "verify_mfa_challenge": "as above",
    "generate_backup_codes": "as above",
    "verify_backup_code": "as above",
}


def _public_coroutines(cls: type) -> list[str]:
    return [
        name
        for name in dir(cls)
        if not name.startswith("_") and inspect.iscoroutinefunction(getattr(cls, name))
    ]


@pytest.mark.parametrize("cls", PROVIDER_CLASSES, ids=lambda cls: cls.__name__)
def test_every_public_operation_is_a_read_or_a_write_of_the_rules(cls) -> None:
    unmarked = [
        name
        for name in _public_coroutines(cls)
        if not is_read(getattr(cls, name))
        and not is_write(getattr(cls, name))
        and name not in NOT_OF_THE_RULES
    ]
    assert unmarked == []


def test_the_exceptions_are_operations_of_the_provider() -> None:
    # A stale entry would hide nothing, but would no longer say what it claims.
    assert set(NOT_OF_THE_RULES) <= set(_public_coroutines(NativeProvider))
    assert not [name for name in NOT_OF_THE_RULES if is_read(getattr(NativeProvider, name))]


# -- each read, with arguments that reach the database ---------------------------------------


def _session_token() -> str:
    return create_access_token(
        {"sub": "u-1", "jti": str(uuid.uuid4()), "org_id": ORG, "type": "access"}, TEST_SECRET_KEY
    )


def _delegation_token() -> str:
    now = datetime.now(UTC)
    chain = DelegationChain(
        links=[
            DelegationLink(
                principal_id=principal, principal_type=kind, delegated_at=now, scope=SCOPE
            )
            for principal, kind in (("u-1", PrincipalType.USER), (AGENT, PrincipalType.AGENT))
        ],
        task_id=TASK.id,
    )
    return encode_delegation_jwt(
        chain,
        SCOPE,
        TASK.id,
        TASK.purpose,
        "standard",
        AGENT,
        TEST_SECRET_KEY,
        now + timedelta(minutes=5),
    )


Read = Callable[[Any], Any]

READS: dict[str, tuple[Read, str]] = {
    # users, roles and permissions
    "get_user_by_id": (lambda p: p.get_user_by_id("u-1", ORG), USERS),
    "get_user_by_email": (lambda p: p.get_user_by_email("ada@example.com", ORG), USERS),
    "get_user_by_username": (lambda p: p.get_user_by_username("ada", ORG), USERS),
    "list_users": (lambda p: p.list_users(ORG), USERS),
    "search_users": (lambda p: p.search_users("ada", ORG), USERS),
    "get_user_roles": (lambda p: p.get_user_roles("u-1", ORG), USERS),
    "get_user_permissions": (lambda p: p.get_user_permissions("u-1", ORG), USERS),
    "check_permission": (lambda p: p.check_permission("u-1", "docs:read", ORG), USERS),
    "get_role": (lambda p: p.get_role("editor", ORG), USERS),
    "list_roles": (lambda p: p.list_roles(ORG), USERS),
    "verify_user_password": (lambda p: p.verify_user_password("u-1", "Passw0rd!", ORG), USERS),
    "authenticate": (
        lambda p: p.authenticate(PasswordCredentials(email="ada@example.com", password="x"), ORG),
        USERS,
    ),
    # organizations and memberships
    "get_organization": (lambda p: p.get_organization(ORG), ORGANIZATIONS),
    "get_organization_by_slug": (lambda p: p.get_organization_by_slug(ORG), ORGANIZATIONS),
    "list_organizations": (lambda p: p.list_organizations(), ORGANIZATIONS),
    "get_organization_members": (lambda p: p.get_organization_members(ORG), ORGANIZATIONS),
    "get_user_organizations": (lambda p: p.get_user_organizations("u-1"), ORGANIZATIONS),
    # sessions and the tokens that are sessions
    "validate_session": (lambda p: p.validate_session(_session_token(), ORG), SESSIONS),
    "get_active_sessions": (lambda p: p.get_active_sessions("u-1", ORG), SESSIONS),
    "revoke_session": (lambda p: p.revoke_session(_session_token(), ORG), SESSIONS),
    "validate_token": (lambda p: p.validate_token(_session_token(), ORG), SESSIONS),
    "revoke_token": (lambda p: p.revoke_token(_session_token(), ORG), SESSIONS),
    # API keys
    "validate_api_key": (lambda p: p.validate_api_key("korva_" + "k" * 43), KEYS),
    "get_api_key": (lambda p: p.get_api_key("k-1", ORG), KEYS),
    "list_api_keys": (lambda p: p.list_api_keys(ORG), KEYS),
    "get_api_keys_by_tier": (lambda p: p.get_api_keys_by_tier(ApiKeyTier.PERSONAL, ORG), KEYS),
    "get_child_keys": (lambda p: p.get_child_keys("k-1"), KEYS),
    "retrieve_api_key_secret": (lambda p: p.retrieve_api_key_secret("k-1", ORG), KEYS),
    "validate_scope_inheritance": (
        lambda p: p.validate_scope_inheritance("k-1", ["docs:read"]),
        KEYS,
    ),
    # agents and delegation
    "get_agent": (lambda p: p.get_agent(AGENT), AGENTS),
    "list_agents": (lambda p: p.list_agents(ORG), AGENTS),
    "validate_delegation_token": (
        lambda p: p.validate_delegation_token(_delegation_token(), TEST_SECRET_KEY),
        AGENTS,
    ),
    "create_delegation_token": (
        lambda p: p.create_delegation_token(
            mint_principal_jwt("u-1", TEST_SECRET_KEY), AGENT, TASK, SCOPE, TEST_SECRET_KEY
        ),
        AGENTS,
    ),
    # third-party integrations
    "get_integrations": (lambda p: p.get_integrations("u-1", ORG), INTEGRATIONS),
    "get_integration": (lambda p: p.get_integration("u-1", "github", ORG), INTEGRATIONS),
    "get_integration_by_user_identifier": (
        lambda p: p.get_integration_by_user_identifier("u-1", "github", "octo", ORG),
        INTEGRATIONS,
    ),
    "get_selected_integration": (
        lambda p: p.get_selected_integration("u-1", "github", ORG),
        INTEGRATIONS,
    ),
    "has_integration": (lambda p: p.has_integration("u-1", "github", ORG), INTEGRATIONS),
    "get_integrations_by_connector": (
        lambda p: p.get_integrations_by_connector("github", ORG),
        INTEGRATIONS,
    ),
    "get_decrypted_auth_string": (
        lambda p: p.get_decrypted_auth_string("i-1", ORG),
        INTEGRATIONS,
    ),
    # SSO partners
    "get_partner_by_consumer_key": (
        lambda p: p.get_partner_by_consumer_key("sso_" + "c" * 22),
        PARTNERS,
    ),
    "list_partners": (lambda p: p.list_partners(), PARTNERS),
}


def test_the_table_holds_every_read() -> None:
    reads = {
        name
        for name in _public_coroutines(NativeProvider)
        if is_read(getattr(NativeProvider, name))
    }
    assert reads == set(READS)


@pytest.mark.parametrize("auto_create_tables", [False, True])
@pytest.mark.parametrize("name", list(READS))
async def test_every_read_answers_an_unreachable_database_as_its_store(
    closed_port_url, name, auto_create_tables, caplog
):
    read, message = READS[name]
    provider = NativeProvider(
        native_config(
            closed_port_url,
            auto_create_tables=auto_create_tables,
            enable_audit_log=False,
            pool_timeout=2,
        )
    )
    caplog.set_level(logging.DEBUG, logger="korva")
    try:
        with pytest.raises(ProviderUnavailableError) as raised:
            await read(provider)
    finally:
        await provider.close()
    # The store's own words; the driver's error stays behind as the cause, out of the log.
    assert str(raised.value) == message
    assert is_connectivity_error(raised.value.__cause__)
    assert not [r for r in caplog.records if r.exc_info]
    assert "Connect call failed" not in caplog.text


@pytest.fixture(scope="module")
def schema_url(pg_url) -> Iterator[str]:
    """A private database with the native schema, for the reads that a role refuses."""

    async def prepare(url: str) -> None:
        async with native_provider(NativeProvider, url):
            pass

    with private_database(pg_url) as url:
        asyncio.run(prepare(url))
        yield url


@pytest.mark.parametrize("name", list(READS))
async def test_every_read_answers_a_refused_statement_as_its_store(schema_url, name, caplog):
    read, message = READS[name]
    caplog.set_level(logging.DEBUG, logger="korva")
    with role_without(schema_url, "SELECT ON ALL TABLES IN SCHEMA korva"):
        async with native_provider(
            NativeProvider, schema_url, auto_create_tables=False, enable_audit_log=False
        ) as provider:
            with pytest.raises(ProviderUnavailableError) as raised:
                await read(provider)
    assert str(raised.value) == message
    assert sqlstate_of(raised.value.__cause__) == INSUFFICIENT_PRIVILEGE
    # Logged once, by kind and SQLSTATE: neither the statement nor its parameters.
    logged = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(logged) == 1
    assert logged[0].startswith(f"{message}: database error ")
    assert f"(sqlstate={INSUFFICIENT_PRIVILEGE})" in logged[0]
    assert "SELECT" not in caplog.text and "u-1" not in caplog.text
    assert not [r for r in caplog.records if r.exc_info]


class OwnUserLookup(NativeProvider):
    """Reads the session's row through SQLAlchemy, then its user through `get_user_by_id`."""

    async def _lookup_session_user(self, user_id: str, organization_id: str) -> Any:
        return await self.get_user_by_id(user_id, organization_id)


async def test_a_session_whose_user_cannot_be_read_is_no_missing_session(schema_url):
    # The session row is read; its user's is refused: the user store's outage, not "no session".
    async with native_provider(NativeProvider, schema_url, enable_audit_log=False) as owner:
        user = await owner.create_user(UserCreateInput(email=f"{uuid.uuid4()}@example.com"), ORG)
        token = (await owner.create_session(user, ORG)).access_token
    with role_without(schema_url, "SELECT ON korva.users"):
        async with native_provider(
            OwnUserLookup, schema_url, auto_create_tables=False, enable_audit_log=False
        ) as provider:
            with pytest.raises(ProviderUnavailableError) as raised:
                await provider.validate_session(token, ORG)
    assert str(raised.value) == USERS
    assert sqlstate_of(raised.value.__cause__) == INSUFFICIENT_PRIVILEGE


# -- through a route ---------------------------------------------------------------------------


async def _served(app: FastAPI, headers: dict[str, str]) -> httpx.Response:
    # An exception that escaped the application would be raised here.
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        return await client.get("/report", headers=headers)


def _permission_app(provider: NativeProvider) -> FastAPI:
    set_iam_gateway(IAMGateway.from_fullstack_provider(provider), default_organization_id=ORG)
    app = FastAPI()
    add_exception_handlers(app)
    add_route(app, "/report", require_permission("docs:read"))
    return app


async def _reader(provider: NativeProvider) -> str:
    """A session token of a user who holds "docs:read" directly."""
    user = await provider.create_user(UserCreateInput(email="ada@example.com"), ORG)
    async with provider._session_factory() as session:
        permission = PermissionModel(name="docs:read")
        session.add(permission)
        await session.flush()
        session.add(UserPermissionModel(user_id=user.id, permission_id=permission.id))
        await session.commit()
    return (await provider.create_session(user, ORG)).access_token


@pytest.mark.parametrize("stop", ["down", "grant"])
async def test_a_permission_check_that_loses_its_database_mid_request_is_a_503(
    pg_url, monkeypatch, stop
):
    """The session validates, then the database is lost (taken down, or the user's permissions
    refused) before the permission is read: the route answers the outage, not a 403 or a 500,
    and 200 once the database is back."""
    with private_database(pg_url) as url:
        async with native_provider(NativeProvider, url, enable_audit_log=False) as owner:
            token = await _reader(owner)
        stack = contextlib.ExitStack()
        try:
            if stop == "grant":
                stack.enter_context(role_without(url, "SELECT ON korva.user_permissions"))
            async with native_provider(
                NativeProvider, url, auto_create_tables=False, enable_audit_log=False
            ) as provider:
                app = _permission_app(provider)
                if stop == "down":
                    validate = provider.validate_session

                    async def then_down(*args: Any, **kwargs: Any) -> Any:
                        found = await validate(*args, **kwargs)
                        stack.enter_context(database_down(pg_url, url))
                        return found

                    monkeypatch.setattr(provider, "validate_session", then_down)
                lost = await _served(app, bearer(token))
            stack.close()
            async with native_provider(
                NativeProvider, url, auto_create_tables=False, enable_audit_log=False
            ) as provider:
                back = await _served(_permission_app(provider), bearer(token))
        finally:
            stack.close()
            reset_global_state()
    assert (lost.status_code, lost.json()) == (
        503,
        {"error": "provider_unavailable", "message": "Service temporarily unavailable."},
    )
    assert "www-authenticate" not in lost.headers
    assert back.status_code == 200
