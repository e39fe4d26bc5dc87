"""What the Keycloak client keeps between calls and what its callers share: one admin token while
it lasts (renewed once for every call waiting on it, replaced when Keycloak refuses it; a grant
that fails answers every call that waited for it at once), one role read for the concurrent checks
of one user on a cold role cache (none without a role cache: each check reads the roles itself),
and one HTTP client per event loop, closed with the provider or as its loop ends, leaving no task
on it."""

from __future__ import annotations

import asyncio

import pytest
from support.budgets import recorded_budgets
from support.fastapi_support import assert_outage, bearer, session_and_permission_routes
from support.keycloak_standin import MASTER_TOKEN_PATH, StandInKeycloak
from support.loop_runs import assert_closes_its_clients, assert_shutdown_waits_for_no_task
from support.waiting import until

from korva.core.exceptions import ProviderUnavailableError
from korva.core.gateway import IAMGateway
from korva.core.types.agent import AgentIdentity, AgentType
from korva.core.types.delegation import DelegationScope, TaskContext
from korva.providers.keycloak import _admin_token
from korva.providers.keycloak.client import KeycloakClient
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.dpop import KeycloakDPoPProvider
from korva.providers.keycloak.provider import KeycloakProvider

SECRET = "delegation-secret-0123456789abcdef"
BOT = AgentIdentity(
    id="agent:bot",
    name="Bot",
    agent_type=AgentType.WORKER,
    owner_user_id="u1",
    operator_org_id="korva-test",
    allowed_scopes=["docs:read"],
)
SESSIONS = "/admin/realms/korva-test/users/u1/sessions"
USER = "/admin/realms/korva-test/users/u1"
ROLES = "/admin/realms/korva-test/users/u1/role-mappings/realm/composite"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
# The client's timeout where Keycloak hangs: each caller waits about this long for its answer.
HUNG_TIMEOUT = 2
CALLERS = 10


async def minted(kc: StandInKeycloak, provider: KeycloakProvider) -> str:
    """A delegation token minted from an access token of a Keycloak session of u1."""
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    result = await provider.create_delegation_token(
        "kc-token",
        "agent:bot",
        TaskContext(id="t1", purpose="report"),
        DelegationScope(scopes=["docs:read"]),
        SECRET,
        agent=BOT,
    )
    return result.unwrap().token


async def minted_apart(kc: StandInKeycloak, config: KeycloakConfig) -> str:
    """`minted` by a provider of its own, closed before the test's provider starts."""
    minting = KeycloakProvider(config)
    try:
        return await minted(kc, minting)
    finally:
        await minting.close()


async def test_validations_share_one_admin_token(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    provider = KeycloakProvider(config)
    try:
        token = await minted(kc, provider)
        for _ in range(10):
            assert (await provider.validate_delegation_token(token, SECRET)).is_ok
        assert kc.grants == 1
        # Each validation asks the Admin interface itself, and nothing more.
        assert len(kc.requests("GET", SESSIONS)) == 11
    finally:
        await provider.close()


async def test_concurrent_calls_wait_for_one_grant(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    provider = KeycloakProvider(config)
    # A clock that stands still: however long a busy machine takes, no renewal falls due.
    provider._client._clock = lambda: 1000.0
    try:
        token = await minted(kc, provider)
        kc.revoke_admin_tokens()  # the kept token is refused: every call needs a new one
        kc.log.clear()
        answers = await asyncio.gather(
            *(provider.validate_delegation_token(token, SECRET) for _ in range(20))
        )
        assert all(answer.is_ok for answer in answers)
        # One refusal per call that held the old token, then one grant for all of them.
        assert kc.grants == 1
    finally:
        await provider.close()


async def test_the_admin_token_is_renewed_before_it_expires(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    kc.add_user("u1")
    client = KeycloakClient(config)
    now = [1000.0]
    client._clock = lambda: now[0]
    try:
        await client.find_user_by_id("u1")
        assert kc.admin_token not in repr(vars(client))
        # Kept while more than the margin of its 60 seconds is left...
        now[0] += 60 - _admin_token.RENEWAL_MARGIN_SECONDS - 1
        await client.find_user_by_id("u1")
        assert kc.grants == 1
        # ...and renewed once it is not.
        now[0] += 2
        await client.find_user_by_id("u1")
        await client.find_user_by_id("u1")
        assert kc.grants == 2
        # A short-lived token is kept for half of its life.
        kc.admin_token_lifespan = 10
        now[0] += 60
        await client.find_user_by_id("u1")
        now[0] += 4
        await client.find_user_by_id("u1")
        assert kc.grants == 3
        now[0] += 2
        await client.find_user_by_id("u1")
        assert kc.grants == 4
    finally:
        await client.aclose()


@pytest.mark.parametrize("expires_in", [{}, {"expires_in": 0}, {"expires_in": "60"}])
async def test_a_token_of_no_readable_lifetime_serves_one_call(
    kc: StandInKeycloak, config: KeycloakConfig, expires_in: dict
) -> None:
    kc.add_user("u1")
    answer = {"access_token": kc.admin_token, **expires_in}
    kc.script("POST", MASTER_TOKEN_PATH, 200, answer, times=None)
    client = KeycloakClient(config)
    try:
        for _ in range(3):
            assert await client.find_user_by_id("u1") is not None
        assert kc.grants == 3
    finally:
        await client.aclose()


async def test_a_refused_admin_token_is_replaced_once(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    kc.add_user("u1")
    client = KeycloakClient(config)
    try:
        assert await client.find_user_by_id("u1") is not None
        kc.revoke_admin_tokens()
        kc.log.clear()
        assert await client.find_user_by_id("u1") is not None
        # Refused, a fresh grant, and the same request again with it.
        assert [(r.method, r.route) for r in kc.requests()] == [
            ("GET", USER),
            ("POST", MASTER_TOKEN_PATH),
            ("GET", USER),
        ]
        assert kc.requests()[-1].headers["authorization"] == f"Bearer {kc.admin_token}"
        # A fresh token that is refused is the answer: no second grant.
        kc.log.clear()
        kc.revoke_admin_tokens()
        kc.script("GET", USER, 401, {"error": "HTTP 401 Unauthorized"}, times=2)
        assert await client.get_user_by_id("u1") is None
        assert [(r.method, r.route) for r in kc.requests()] == [
            ("GET", USER),
            ("POST", MASTER_TOKEN_PATH),
            ("GET", USER),
        ]
    finally:
        await client.aclose()


async def test_session_validations_share_one_connection(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    provider, dpop = KeycloakProvider(config), KeycloakDPoPProvider(config)
    gateway = IAMGateway(
        auth_provider=provider, session_provider=provider, dpop_provider=dpop, secret_key=SECRET
    )
    try:
        for _ in range(20):
            assert (await gateway.validate_session("kc-token", "org-1")).is_ok
        assert kc.connections == 1
        await dpop.introspect_token_with_dpop("kc-token", "proof")
        async with provider._client._http() as http, dpop._client._http() as dpop_http:
            pass
    finally:
        await gateway.close()
    # The gateway's close closes every provider's client.
    assert http.is_closed and dpop_http.is_closed
    # A call after the close opens a client of its own again.
    assert await provider.validate_session("kc-token", "org-1") is not None
    await provider.close()


async def test_each_event_loop_has_a_client_of_its_own(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    kc.add_user("u1")
    kc.sign_in("u1", "kc-token")
    client = KeycloakClient(config)

    async def borrowed() -> object:
        async with client._http() as http:
            assert await client.introspect_token("kc-token") is not None
            return http

    try:
        here = await borrowed()
        # Another loop (a synchronous caller's) cannot use this loop's connections.
        elsewhere = await asyncio.to_thread(asyncio.run, borrowed())
        assert elsewhere is not here
        # The other loop closed: its client is forgotten at the next call.
        assert await borrowed() is here
        assert len(client._pooled._values) == 1
    finally:
        await client.aclose()


# --- callers waiting on Keycloak share one attempt ------------------------------------------


@pytest.fixture
def editor(kc: StandInKeycloak) -> StandInKeycloak:
    """u1 holds the realm role "editor", which its token "editor-token" lists."""
    kc.add_user("u1", roles=("editor",))
    kc.tokens["editor-token"] = {"sub": "u1", "realm_access": {"roles": ["editor"]}}
    return kc


async def answered_together(kc: StandInKeycloak, method: str, path: str, count: int) -> None:
    """Hold the answers to `method path` until `count` requests wait for them, then give them
    all at once: every caller then reaches what comes next within moments of the others."""
    release = kc.hold(method, path)
    await until(lambda: len(kc.requests(method, path)) == count, f"{count} requests to {path}")
    release.set()


async def test_session_checks_waiting_on_a_hung_token_endpoint_share_its_failure(
    editor: StandInKeycloak, config: KeycloakConfig
) -> None:
    # No role cache: every check reads the token's roles from the realm, with the admin token.
    provider = KeycloakProvider(
        config.model_copy(update={"timeout": HUNG_TIMEOUT}), role_cache_ttl_seconds=0
    )
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    editor.hold("POST", MASTER_TOKEN_PATH)  # never answered within the timeout
    try:
        async with session_and_permission_routes(gateway, "org-1", "editor") as http:
            checks = [
                asyncio.ensure_future(http.get("/doc", headers=bearer("editor-token")))
                for _ in range(CALLERS)
            ]
            await answered_together(editor, "POST", INTROSPECT, CALLERS)
            answers = await asyncio.gather(*checks)
    finally:
        await provider.close()
    for answer in answers:
        assert_outage(answer)
    # One grant for all of them, whose failure answered each: none queued for a grant of its own.
    assert editor.grants == 1
    assert editor.admin_requests() == []


async def test_delegation_validations_waiting_on_a_hung_token_endpoint_share_its_failure(
    kc: StandInKeycloak, config: KeycloakConfig
) -> None:
    token = await minted_apart(kc, config)
    kc.reset_counts()
    kc.hold("POST", MASTER_TOKEN_PATH)
    # A worker that holds no admin token yet: each validation's two reads need one.
    provider = KeycloakProvider(config.model_copy(update={"timeout": HUNG_TIMEOUT}))
    gateway = IAMGateway(agent_provider=provider, secret_key=SECRET)
    try:
        answers = await asyncio.gather(
            *(gateway.validate_delegation_token(token) for _ in range(CALLERS)),
            return_exceptions=True,
        )
    finally:
        await provider.close()
    assert all(isinstance(answer, ProviderUnavailableError) for answer in answers), answers
    assert kc.grants == 1
    assert kc.admin_requests() == []


@pytest.mark.parametrize("check", ["session check", "delegation validation"])
async def test_an_admin_read_after_the_grant_waits_a_timeout_of_its_own(
    kc: StandInKeycloak, config: KeycloakConfig, monkeypatch: pytest.MonkeyPatch, check: str
) -> None:
    # What the README's bounds add up: a call's requests one after another, each given a whole
    # timeout, so an Admin interface that hangs after a slow grant costs that grant's time too.
    token = await minted_apart(kc, config)
    kc.role_mappings["u1"] = [kc.add_role("editor")]
    kc.tokens["kc-token"]["realm_access"] = {"roles": ["editor"]}
    kc.reset_counts()
    provider = KeycloakProvider(
        config.model_copy(update={"timeout": HUNG_TIMEOUT}), role_cache_ttl_seconds=0
    )
    budgets = recorded_budgets(monkeypatch)
    releases = [kc.hold("GET", path) for path in (ROLES, SESSIONS, USER)]
    try:
        with pytest.raises(ProviderUnavailableError):
            if check == "session check":
                await provider.validate_session("kc-token", "org-1")
            else:
                await provider.validate_delegation_token(token, SECRET)
    finally:
        for release in releases:
            release.set()
        await provider.close()
    if check == "session check":
        asked = [INTROSPECT, MASTER_TOKEN_PATH, ROLES]
    else:
        asked = [MASTER_TOKEN_PATH, SESSIONS, USER]  # the two reads at once, after the grant
    assert sorted(r.route for r in kc.requests()) == sorted(asked)
    assert budgets == [HUNG_TIMEOUT] * len(asked)


async def test_checks_of_one_user_on_a_cold_role_cache_share_one_role_read(
    editor: StandInKeycloak, config: KeycloakConfig
) -> None:
    provider = KeycloakProvider(config)
    gateway = IAMGateway(user_store=provider, session_provider=provider)
    roles_read = editor.hold("GET", ROLES)
    try:
        checks = [
            asyncio.ensure_future(gateway.validate_session("editor-token", "org-1"))
            for _ in range(40)
        ]
        await answered_together(editor, "POST", INTROSPECT, 40)
        await until(lambda: editor.requests("GET", ROLES), "the role read")
        roles_read.set()
        answers = await asyncio.gather(*checks)
    finally:
        await provider.close()
    assert all(answer.value.roles == ["editor"] for answer in answers)
    assert len(editor.requests("GET", ROLES)) == 1
    assert editor.grants == 1


@pytest.mark.parametrize(
    "no_cache",
    [{"role_cache_ttl_seconds": 0}, {"enable_role_cache": False}],
    ids=["ttl 0", "cache off"],
)
async def test_without_a_role_cache_each_check_reads_the_roles_itself(
    editor: StandInKeycloak, config: KeycloakConfig, no_cache: dict
) -> None:
    provider = KeycloakProvider(config, **no_cache)
    roles_read = editor.hold("GET", ROLES)
    try:
        before = asyncio.ensure_future(provider.validate_session("editor-token", "org-1"))
        await until(lambda: editor.requests("GET", ROLES), "the first role read")
        # The role is removed in Keycloak while that read is on its way: the next check must
        # not join it, which would grant the removed role, but read the roles itself.
        editor.role_mappings["u1"] = []
        after = asyncio.ensure_future(provider.validate_session("editor-token", "org-1"))
        await until(lambda: len(editor.requests("GET", ROLES)) == 2, "a read of its own")
        roles_read.set()
        assert (await before).roles == ["editor"]  # it read before the removal
        assert (await after).roles == []
    finally:
        roles_read.set()
        await provider.close()


@pytest.mark.parametrize("then", ["check at once", "check once it answered"])
async def test_a_role_read_begun_before_an_invalidation_is_neither_joined_nor_kept(
    editor: StandInKeycloak, config: KeycloakConfig, then: str
) -> None:
    provider = KeycloakProvider(config)
    roles_read = editor.hold("GET", ROLES)
    try:
        before = asyncio.ensure_future(provider.validate_session("editor-token", "org-1"))
        await until(lambda: editor.requests("GET", ROLES), "the first role read")
        # The role is removed, and the provider told so, while that read is on its way.
        editor.role_mappings["u1"] = []
        provider.invalidate_role_cache("u1")
        if then == "check at once":
            # Joining the read on its way would grant the removed role: a read of its own.
            after = asyncio.ensure_future(provider.validate_session("editor-token", "org-1"))
            await until(lambda: len(editor.requests("GET", ROLES)) == 2, "a read of its own")
            roles_read.set()
        else:
            # What the earlier read found must not fill the cache it no longer speaks for.
            roles_read.set()
            await before
            after = asyncio.ensure_future(provider.validate_session("editor-token", "org-1"))
        assert (await before).roles == ["editor"]  # it began before the removal
        assert (await after).roles == []
        assert len(editor.requests("GET", ROLES)) == 2
    finally:
        roles_read.set()
        await provider.close()


# --- clients of event loops that have ended -------------------------------------------------


def test_a_script_of_many_event_loops_leaves_no_client_unclosed(kc: StandInKeycloak) -> None:
    kc.add_user("u1", roles=("editor",))
    kc.tokens["editor-token"] = {"sub": "u1", "realm_access": {"roles": ["editor"]}}
    assert_closes_its_clients("keycloak", kc.url, "editor-token", "org-1")
    assert len(kc.requests("POST", INTROSPECT)) == 5


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "thread of its own"])
def test_a_shutdown_that_awaits_the_loops_tasks_waits_for_none_of_korvas(
    editor: StandInKeycloak, in_thread: bool
) -> None:
    assert_shutdown_waits_for_no_task(
        "keycloak", editor.url, "editor-token", "org-1", in_thread=in_thread
    )
    # The check confirmed the token's roles: the admin grant and the role read ran and ended.
    assert editor.grants == 1
    assert len(editor.requests("GET", ROLES)) == 1
