"""KeycloakProvider against the stand-in: construction, role cache, token authentication,
sessions, the read-only user store, role administration and the fixed answers."""

from __future__ import annotations

import logging

import pytest
from support.keycloak_standin import OUTAGES, StandInKeycloak, break_keycloak

import korva.providers.keycloak as package
from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    NotSupportedError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RoleNotFoundError,
    UserNotFoundError,
)
from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import OrganizationCreateInput, PasswordCredentials, TokenCredentials
from korva.core.types.mfa import MFAMethod
from korva.core.types.user import User
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.provider import KeycloakProvider

ADMIN = "/admin/realms/korva-test"
ROLES_OF = f"{ADMIN}/users/{{}}/role-mappings/realm"
# What the role cache reads: the user's effective realm roles.
GRANTED_TO = ROLES_OF + "/composite"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"


def role_reads(kc: StandInKeycloak, user_id: str) -> int:
    return len(kc.requests("GET", GRANTED_TO.format(user_id)))


def test_construction_and_identity(config: KeycloakConfig) -> None:
    with pytest.raises(ConfigurationError, match="^Keycloak client_id is required$"):
        KeycloakProvider(config.model_copy(update={"client_id": ""}))
    provider = KeycloakProvider(config.model_copy(update={"realm": "korva-demo"}))
    assert (provider.provider_type, provider.provider_id) == ("keycloak", "keycloak-korva-demo")
    assert package.__all__ == [
        "KeycloakProvider",
        "KeycloakConfig",
        "KeycloakClient",
        "KeycloakAgentMixin",
        "map_keycloak_introspection_to_user",
        "map_keycloak_userinfo_to_user",
        "map_keycloak_admin_user_to_user",
        "map_keycloak_user_to_external_identity",
        "map_keycloak_role_to_role",
        "map_keycloak_role_to_permission",
        "create_auth_token_from_keycloak",
    ]
    assert not hasattr(package, "KeycloakDPoPProvider")


# --- role cache ---------------------------------------------------------------------------


async def test_role_cache_lifetime(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    clock = [1000.0]
    provider._clock = lambda: clock[0]
    kc.add_user("u1", roles=("admin",))
    assert await provider.get_user_roles("u1", "org-1") == ["admin"]
    clock[0] += 299.9
    assert await provider.get_user_roles("u1", "any-org") == ["admin"]
    assert role_reads(kc, "u1") == 1
    clock[0] += 0.1  # exactly the lifetime: stale
    await provider.get_user_roles("u1", "org-1")
    assert role_reads(kc, "u1") == 2
    clock[0] -= 10_000  # clock set back: a negative age is fresh
    await provider.get_user_roles("u1", "org-1")
    assert role_reads(kc, "u1") == 2

    provider.invalidate_role_cache("nobody")
    provider.invalidate_role_cache("u1")
    await provider.get_user_roles("u1", "org-1")
    assert role_reads(kc, "u1") == 3
    provider.invalidate_role_cache("")
    assert provider._role_cache == {}


@pytest.mark.parametrize(("enabled", "ttl", "stored"), [(True, 0, True), (False, 300, False)])
async def test_role_cache_off_or_zero_ttl_fetches_every_time(
    kc: StandInKeycloak, config: KeycloakConfig, enabled: bool, ttl: int, stored: bool
) -> None:
    provider = KeycloakProvider(config, enable_role_cache=enabled, role_cache_ttl_seconds=ttl)
    kc.add_user("u1", roles=("member",))
    for _ in range(2):
        assert await provider.get_user_roles("u1", "org-1") == ["member"]
    assert role_reads(kc, "u1") == 2
    assert ("u1" in provider._role_cache) is stored
    provider.invalidate_role_cache()


async def test_a_role_removed_through_one_worker_stays_granted_by_another_for_its_lifetime(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    clock = [1000.0]
    kc.add_user("boss", roles=("admin",))
    kc.add_user("u1", roles=("editor",))
    one, other = KeycloakProvider(config), KeycloakProvider(config, role_cache_ttl_seconds=30)
    one._clock = other._clock = lambda: clock[0]
    for worker in (one, other):
        assert await worker.check_permission("u1", "editor", "org-1") is True
    assert await one.remove_role("u1", "editor", "org-1", caller_id="boss") is True
    assert await one.check_permission("u1", "editor", "org-1") is False
    clock[0] += 29.9
    assert await other.check_permission("u1", "editor", "org-1") is True  # its cached roles
    clock[0] += 0.1
    assert await other.check_permission("u1", "editor", "org-1") is False


@pytest.mark.parametrize("status", [500, 503])
async def test_a_failed_role_read_is_not_cached(
    kc: StandInKeycloak, provider: KeycloakProvider, status: int
) -> None:
    kc.add_user("u1", roles=("admin",))
    kc.script("GET", GRANTED_TO.format("u1"), status, {})
    with pytest.raises(ProviderUnavailableError):
        await provider.get_user_roles("u1", "org-1")
    assert "u1" not in provider._role_cache
    # Keycloak answers again: its answer, then kept for the lifetime.
    assert await provider.get_user_roles("u1", "org-1") == ["admin"]
    assert await provider.check_permission("u1", "admin", "org-1") is True
    assert role_reads(kc, "u1") == 2
    # A cached answer is still served while Keycloak fails.
    kc.script("GET", GRANTED_TO.format("u1"), status, {}, times=None)
    assert await provider.get_user_roles("u1", "org-1") == ["admin"]
    assert role_reads(kc, "u1") == 2


# --- tokens and sessions ------------------------------------------------------------------


async def test_token_authentication(
    kc: StandInKeycloak, provider: KeycloakProvider, caplog
) -> None:
    for credentials in (
        PasswordCredentials(username="alice", password="pw"),
        TokenCredentials(access_token=""),
    ):
        with pytest.raises(AuthenticationError, match="^access_token is required$"):
            await provider.authenticate(credentials, "org-1")
    assert kc.requests() == []
    with pytest.raises(AuthenticationError, match="^Invalid or expired token$"):
        await provider.authenticate(TokenCredentials(access_token="stale"), "org-1")
    assert await provider.validate_token("stale", "org-1") is None

    kc.tokens["tok"] = {"sub": "u1", "preferred_username": "alice", "email": "a@example.com"}
    identity = await provider.authenticate(TokenCredentials(access_token="tok"), "org-1")
    assert (identity.provider_type, identity.provider_id, identity.external_id) == (
        "keycloak",
        "keycloak-korva-test",
        "u1",
    )
    assert (await provider.validate_token("tok", "ignored")).external_id == "u1"

    caplog.set_level(logging.WARNING)
    assert await provider.revoke_token("tok", "org-1") is False
    assert caplog.messages[-1] == (
        "Token revocation requested but not implemented. "
        "Use Keycloak's logout endpoint directly for proper logout."
    )


@pytest.mark.parametrize("claim", ["azp", "client_id"])
async def test_an_agent_clients_own_token_is_not_a_user_token(
    kc: StandInKeycloak, provider: KeycloakProvider, claim: str
) -> None:
    kc.tokens["agent-tok"] = {"sub": "service-account-agent-bot", claim: "agent:bot"}
    with pytest.raises(AuthenticationError):
        await provider.authenticate(TokenCredentials(access_token="agent-tok"), "org-1")
    assert await provider.validate_token("agent-tok", "org-1") is None
    assert await provider.validate_session("agent-tok", "org-1") is None
    kc.tokens["spa-tok"] = {"sub": "u1", "azp": "web-app", "client_id": "web-app"}
    assert (await provider.validate_session("spa-tok", "org-1")).id == "u1"


async def test_sessions(kc: StandInKeycloak, provider: KeycloakProvider, caplog) -> None:
    kc.add_user("u1", roles=("admin",))
    kc.tokens["tok"] = {
        "sub": "u1",
        "organization_id": "org-claim",
        "realm_access": {"roles": ["admin", "default-roles-korva-test"]},
    }
    user = await provider.validate_session("tok", "org-arg")
    assert (user.id, user.organization_id, user.roles) == ("u1", "org-claim", ["admin"])
    assert await provider.validate_session("unknown", "org-1") is None
    kc.tokens["plain"] = {"sub": "u2"}
    assert (await provider.validate_session("plain", "org-arg")).organization_id == "org-arg"

    someone = User(id="u1", organization_id="org-1")
    caplog.clear()
    caplog.set_level(logging.WARNING, logger="korva.providers.keycloak.provider")
    for thumbprint in (None, ""):
        await provider.create_session(someone, "org-1", dpop_thumbprint=thumbprint)
    assert caplog.messages == []
    token = await provider.create_session(someone, "org-1", {"ip": "x"}, "jkt-1")
    assert (token.access_token, token.token_type, token.refresh_token) == ("", "Bearer", None)
    assert caplog.messages == [
        "dpop_thumbprint ignored: Keycloak binds DPoP tokens at its token endpoint, not here."
    ]
    assert await provider.refresh_session("r", "org-1") is None
    first = await provider.get_active_sessions("u1", "org-1")
    assert first == [] and first is not await provider.get_active_sessions("u1", "org-1")


@pytest.mark.parametrize("enabled", [True, False])
async def test_a_session_holds_the_token_roles_the_realm_grants_now(
    kc: StandInKeycloak, config: KeycloakConfig, enabled: bool
) -> None:
    kc.add_user("u1", roles=("editor", "viewer"))
    kc.tokens["tok"] = {"sub": "u1", "realm_access": {"roles": ["editor", "auditor"]}}
    provider = KeycloakProvider(config, enable_role_cache=enabled, role_cache_ttl_seconds=0)
    user = await provider.validate_session("tok", "org-1")
    assert (user.roles, user.permissions) == (["editor"], ["editor"])
    kc.role_mappings["u1"] = []
    user = await provider.validate_session("tok", "org-1")
    assert (user.roles, user.permissions) == ([], [])
    assert role_reads(kc, "u1") == 2


# --- sign-outs ----------------------------------------------------------------------------

SESSION_END_FAILED = "Keycloak's Admin interface could not be asked to end the session"
SESSIONS_READ_FAILED = "Keycloak's Admin interface could not be asked for the user's sessions"
SESSIONS_END_FAILED = "Keycloak's Admin interface could not be asked to end the user's sessions"


def admin_calls(kc: StandInKeycloak) -> list[tuple[str, str]]:
    return [(r.method, r.path) for r in kc.admin_requests()]


@pytest.mark.parametrize("claim", ["sid", "session_state"])
async def test_a_sign_out_ends_the_tokens_keycloak_session(
    kc: StandInKeycloak, provider: KeycloakProvider, claim: str
) -> None:
    kc.add_user("u1")
    session = kc.sign_in("u1", "tok", claim)
    kc.tokens["same-session"] = {"sub": "u1", claim: session}  # refreshed in that session
    kc.sign_in("u1", "other-device")
    assert (await provider.validate_session("tok", "org-1")).id == "u1"
    kc.log.clear()
    assert await provider.revoke_session("tok", "org-1") is True
    assert admin_calls(kc) == [("DELETE", f"{ADMIN}/sessions/{session}")]
    # Every token of that session is refused from now on; the user's other session stands.
    assert await provider.validate_session("tok", "org-1") is None
    assert await provider.validate_token("same-session", "org-1") is None
    assert (await provider.validate_session("other-device", "org-1")).id == "u1"
    # Nothing is left to end.
    kc.log.clear()
    assert await provider.revoke_session("tok", "org-1") is False
    assert admin_calls(kc) == []


NOTHING_TO_END = {
    "unknown token": lambda kc: None,
    "token of no session": lambda kc: kc.tokens.update(tok={"sub": "u1"}),
    "agent client's token": lambda kc: kc.tokens.update(
        tok={"sub": "service-account-agent-bot", "azp": "agent:bot", "sid": "s-9"}
    ),
    # Ended elsewhere between the introspection and the removal.
    "session ended meanwhile": lambda kc: kc.script(
        "DELETE", f"{ADMIN}/sessions/{kc.sign_in('u1', 'tok')}", 404, {"error": "not found"}
    ),
}


@pytest.mark.parametrize("case", list(NOTHING_TO_END))
async def test_a_sign_out_with_nothing_to_end_answers_false(
    kc: StandInKeycloak, provider: KeycloakProvider, case: str
) -> None:
    kc.add_user("u1")
    NOTHING_TO_END[case](kc)
    assert await provider.revoke_session("tok", "org-1") is False
    # Only a session a live user token names is asked to end.
    deletes = [call for call in admin_calls(kc) if call[0] == "DELETE"]
    assert len(deletes) == (1 if case == "session ended meanwhile" else 0)


async def test_without_admin_credentials_nothing_is_ended(
    kc: StandInKeycloak, config: KeycloakConfig, caplog
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "tok")
    provider = KeycloakProvider(config.model_copy(update={"admin_username": None}))
    caplog.set_level(logging.WARNING, logger="korva.providers.keycloak.provider")
    assert await provider.revoke_session("tok", "org-1") is False
    assert await provider.revoke_all_sessions("u1", "org-1") == 0
    assert kc.requests() == []
    assert caplog.messages == [
        "Cannot end a Keycloak session: no admin credentials are configured",
        "Cannot end Keycloak sessions: no admin credentials are configured",
    ]
    assert (await provider.validate_session("tok", "org-1")).id == "u1"


@pytest.mark.parametrize("outage", ["503", "403", "admin token", "closed port", "timeout"])
async def test_a_sign_out_keycloak_could_not_make_is_an_outage(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    kc.add_user("u1")
    session = kc.sign_in("u1", "tok")
    path = f"{ADMIN}/sessions/{session}"
    if outage == "403":
        kc.script("DELETE", path, 403, {"error": "forbidden"}, times=None)
        changes = {}
    else:
        changes = break_keycloak(kc, outage, [("DELETE", path)])
    provider = KeycloakProvider(config.model_copy(update=changes))
    with pytest.raises(ProviderUnavailableError) as raised:
        await provider.revoke_session("tok", "org-1")
    # Nothing is known to have ended (with no connection, not even the token was judged).
    assert raised.value.message in (SESSION_END_FAILED, TOKEN_FAILED)
    assert (raised.value.message == TOKEN_FAILED) == (outage == "closed port")


async def test_a_sign_out_everywhere_ends_every_session_of_the_user(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    for user in ("u1", "u2"):
        kc.add_user(user)
    kc.sign_in("u1", "laptop")
    kc.sign_in("u1", "phone")
    kc.sign_in("u2", "theirs")
    kc.log.clear()
    assert await provider.revoke_all_sessions("u1", "org-1") == 2
    assert admin_calls(kc) == [
        ("GET", f"{ADMIN}/users/u1/sessions"),
        ("POST", f"{ADMIN}/users/u1/logout"),
    ]
    for token in ("laptop", "phone"):
        assert await provider.validate_session(token, "org-1") is None
    assert (await provider.validate_session("theirs", "org-1")).id == "u2"
    assert await provider.revoke_all_sessions("u1", "org-1") == 0
    assert await provider.revoke_all_sessions("ghost", "org-1") == 0


@pytest.mark.parametrize(
    ("method", "path", "message"),
    [
        pytest.param("GET", f"{ADMIN}/users/u1/sessions", SESSIONS_READ_FAILED, id="listing"),
        pytest.param("POST", f"{ADMIN}/users/u1/logout", SESSIONS_END_FAILED, id="logout"),
    ],
)
@pytest.mark.parametrize("outage", ["503", "admin token", "timeout"])
async def test_a_sign_out_everywhere_keycloak_could_not_make_is_an_outage(
    kc: StandInKeycloak, config: KeycloakConfig, method: str, path: str, message: str, outage: str
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "tok")
    changes = break_keycloak(kc, outage, [(method, path)])
    provider = KeycloakProvider(config.model_copy(update=changes))
    with pytest.raises(ProviderUnavailableError) as raised:
        await provider.revoke_all_sessions("u1", "org-1")
    assert raised.value.message == (SESSIONS_READ_FAILED if outage == "admin token" else message)


# --- user store ---------------------------------------------------------------------------


async def test_user_reads(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    kc.add_user("u1", roles=("admin",), email="a@example.com", firstName="Ada")
    kc.add_user("u2", org=None, roles=("member",), email="b@example.com")
    kc.users["u3"] = {"username": "ghost", "email": "c@example.com"}  # no id: unreadable
    user = await provider.get_user_by_id("u1", "other-org")
    assert (user.organization_id, user.roles, user.display_name) == ("org-1", ["admin"], "Ada")
    assert (await provider.get_user_by_id("u2", "org-1")).organization_id == "default"
    assert await provider.get_user_by_id("nobody", "org-1") is None
    assert role_reads(kc, "nobody") == 0
    assert (await provider.get_user_by_email("b@example.com", "org-1")).roles == ["member"]
    kc.log.clear()
    with pytest.raises(ProviderUnavailableError):
        await provider.get_user_by_email("c@example.com", "org-1")
    assert [r for r in kc.admin_requests() if "role-mappings" in r.route] == []

    kc.log.clear()
    foreign = ExternalIdentity(provider_type="Keycloak", provider_id="x", external_id="u1")
    assert await provider.get_user_by_external_identity(foreign, "org-1") is None
    assert kc.requests() == []
    other_deployment = ExternalIdentity(
        provider_type="keycloak", provider_id="kc-2", external_id="u1"
    )
    assert (await provider.get_user_by_external_identity(other_deployment, "org-1")).id == "u1"


async def test_listing_and_search(kc: StandInKeycloak, provider: KeycloakProvider) -> None:
    kc.add_user("u1", roles=("admin",), email="Alice@Example.com")
    kc.add_user("u2", roles=("member",), firstName="Bob", lastName="Stone")
    listed = await provider.list_users("org-1")
    assert [(u.id, u.roles) for u in listed] == [("u1", ["admin"]), ("u2", ["member"])]
    bare = await provider.list_users("org-1", include_roles=False)
    assert [(u.roles, u.permissions) for u in bare] == [([], [])] * 2
    assert [u.id for u in await provider.list_users("org-1", offset=1, limit=1)] == ["u2"]

    assert [u.id for u in await provider.search_users("ALICE", "org-1")] == ["u1"]
    assert [u.id for u in await provider.search_users("stone", "org-1")] == ["u2"]
    assert [u.id for u in await provider.search_users("", "org-1")] == ["u1", "u2"]
    assert await provider.search_users("anon-nomatch", "org-1") == []
    assert await provider.search_users("bob", "org-1", limit=1) == []  # outside the window

    # A user without its id cannot be read: the page is no answer, whatever it asked for.
    kc.users["u3"] = {"id": "", "username": "anon"}
    for listing in (
        provider.list_users("org-1"),
        provider.list_users("org-1", include_roles=False),
        provider.search_users("alice", "org-1"),
    ):
        with pytest.raises(ProviderUnavailableError):
            await listing
    kc.users.pop("u3")

    # A realm without users, or none that matches, is no failure.
    kc.users.clear()
    assert await provider.list_users("org-1") == []
    assert await provider.search_users("alice", "org-1") == []


# --- reads that Keycloak could not answer -------------------------------------------------

USER_PATH = f"{ADMIN}/users/u1"
SEARCH_PATH = f"{ADMIN}/users"
USER_FAILED = "Keycloak's Admin interface could not be asked for the user"
ROLES_FAILED = "Keycloak's Admin interface could not be asked for the user's roles"
TOKEN_FAILED = "Keycloak could not be asked to introspect the token"
OWN_IDENTITY = ExternalIdentity(
    provider_type="keycloak", provider_id="keycloak-korva-test", external_id="u1"
)

# read: (the call, the requests it makes in order, each with what its failure raises)
READS = {
    "get_user_by_id": (
        lambda p: p.get_user_by_id("u1", "org-1"),
        [(USER_PATH, USER_FAILED), (GRANTED_TO.format("u1"), ROLES_FAILED)],
    ),
    "get_user_by_email": (
        lambda p: p.get_user_by_email("a@example.com", "org-1"),
        [(SEARCH_PATH, USER_FAILED), (GRANTED_TO.format("u1"), ROLES_FAILED)],
    ),
    "get_user_by_external_identity": (
        lambda p: p.get_user_by_external_identity(OWN_IDENTITY, "org-1"),
        [(USER_PATH, USER_FAILED), (GRANTED_TO.format("u1"), ROLES_FAILED)],
    ),
    "get_user_roles": (
        lambda p: p.get_user_roles("u1", "org-1"),
        [(GRANTED_TO.format("u1"), ROLES_FAILED)],
    ),
    "get_user_permissions": (
        lambda p: p.get_user_permissions("u1", "org-1"),
        [(USER_PATH, USER_FAILED), (GRANTED_TO.format("u1"), ROLES_FAILED)],
    ),
    "check_permission": (
        lambda p: p.check_permission("u1", "doc:read", "org-1"),
        [(USER_PATH, USER_FAILED), (GRANTED_TO.format("u1"), ROLES_FAILED)],
    ),
    "validate_session": (
        lambda p: p.validate_session("tok", "org-1"),
        [(INTROSPECT, TOKEN_FAILED)],
    ),
    "validate_token": (lambda p: p.validate_token("tok", "org-1"), [(INTROSPECT, TOKEN_FAILED)]),
    "authenticate": (
        lambda p: p.authenticate(TokenCredentials(access_token="tok"), "org-1"),
        [(INTROSPECT, TOKEN_FAILED)],
    ),
}


REQUEST_NAMES = {
    USER_PATH: "user",
    SEARCH_PATH: "search",
    GRANTED_TO.format("u1"): "roles",
    INTROSPECT: "introspection",
}


def read_failures() -> list:
    cases = []
    for read, (_, requests) in READS.items():
        for outage in OUTAGES:
            if outage in ("admin token", "closed port"):
                # Every request fails: the first one raises.
                path, message = requests[0]
                if outage == "admin token" and path == INTROSPECT:
                    continue  # the introspection needs no admin token
                cases.append(pytest.param(read, outage, path, message, id=f"{read}-{outage}"))
                continue
            for path, message in requests:
                what = REQUEST_NAMES[path]
                cases.append(
                    pytest.param(read, outage, path, message, id=f"{read}-{outage}-{what}")
                )
    return cases


def realm_with_reader(kc: StandInKeycloak) -> None:
    kc.add_user("u1", roles=("doc:read",), email="a@example.com")
    kc.tokens["tok"] = {"sub": "u1", "realm_access": {"roles": ["doc:read"]}}


@pytest.mark.parametrize(("read", "outage", "path", "message"), read_failures())
async def test_a_read_keycloak_could_not_answer_is_an_outage(
    kc: StandInKeycloak, config: KeycloakConfig, read: str, outage: str, path: str, message: str
) -> None:
    realm_with_reader(kc)
    method = "POST" if path == INTROSPECT else "GET"
    changes = break_keycloak(kc, outage, [(method, path)])
    provider = KeycloakProvider(config.model_copy(update=changes))
    call, _ = READS[read]
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(provider)
    assert raised.value.message == message
    assert provider._role_cache == {}  # nothing learnt from a failure


async def test_what_keycloak_answers_stays_the_answer(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    realm_with_reader(kc)
    kc.add_user("u2", roles=("member",))
    assert await provider.get_user_by_id("ghost", "org-1") is None
    assert await provider.get_user_by_email("ghost@example.com", "org-1") is None
    ghost = OWN_IDENTITY.model_copy(update={"external_id": "ghost"})
    assert await provider.get_user_by_external_identity(ghost, "org-1") is None
    assert await provider.get_user_permissions("ghost", "org-1") == []
    assert await provider.check_permission("ghost", "doc:read", "org-1") is False
    assert await provider.check_permission("u2", "doc:read", "org-1") is False
    assert await provider.check_permission("u1", "doc:read", "org-1") is True
    kc.script("GET", GRANTED_TO.format("ghost"), 404, {"error": "User not found"})
    assert await provider.get_user_roles("ghost", "org-1") == []
    assert await provider.validate_session("expired", "org-1") is None
    assert await provider.validate_token("expired", "org-1") is None
    with pytest.raises(AuthenticationError, match="^Invalid or expired token$"):
        await provider.authenticate(TokenCredentials(access_token="expired"), "org-1")


async def test_a_listing_keeps_its_answer_and_learns_nothing_from_a_failure(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    kc.add_user("u1", roles=("admin",))
    kc.add_user("u2", roles=("member",))
    kc.script("GET", GRANTED_TO.format("u1"), 503, {})
    listed = await provider.list_users("org-1")
    assert [(u.id, u.roles) for u in listed] == [("u1", []), ("u2", ["member"])]
    assert set(provider._role_cache) == {"u2"}
    assert await provider.get_user_roles("u1", "org-1") == ["admin"]


@pytest.mark.parametrize(
    ("failing", "message"),
    [
        pytest.param(f"{ADMIN}/users/boss", USER_FAILED, id="caller"),
        pytest.param(GRANTED_TO.format("boss"), ROLES_FAILED, id="caller's roles"),
        pytest.param(f"{ADMIN}/users/target", USER_FAILED, id="target"),
    ],
)
@pytest.mark.parametrize("operation", ["assign_role", "remove_role"])
async def test_a_role_change_keycloak_could_not_authorise_is_an_outage(
    kc: StandInKeycloak, provider: KeycloakProvider, failing: str, message: str, operation: str
) -> None:
    kc.add_user("boss", roles=("admin",))  # an organization administrator: the target is read
    kc.add_user("target", roles=("viewer",))
    kc.add_role("viewer")
    kc.script("GET", failing, 503, {}, times=None)
    with pytest.raises(ProviderUnavailableError) as raised:
        await getattr(provider, operation)("target", "viewer", "org-1", caller_id="boss")
    assert raised.value.message == message
    assert kc.role_mappings["target"] == [{"id": "role-viewer", "name": "viewer"}]
    assert [r for r in kc.admin_requests() if r.method != "GET"] == []


USERS_FAILED = "Keycloak's Admin interface could not be asked for the users"
ROLE_FAILED = "Keycloak's Admin interface could not be asked for the role"
CHANGE_FAILED = "Keycloak's Admin interface could not be asked to change the user's roles"
LISTINGS = {
    "list_users": lambda p: p.list_users("org-1"),
    "list_users without roles": lambda p: p.list_users("org-1", include_roles=False),
    "search_users": lambda p: p.search_users("alice", "org-1"),
}


@pytest.mark.parametrize("listing", list(LISTINGS))
@pytest.mark.parametrize("outage", [*OUTAGES, "403", "wrong shape"])
async def test_a_listing_keycloak_could_not_answer_is_no_empty_realm(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str, listing: str
) -> None:
    kc.add_user("u1", roles=("admin",), email="alice@example.com")
    if outage in ("403", "wrong shape"):
        answer = (403, {"error": "forbidden"}) if outage == "403" else (200, {"users": []})
        kc.script("GET", SEARCH_PATH, *answer, times=None)
        changes = {}
    else:
        changes = break_keycloak(kc, outage, [("GET", SEARCH_PATH)])
    provider = KeycloakProvider(config.model_copy(update=changes))
    with pytest.raises(ProviderUnavailableError) as raised:
        await LISTINGS[listing](provider)
    assert raised.value.message == USERS_FAILED
    assert provider._role_cache == {}


def realm_for_role_changes(kc: StandInKeycloak) -> None:
    kc.add_user("boss", roles=("admin",))  # an organization administrator
    kc.add_user("target", roles=("viewer",))
    kc.add_role("viewer")
    kc.add_role("editor")


# operation: (the role it changes, the request that writes it)
ROLE_CHANGES = {"assign_role": ("editor", "POST"), "remove_role": ("viewer", "DELETE")}


@pytest.mark.parametrize("operation", list(ROLE_CHANGES))
@pytest.mark.parametrize("outage", ["503", "403", "timeout", "not json"])
async def test_a_role_keycloak_could_not_read_is_no_missing_role(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str, operation: str
) -> None:
    realm_for_role_changes(kc)
    role, _ = ROLE_CHANGES[operation]
    path = f"{ADMIN}/roles/{role}"
    if outage == "403":
        kc.script("GET", path, 403, {"error": "forbidden"}, times=None)
        changes = {}
    else:
        changes = break_keycloak(kc, outage, [("GET", path)])
    provider = KeycloakProvider(config.model_copy(update=changes))
    with pytest.raises(ProviderUnavailableError) as raised:
        await getattr(provider, operation)("target", role, "org-1", caller_id="boss")
    assert raised.value.message == ROLE_FAILED
    assert [r for r in kc.admin_requests() if r.method != "GET"] == []
    assert kc.role_mappings["target"] == [{"id": "role-viewer", "name": "viewer"}]


@pytest.mark.parametrize("operation", list(ROLE_CHANGES))
@pytest.mark.parametrize("outage", ["500", "503", "403", "timeout"])
async def test_a_role_write_keycloak_could_not_make_is_no_refusal(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str, operation: str
) -> None:
    realm_for_role_changes(kc)
    role, method = ROLE_CHANGES[operation]
    if outage == "timeout":
        changes = break_keycloak(kc, outage, [(method, ROLES_OF.format("target"))])
    else:
        kc.script(method, ROLES_OF.format("target"), int(outage), {"error": "x"}, times=None)
        changes = {}
    provider = KeycloakProvider(config.model_copy(update=changes))
    assert await provider.get_user_roles("target", "org-1") == ["viewer"]
    with pytest.raises(ProviderUnavailableError) as raised:
        await getattr(provider, operation)("target", role, "org-1", caller_id="boss")
    assert raised.value.message == CHANGE_FAILED
    # Keycloak may have made the change it could not confirm: the roles are read afresh.
    assert "target" not in provider._role_cache


async def test_refused_stubs_and_fixed_reads(
    provider: KeycloakProvider, kc: StandInKeycloak
) -> None:
    refused = [
        (provider.create_user(None, "o"), "User creation is not yet implemented"),
        (provider.update_user("u", None, "o"), "User updates are not yet implemented"),
        (provider.delete_user("u", "o"), "User deletion is not yet implemented"),
        (provider.verify_user_password("u", "pw", "o"), "Password verification is handled"),
        (provider.verify_mfa_enrollment("e", "1"), "MFA enrollment verification is handled"),
        (provider.verify_mfa_challenge("c", "1"), "MFA challenge verification is handled"),
        (provider.verify_backup_code("u", "1", "o"), "Backup code verification is handled"),
    ]
    for coroutine, message in refused:
        with pytest.raises(NotImplementedError, match=f"^{message}"):
            await coroutine
    assert await provider.is_mfa_required("u", "o") is False
    assert await provider.is_mfa_enabled("u", "o") is False
    assert await provider.get_mfa_enrollments("u", "o") == []
    org = await provider.get_organization("acme")
    assert (org.id, org.name, org.slug, org.is_active) == ("acme", "acme", None, True)
    assert (await provider.get_organization_by_slug("s")).id == "s"
    assert await provider.list_organizations(5, 5) == []
    assert await provider.get_organization_members("o") == []
    assert await provider.get_user_organizations("u") == []
    assert kc.requests() == []


MFA = "MFA is configured in Keycloak's own login flow"
LINKS = "it keeps no identity links: a Keycloak identity is the Keycloak user it names"
ORGANIZATIONS = (
    "it keeps no organizations or memberships: a user's organization is the organization_id "
    "attribute of the Keycloak user"
)
IDENTITY = ExternalIdentity(
    provider_type="keycloak", provider_id="keycloak-korva-test", external_id="u1"
)


@pytest.mark.parametrize(
    ("operation", "args", "reason"),
    [
        ("add_user_to_organization", ("u1", "org-2", "member"), ORGANIZATIONS),
        ("remove_user_from_organization", ("u1", "org-1"), ORGANIZATIONS),
        ("set_user_organization_role", ("u1", "org-1", "admin"), ORGANIZATIONS),
        ("delete_organization", ("org-1",), ORGANIZATIONS),
        (
            "set_user_password",
            ("u1", "N3w-password!", "org-1"),
            ("passwords are set in Keycloak's console or Admin REST API"),
        ),
        ("link_external_identity", ("u1", IDENTITY, "org-1"), LINKS),
        ("unlink_external_identity", ("u1", "keycloak", "keycloak-korva-test", "org-1"), LINKS),
        ("remove_mfa_enrollment", ("e1",), MFA),
    ],
)
async def test_a_write_keycloak_keeps_to_itself_answers_false_and_says_so_once(
    kc: StandInKeycloak, provider: KeycloakProvider, caplog, operation: str, args, reason: str
) -> None:
    kc.add_user("u1", roles=("member",))
    caplog.set_level(logging.WARNING, logger="korva.providers.keycloak.provider")
    for _ in range(2):
        assert await getattr(provider, operation)(*args) is False
    # Once per process for each operation, and never the password.
    assert caplog.messages == [
        f"{operation} called on KeycloakProvider - {reason}; nothing was changed "
        "(logged once per process)"
    ]
    assert kc.requests() == []


@pytest.mark.parametrize(
    ("operation", "args", "reason"),
    [
        ("enroll_mfa", ("u1", MFAMethod.TOTP, "org-1"), MFA),
        ("create_mfa_challenge", ("u1", "org-1"), MFA),
        ("generate_backup_codes", ("u1", "org-1", 10), MFA),
        (
            "create_organization",
            (OrganizationCreateInput(name="Acme", slug="acme"),),
            ORGANIZATIONS,
        ),
        ("update_organization", ("org-1", {"name": "Renamed"}), ORGANIZATIONS),
    ],
)
async def test_a_record_keycloak_never_made_is_not_supported(
    kc: StandInKeycloak, provider: KeycloakProvider, operation: str, args, reason: str
) -> None:
    with pytest.raises(NotSupportedError) as raised:
        await getattr(provider, operation)(*args)
    assert (raised.value.message, raised.value.error_code, raised.value.details) == (
        f"{operation} is not supported by KeycloakProvider: {reason}",
        "not_supported",
        {"operation": operation, "provider": "KeycloakProvider"},
    )
    assert kc.requests() == []


async def test_health(
    provider: KeycloakProvider, kc: StandInKeycloak, config: KeycloakConfig, closed_port_url: str
) -> None:
    assert await provider.health_check() is True
    down = KeycloakProvider(config.model_copy(update={"server_url": closed_port_url}))
    assert await down.health_check() is False


@pytest.mark.parametrize("status", [400, 401, 403, 404, 500, 503])
async def test_health_is_false_for_any_answer_but_200(
    provider: KeycloakProvider, kc: StandInKeycloak, status: int
) -> None:
    discovery = f"/realms/{kc.realm}/.well-known/openid-configuration"
    kc.script("GET", discovery, status, {"error": "unknown"})
    try:
        assert await provider.health_check() is False
    finally:
        await provider.close()
    assert [r.route for r in kc.requests()] == [discovery]


# --- role administration ------------------------------------------------------------------


async def test_org_admin_changes_roles_of_members(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    kc.add_user("boss", roles=("admin",))
    kc.add_user("u1", roles=("member",))
    kc.add_role("viewer")
    assert await provider.get_user_roles("u1", "org-1") == ["member"]
    assert await provider.assign_role("u1", "viewer", "org-1", caller_id="boss") is True
    assert await provider.get_user_roles("u1", "org-1") == ["member", "viewer"]  # refetched
    assert await provider.remove_role("u1", "member", "org-1", caller_id="boss") is True
    assert await provider.get_user_roles("u1", "org-1") == ["viewer"]
    assert await provider.check_permission("u1", "viewer", "org-1", resource_id="r") is True
    assert await provider.check_permission("u1", "member", "org-1") is False
    assert await provider.get_user_permissions("u1", "org-1") == ["viewer"]
    assert await provider.get_user_permissions("ghost", "org-1") == []
    assert await provider.check_permission("ghost", "viewer", "org-1") is False

    with pytest.raises(RoleNotFoundError, match="^Role not found in Keycloak: ghost-role$") as err:
        await provider.assign_role("u1", "ghost-role", "org-1", caller_id="boss")
    assert err.value.details == {"role": "ghost-role"}
    kc.script("POST", ROLES_OF.format("u1"), 404, {"error": "User not found"})
    provider._role_cache["u1"] = (["cached"], provider._clock())
    assert await provider.assign_role("u1", "viewer", "org-1", caller_id="boss") is False
    assert provider._role_cache["u1"][0] == ["cached"]  # a refused change keeps the cache


@pytest.mark.parametrize(
    ("caller_roles", "caller_org", "target_org", "argument_org"),
    [
        (("admin",), "org-1", "org-1", "org-2"),  # administrator of another organization
        (("member", "viewer"), "org-1", "org-1", "org-1"),
        (("platform_admin",), "org-1", "org-1", "org-1"),  # no realm role means platform admin
        (("admin",), "org-1", "org-2", "org-1"),  # target in another tenant
        (("admin",), "org-1", None, "org-1"),  # target without organization: "default"
    ],
)
async def test_role_changes_refused(
    kc: StandInKeycloak,
    provider: KeycloakProvider,
    caller_roles: tuple[str, ...],
    caller_org: str,
    target_org: str | None,
    argument_org: str,
) -> None:
    kc.add_user("caller", org=caller_org, roles=caller_roles)
    kc.add_user("target", org=target_org)
    kc.add_role("viewer")
    for operation, change in (("assign", provider.assign_role), ("remove", provider.remove_role)):
        with pytest.raises(PermissionDeniedError) as err:
            await change("target", "ghost-role", argument_org, caller_id="caller")
        assert err.value.message == f"User caller does not have permission to {operation} roles"
        assert err.value.details == {
            "caller_id": "caller",
            "target_user_id": "target",
            "organization_id": argument_org,
            "permission": f"roles:{operation}",
        }
    assert kc.requests("GET", f"{ADMIN}/roles/ghost-role") == []
    assert kc.role_mappings["target"] == []


async def test_unknown_caller_and_unreadable_target(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    with pytest.raises(UserNotFoundError, match="^Caller user not found: nobody$") as err:
        await provider.assign_role("u1", "viewer", "org-1", caller_id="nobody")
    assert err.value.details == {"user_id": "nobody"}
    kc.add_user("boss", roles=("admin",))
    with pytest.raises(PermissionDeniedError):
        await provider.assign_role("not-in-keycloak", "viewer", "org-1", caller_id="boss")


async def test_a_removed_admin_role_stops_role_changes_at_once(
    kc: StandInKeycloak, provider: KeycloakProvider
) -> None:
    kc.add_user("boss", roles=("admin",))
    kc.add_user("u1")
    kc.add_role("viewer")
    assert await provider.get_user_roles("boss", "org-1") == ["admin"]  # cached as admin
    kc.role_mappings["boss"] = []  # demoted in Keycloak by other means
    with pytest.raises(PermissionDeniedError):
        await provider.assign_role("u1", "viewer", "org-1", caller_id="boss")
    assert await provider.get_user_roles("boss", "org-1") == []
