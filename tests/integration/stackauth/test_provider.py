"""StackAuthProvider against the stand-in Stack Auth."""

from __future__ import annotations

import logging
import socket
from typing import Any

import pytest
from support.stackauth_standin import StackAuthState, break_stackauth
from support.standin_http import Reply, StandInServer

from korva.core.exceptions import (
    AuthenticationError,
    ConfigurationError,
    NotSupportedError,
    PermissionDeniedError,
    ProviderError,
    ProviderUnavailableError,
    UserAlreadyExistsError,
    UserNotFoundError,
)
from korva.core.gateway import IAMGateway
from korva.core.types import (
    ExternalIdentity,
    MFAMethod,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    TokenCredentials,
    User,
    UserCreateInput,
    UserUpdateInput,
)
from korva.core.types.result import ErrorCode
from korva.providers.stackauth import StackAuthConfig, StackAuthProvider

LOGGER = "korva.providers.stackauth.provider"


def _warnings(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize(
    ("project_id", "key", "message"),
    [
        ("", "", "Stack Auth project_id is required"),
        ("p", "", "Stack Auth publishable_client_key is required"),
    ],
)
def test_construction_checks(project_id: str, key: str, message: str) -> None:
    with pytest.raises(ConfigurationError) as info:
        StackAuthProvider(
            StackAuthConfig.from_env(project_id=project_id, publishable_client_key=key)
        )
    assert info.value.message == message and info.value.error_code == "configuration_error"
    p = StackAuthProvider(StackAuthConfig(project_id="Proj_1", publishable_client_key="k"))
    assert (p.provider_type, p.provider_id) == ("stackauth", "stackauth-Proj_1")


@pytest.mark.usefixtures("people")
async def test_authenticate_and_validate_token(
    provider: StackAuthProvider, stack: StandInServer
) -> None:
    ident = await provider.authenticate(TokenCredentials(access_token="tok-admin"), "ignored")
    assert (ident.external_id, ident.provider_id, ident.email) == (
        "admin",
        "stackauth-proj-1",
        "Admin@Example.com",
    )
    assert ident.groups == ["$admin"]
    for creds in (
        PasswordCredentials(email="a@example.com", password="pw"),
        TokenCredentials(access_token=""),
    ):
        with pytest.raises(AuthenticationError, match="^access_token is required$"):
            await provider.authenticate(creds, "o")
    with pytest.raises(AuthenticationError, match="^Invalid or expired token$"):
        await provider.authenticate(TokenCredentials(access_token="bad"), "o")
    assert await provider.validate_token("bad", "o") is None
    assert (await provider.validate_token("tok-out", "o")).external_id == "outsider"  # type: ignore[union-attr]
    assert [r.path for r in stack.log] == ["/api/v1/users/me"] * 4


@pytest.mark.usefixtures("people")
async def test_validate_session_keeps_selected_team_permissions(
    provider: StackAuthProvider, stack: StandInServer
) -> None:
    user = await provider.validate_session("tok-member", "whatever")
    assert user is not None
    assert user.organization_id == "t1"
    assert user.permissions == ["$member", "docs:read"]  # t2's "$admin" dropped
    assert user.roles == ["member", "docs:read"]
    assert [r.path for r in stack.log] == ["/api/v1/users/me", "/api/v1/team-permissions"]
    assert stack.log[1].query == {"user_id": ["me"]}

    stack.reset()
    assert await provider.validate_session("expired", "o") is None
    assert len(stack.log) == 1


@pytest.mark.parametrize(
    ("answer", "team_permissions", "expected"),
    [
        # No selected team: nothing applied.
        ({"id": "u"}, [{"id": "$admin", "team_id": "t1"}], []),
        # Stack Auth's stale list is replaced, even by an empty one.
        (
            {
                "id": "u",
                "selected_team_id": "t1",
                "selected_team": {"permissions": [{"id": "$admin"}]},
            },
            [{"id": "$admin", "team_id": "t9"}],
            [],
        ),
        # Failed or empty permission request: the answer stays as it came.
        (
            {
                "id": "u",
                "selected_team_id": "t1",
                "selected_team": {"permissions": [{"id": "$admin"}]},
            },
            None,
            ["$admin"],
        ),
        # No selected team id: only permissions without a team survive.
        (
            {"id": "u", "selected_team": {"permissions": []}},
            [{"id": "$owner"}, {"id": "$admin", "team_id": "t1"}],
            ["$owner"],
        ),
    ],
)
async def test_validate_session_cases(
    answer: dict[str, Any],
    team_permissions: list[dict[str, Any]] | None,
    expected: list[str],
    provider: StackAuthProvider,
    stack: StandInServer,
) -> None:
    stack.script("GET", "/api/v1/users/me", Reply(200, answer))
    perms = Reply(200, {"items": team_permissions}) if team_permissions is not None else Reply(401)
    stack.script("GET", "/api/v1/team-permissions", perms)
    user = await provider.validate_session("t", "o")
    assert user is not None and user.permissions == expected
    assert len(stack.log) == 2


@pytest.mark.parametrize(
    ("operation", "args", "result", "warnings"),
    [
        (
            "revoke_token",
            ("t", "o"),
            False,
            [
                "revoke_token called on StackAuthProvider - Stack Auth does not support server-side token revocation"
            ],
        ),
        (
            "refresh_session",
            ("r", "o"),
            None,
            [
                "refresh_session called on StackAuthProvider - Stack Auth token refresh is handled by the client-side SDK"
            ],
        ),
        (
            "revoke_session",
            ("t", "o"),
            False,
            [
                "revoke_session called on StackAuthProvider - Stack Auth does not support server-side session revocation (said once; the next calls are logged at DEBUG)"
            ],
        ),
        (
            "revoke_all_sessions",
            ("u", "o"),
            0,
            [
                "revoke_all_sessions called on StackAuthProvider - Stack Auth does not support server-side session revocation"
            ],
        ),
        ("get_active_sessions", ("u", "o"), [], []),
        ("is_mfa_required", ("u", ""), False, []),
        ("is_mfa_enabled", ("u", "o"), False, []),
        ("get_mfa_enrollments", ("u", "o"), [], []),
        (
            "verify_mfa_enrollment",
            ("e", "123456"),
            False,
            [
                "verify_mfa_enrollment called on StackAuthProvider - MFA is handled by Stack Auth's frontend components"
            ],
        ),
        (
            "verify_mfa_challenge",
            ("c", "1"),
            False,
            [
                "verify_mfa_challenge called on StackAuthProvider - MFA is handled by Stack Auth's auth flow"
            ],
        ),
        (
            "verify_backup_code",
            ("u", "c", "o"),
            False,
            [
                "verify_backup_code called on StackAuthProvider - backup codes are handled by Stack Auth's auth flow"
            ],
        ),
        (
            "verify_user_password",
            ("u", "pw", "o"),
            False,
            [
                "verify_user_password called on StackAuthProvider - use authenticate() with credentials instead"
            ],
        ),
    ],
)
async def test_fixed_answers_send_nothing(
    operation: str,
    args: tuple[Any, ...],
    result: Any,
    warnings: list[str],
    provider: StackAuthProvider,
    stack: StandInServer,
    caplog: pytest.LogCaptureFixture,
) -> None:
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert await getattr(provider, operation)(*args) == result
    assert _warnings(caplog) == warnings
    assert stack.log == []


MFA = "MFA is handled by Stack Auth's own components"
LINKS = "it keeps no identity links: a Stack Auth identity is the Stack Auth user it names"
TEAMS = "teams are created, changed and deleted in Stack Auth"
MEMBERS = "team memberships are managed by Stack Auth"
PASSWORDS = "passwords are managed by Stack Auth"
IDENTITY = ExternalIdentity(provider_type="stackauth", provider_id="y", external_id="member")


@pytest.mark.parametrize(
    ("operation", "args", "reason"),
    [
        ("remove_mfa_enrollment", ("never-issued",), MFA),
        ("set_user_password", ("member", "N3w-password!", "t1"), PASSWORDS),
        ("link_external_identity", ("member", IDENTITY, "t1"), LINKS),
        ("unlink_external_identity", ("member", "stackauth", "y", "t1"), LINKS),
        ("delete_organization", ("t1",), TEAMS),
        ("add_user_to_organization", ("outsider", "t1", "admin"), MEMBERS),
        ("remove_user_from_organization", ("member", "t1"), MEMBERS),
        ("set_user_organization_role", ("member", "t1", "admin"), MEMBERS),
    ],
)
@pytest.mark.usefixtures("people")
async def test_a_write_stack_auth_keeps_to_itself_answers_false_and_says_so_once(
    operation: str,
    args: tuple[Any, ...],
    reason: str,
    provider: StackAuthProvider,
    stack: StandInServer,
    caplog: pytest.LogCaptureFixture,
) -> None:
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        for _ in range(2):
            assert await getattr(provider, operation)(*args) is False
    assert _warnings(caplog) == [
        f"{operation} called on StackAuthProvider - {reason}; nothing was changed "
        "(logged once per process)"
    ]
    assert stack.log == []


@pytest.mark.parametrize(
    ("operation", "args", "reason"),
    [
        ("enroll_mfa", ("u", MFAMethod.TOTP, "o"), MFA),
        ("create_mfa_challenge", ("u", "o", MFAMethod.TOTP), MFA),
        ("generate_backup_codes", ("u", "o", 5), MFA),
        ("create_organization", (OrganizationCreateInput(name="New", slug="new"),), TEAMS),
        ("update_organization", ("t1", OrganizationUpdateInput(name="Renamed")), TEAMS),
        ("update_organization", ("t404", {"name": "Fresh"}), TEAMS),
    ],
)
@pytest.mark.usefixtures("people")
async def test_a_record_stack_auth_never_made_is_not_supported(
    operation: str,
    args: tuple[Any, ...],
    reason: str,
    provider: StackAuthProvider,
    stack: StandInServer,
) -> None:
    with pytest.raises(NotSupportedError) as raised:
        await getattr(provider, operation)(*args)
    assert (raised.value.message, raised.value.details) == (
        f"{operation} is not supported by StackAuthProvider: {reason}",
        {"operation": operation, "provider": "StackAuthProvider"},
    )
    assert stack.log == []
    # The team it named stays as Stack Auth has it.
    assert (await provider.get_organization("t1")).name == "Acme"  # type: ignore[union-attr]


async def test_a_provider_says_once_that_it_ends_no_session(
    config: StackAuthConfig, stack: StandInServer, caplog: pytest.LogCaptureFixture
) -> None:
    """Every sign-out asks to end its session: the first says at WARNING that none is ended,
    the next at DEBUG; a provider of its own says it again."""
    first, second = StackAuthProvider(config), StackAuthProvider(config)
    try:
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            for provider in (first, first, first, second):
                assert await provider.revoke_session("t", "o") is False
    finally:
        await first.close()
        await second.close()
    levels = [r.levelname for r in caplog.records if r.name == LOGGER]
    assert levels == ["WARNING", "DEBUG", "DEBUG", "WARNING"]
    assert stack.log == []


async def test_session_and_mfa_placeholders(
    provider: StackAuthProvider, stack: StandInServer, caplog: pytest.LogCaptureFixture
) -> None:
    someone = User(id="u", organization_id="o")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        token = await provider.create_session(someone, "o", dpop_thumbprint="jkt")
        await provider.create_session(someone, "o", dpop_thumbprint="")
    assert (token.access_token, token.token_type, token.expires_at) == ("", "bearer", None)
    assert _warnings(caplog) == [
        "dpop_thumbprint ignored: Stack Auth issues and binds tokens client-side, not here.",
        "create_session called on StackAuthProvider - Stack Auth sessions are created via the client-side SDK",
        "create_session called on StackAuthProvider - Stack Auth sessions are created via the client-side SDK",
    ]
    assert stack.log == []


# -- user store ---------------------------------------------------------------------------------


@pytest.mark.usefixtures("people")
async def test_user_lookups(provider: StackAuthProvider, stack: StandInServer) -> None:
    assert (await provider.get_user_by_id("member", "")).email == "member@example.com"  # type: ignore[union-attr]
    assert await provider.get_user_by_id("nobody", "o") is None
    found = await provider.get_user_by_email("Admin@Example.com", "o")
    assert found is not None and found.id == "admin"
    assert stack.requests("GET", "/api/v1/users")[-1].query == {
        "limit": ["1"],
        "email": ["Admin@Example.com"],
    }
    ident = ExternalIdentity(
        provider_type="stackauth", provider_id="other-project", external_id="outsider"
    )
    assert (await provider.get_user_by_external_identity(ident, "o")).id == "outsider"  # type: ignore[union-attr]
    stack.reset()
    foreign = ident.model_copy(update={"provider_type": "keycloak"})
    assert await provider.get_user_by_external_identity(foreign, "o") is None
    assert stack.log == []


@pytest.mark.parametrize(
    ("items", "asked", "found"),
    [
        # A server that ignores the email filter answers with somebody else.
        ([{"id": "x", "primary_email": "someone@example.com"}], "victim@example.com", None),
        ([{"id": "x", "primaryEmail": "Victim@Example.COM"}], "victim@example.com", "x"),
        ([{"id": "x"}, {"id": "y", "primary_email": "v@example.com"}], "v@example.com", "y"),
        ([], "v@example.com", None),
    ],
)
async def test_get_user_by_email_needs_the_asked_address(
    items: list[dict[str, Any]],
    asked: str,
    found: str | None,
    provider: StackAuthProvider,
    stack: StandInServer,
) -> None:
    stack.script("GET", "/api/v1/users", Reply(200, {"items": items}))
    user = await provider.get_user_by_email(asked, "o")
    assert (user.id if user else None) == found


async def test_create_user(
    provider: StackAuthProvider, stack: StandInServer, people: StackAuthState
) -> None:
    created = await provider.create_user(
        UserCreateInput(
            email="new@example.com", display_name="New Person", username="ignored", roles=["admin"]
        ),
        "t1",
    )
    assert created.email == "new@example.com" and created.first_name == "New"
    post = stack.requests("POST", "/api/v1/users")[0]
    assert post.json() == {
        "primaryEmail": "new@example.com",
        "displayName": "New Person",
        "primaryEmailVerified": False,
    }

    stack.reset()
    await provider.create_user(UserCreateInput(username="only-name"), "t1")
    assert [(r.method, r.path) for r in stack.log] == [("POST", "/api/v1/users")]
    assert stack.log[0].json() == {"primaryEmailVerified": False}

    stack.reset()
    with pytest.raises(UserAlreadyExistsError) as info:
        await provider.create_user(UserCreateInput(email="member@example.com"), "t1")
    assert info.value.message == "User with email member@example.com already exists"
    assert stack.requests("POST") == []


@pytest.mark.parametrize(
    ("reply", "raised", "message"),
    [
        (
            Reply(409, {"code": "USER_EMAIL_ALREADY_EXISTS", "error": "taken"}),
            UserAlreadyExistsError,
            "User with email x@example.com already exists",
        ),
        (
            Reply(500, "boom"),
            ProviderUnavailableError,
            "Stack Auth failed to create the user: HTTP 500",
        ),
        (Reply(503), ProviderUnavailableError, "Stack Auth failed to create the user: HTTP 503"),
        (
            Reply(drop=True),
            ProviderUnavailableError,
            "Stack Auth could not be reached to create the user",
        ),
        (
            Reply(400, {"code": "SCHEMA_ERROR"}),
            ProviderError,
            "Stack Auth refused to create the user: HTTP 400",
        ),
    ],
)
async def test_create_user_tells_a_conflict_from_a_failure(
    reply: Reply,
    raised: type[Exception],
    message: str,
    provider: StackAuthProvider,
    stack: StandInServer,
) -> None:
    # The e-mail check finds nobody (a concurrent creation, say); the create answer decides.
    stack.script("POST", "/api/v1/users", reply)
    with pytest.raises(raised) as info:
        await provider.create_user(UserCreateInput(email="x@example.com"), "t1")
    assert type(info.value) is raised and info.value.message == message
    assert len(stack.requests("POST", "/api/v1/users")) == 1


async def test_create_user_on_an_unreachable_server_is_no_duplicate(
    config: StackAuthConfig, sleeps: list[float]
) -> None:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    provider = StackAuthProvider(config.model_copy(update={"base_url": f"http://127.0.0.1:{port}"}))
    gateway = IAMGateway.from_fullstack_provider(provider)
    try:
        with pytest.raises(ProviderUnavailableError):
            await provider.create_user(UserCreateInput(email="x@example.com"), "t1")
        result = await gateway.create_user(UserCreateInput(email="y@example.com"), "t1")
    finally:
        await provider.close()
    assert result.is_err and result.error.code == ErrorCode.PROVIDER_UNAVAILABLE
    # The e-mail check meets the outage first: no creation is tried.
    assert result.error.message == "Stack Auth could not be asked for the users"


@pytest.mark.usefixtures("people")
async def test_gateway_reports_writes_that_stack_auth_keeps_to_itself(
    provider: StackAuthProvider, stack: StandInServer, caplog: pytest.LogCaptureFixture
) -> None:
    gateway = IAMGateway.from_fullstack_provider(provider)
    organizations = gateway.organization_provider
    assert organizations is not None
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await gateway.set_user_password("member", "N3w-password!", "t1")
        removed = await organizations.remove_user_from_organization("member", "t1")
        added = await organizations.add_user_to_organization("outsider", "t1", "admin")
        role_set = await organizations.set_user_organization_role("member", "t1", "admin")
        deleted = await organizations.delete_organization("t1")
        with pytest.raises(NotSupportedError):
            await organizations.create_organization(OrganizationCreateInput(name="New"))
    assert result.is_err and result.error.message == "Failed to set password for user 'member'."
    assert (removed, added, role_set, deleted) == (False, False, False, False)
    assert [m.split(" - ")[1] for m in _warnings(caplog)] == [
        f"{reason}; nothing was changed (logged once per process)"
        for reason in (PASSWORDS, MEMBERS, MEMBERS, MEMBERS, TEAMS)
    ]
    assert "N3w-password!" not in caplog.text
    assert stack.log == []
    # A sign-in by token resolves the user; the session is Stack Auth's, and the caller goes on
    # with the access token it signed in with.
    signed_in = await gateway.authenticate(TokenCredentials(access_token="tok-member"), "t1")
    assert signed_in.is_ok and signed_in.user.id == "member"  # type: ignore[union-attr]
    assert signed_in.token.access_token == ""  # type: ignore[union-attr]


async def test_update_delete_list_search(
    provider: StackAuthProvider, stack: StandInServer, people: StackAuthState
) -> None:
    updated = await provider.update_user(
        "member", UserUpdateInput(is_verified=False, display_name="Max Updated"), "o"
    )
    assert updated.display_name == "Max Updated"
    assert stack.requests("PATCH")[0].json() == {
        "displayName": "Max Updated",
        "primaryEmailVerified": False,
    }
    await provider.update_user("member", UserUpdateInput(), "o")
    assert stack.requests("PATCH")[1].json() == {}
    with pytest.raises(UserNotFoundError) as info:
        await provider.update_user("ghost", UserUpdateInput(display_name="x"), "o")
    assert info.value.message == "User ghost not found" and info.value.details == {
        "user_id": "ghost"
    }

    listed = await provider.list_users("t1", offset=1, limit=5)
    assert [u.id for u in listed] == ["member"]
    assert stack.requests("GET", "/api/v1/users")[-1].query == {"limit": ["6"], "team_id": ["t1"]}
    assert [u.id for u in await provider.search_users("ADMIN@", "t1")] == ["admin"]
    assert [u.id for u in await provider.search_users("max", "t1")] == ["member"]
    people.add_user({"id": "nameless"})
    people.members["t2"].append("nameless")
    # An empty query keeps every user with an address or a name, never one without either.
    assert [u.id for u in await provider.search_users("", "t2")] == ["outsider"]

    assert await provider.delete_user("member", "o") is True
    assert await provider.delete_user("member", "o") is False


# -- roles and permissions ----------------------------------------------------------------------


@pytest.mark.usefixtures("people")
async def test_role_reads(provider: StackAuthProvider) -> None:
    assert await provider.get_user_roles("admin", "x") == ["admin"]
    assert await provider.get_user_permissions("admin", "") == ["$admin"]
    assert await provider.get_user_roles("ghost", "x") == []
    assert await provider.get_user_permissions("ghost", "x") == []
    for permission, expected in [
        ("$admin", True),
        ("admin", True),
        ("$$admin", True),
        ("admin:*", False),
        ("*", False),
    ]:
        assert (
            await provider.check_permission("admin", permission, "o", resource_id="r") is expected
        )
    assert await provider.check_permission("ghost", "admin", "o") is False


@pytest.mark.usefixtures("people")
@pytest.mark.parametrize(
    ("caller", "team", "role", "outcome"),
    [
        ("admin", "t1", "admin", "$admin"),
        ("admin", "t1", "$auditor", "$auditor"),
        ("admin", "t1", "$$x", "$$x"),
        ("admin", "t1", "", "$"),
        ("admin", "t2", "admin", PermissionDeniedError),
        ("outsider", "t1", "admin", PermissionDeniedError),  # admin of another team
        ("member", "t1", "admin", PermissionDeniedError),
        ("ghost", "t1", "admin", UserNotFoundError),
    ],
)
@pytest.mark.parametrize("operation", ["assign", "remove"])
async def test_role_changes(
    caller: str,
    team: str,
    role: str,
    outcome: Any,
    operation: str,
    provider: StackAuthProvider,
    stack: StandInServer,
) -> None:
    change = provider.assign_role if operation == "assign" else provider.remove_role
    if isinstance(outcome, str):
        assert await change("member", role, team, caller) is True
        sent = stack.log[-1]
        args = sent.json() if operation == "assign" else {k: v[0] for k, v in sent.query.items()}
        assert args == {"team_id": team, "user_id": "member", "permission_id": outcome}
        assert sent.method == ("POST" if operation == "assign" else "DELETE")
        return
    with pytest.raises(outcome) as info:
        await change("member", role, team, caller)
    assert stack.requests(path="/api/v1/team-member-permissions") == []
    if outcome is UserNotFoundError:
        assert info.value.message == f"Caller user not found: {caller}"
        assert info.value.details == {"user_id": caller}
    else:
        assert info.value.message == f"User {caller} does not have permission to {operation} roles"
        assert info.value.details == {
            "caller_id": caller,
            "target_user_id": "member",
            "organization_id": team,
            "permission": f"roles:{operation}",
        }


@pytest.mark.usefixtures("people")
async def test_refused_grant_is_false(provider: StackAuthProvider) -> None:
    assert await provider.assign_role("outsider", "admin", "t1", "admin") is False


# -- organizations ------------------------------------------------------------------------------


@pytest.mark.usefixtures("people")
async def test_organizations(provider: StackAuthProvider, stack: StandInServer) -> None:
    org = await provider.get_organization_by_slug("t1")
    assert org is not None and (org.id, org.name, org.slug) == ("t1", "Acme", "t1")
    assert await provider.get_organization_by_slug("acme") is None
    assert [o.id for o in await provider.list_organizations(offset=1, limit=1)] == ["t2"]
    members = await provider.get_organization_members("t1", offset=1, limit=1)
    assert [(m.id, m.organization_id) for m in members] == [("member", "t1")]
    assert [o.id for o in await provider.get_user_organizations("outsider")] == ["t2"]

    stack.reset()
    assert await provider.get_user_organizations("ghost") == []
    assert [r.path for r in stack.log] == ["/api/v1/users/ghost"]


async def test_user_without_team_has_no_organization(
    provider: StackAuthProvider, stack: StandInServer, stack_state: StackAuthState
) -> None:
    stack_state.add_user({"id": "solo"})
    assert await provider.get_user_organizations("solo") == []
    assert [r.raw_path for r in stack.log] == ["/api/v1/users/solo", "/api/v1/teams?user_id=solo"]


async def test_health_and_close(provider: StackAuthProvider, stack: StandInServer) -> None:
    assert await provider.health_check() is True
    stack.script("GET", "/api/v1", Reply(503))
    assert await provider.health_check() is False
    await provider.close()
    await provider.close()
    assert await provider.validate_token("nope", "o") is None


# -- outages ------------------------------------------------------------------------------------

ME = ("GET", "/api/v1/users/me")
PERMS = ("GET", "/api/v1/team-permissions")
USERS = ("GET", "/api/v1/users")
MEMBER = ("GET", "/api/v1/users/member")
ADMIN = ("GET", "/api/v1/users/admin")
GRANTS = ("/api/v1/team-member-permissions",)
T1 = ("GET", "/api/v1/teams/t1")

# operation: (call, the request that fails). Each asks Stack Auth, and each answer it needs is
# one Stack Auth could not give.
ASKING: dict[str, tuple[Any, tuple[str, str]]] = {
    "authenticate": (
        lambda p: p.authenticate(TokenCredentials(access_token="tok-admin"), "t1"),
        ME,
    ),
    "validate_token": (lambda p: p.validate_token("tok-admin", "t1"), ME),
    "validate_session": (lambda p: p.validate_session("tok-admin", "t1"), ME),
    "validate_session's permissions": (lambda p: p.validate_session("tok-admin", "t1"), PERMS),
    "get_user_by_id": (lambda p: p.get_user_by_id("member", "t1"), MEMBER),
    "get_user_by_email": (lambda p: p.get_user_by_email("member@example.com", "t1"), USERS),
    "get_user_by_external_identity": (
        lambda p: p.get_user_by_external_identity(IDENTITY, "t1"),
        MEMBER,
    ),
    "create_user's e-mail check": (
        lambda p: p.create_user(UserCreateInput(email="new@example.com"), "t1"),
        USERS,
    ),
    "create_user": (
        lambda p: p.create_user(UserCreateInput(username="n"), "t1"),
        ("POST", USERS[1]),
    ),
    "update_user": (
        lambda p: p.update_user("member", UserUpdateInput(display_name="x"), "t1"),
        ("PATCH", MEMBER[1]),
    ),
    "delete_user": (lambda p: p.delete_user("member", "t1"), ("DELETE", MEMBER[1])),
    "list_users": (lambda p: p.list_users("t1"), USERS),
    "search_users": (lambda p: p.search_users("max", "t1"), USERS),
    "get_user_roles": (lambda p: p.get_user_roles("member", "t1"), MEMBER),
    "get_user_permissions": (lambda p: p.get_user_permissions("member", "t1"), MEMBER),
    "check_permission": (lambda p: p.check_permission("member", "$member", "t1"), MEMBER),
    "assign_role's caller": (lambda p: p.assign_role("member", "admin", "t1", "admin"), ADMIN),
    "assign_role": (lambda p: p.assign_role("member", "admin", "t1", "admin"), ("POST", *GRANTS)),
    "remove_role": (lambda p: p.remove_role("member", "admin", "t1", "admin"), ("DELETE", *GRANTS)),
    "get_organization": (lambda p: p.get_organization("t1"), T1),
    "get_organization_by_slug": (lambda p: p.get_organization_by_slug("t1"), T1),
    "get_user_organizations's user": (lambda p: p.get_user_organizations("member"), MEMBER),
    "get_user_organizations": (
        lambda p: p.get_user_organizations("member"),
        ("GET", "/api/v1/teams"),
    ),
    "list_organizations": (lambda p: p.list_organizations(), ("GET", "/api/v1/teams")),
    "get_organization_members": (
        lambda p: p.get_organization_members("t1"),
        ("GET", "/api/v1/teams/t1/users"),
    ),
}


# The changes whose success answer has no body to read: only a status can fail them.
_BODILESS = {"delete_user", "assign_role", "remove_role"}


@pytest.mark.parametrize(
    ("operation", "outage"),
    [(op, "500") for op in ASKING] + [(op, "not json") for op in ASKING if op not in _BODILESS],
)
@pytest.mark.usefixtures("people")
async def test_an_operation_stack_auth_could_not_answer_raises_the_outage(
    operation: str, outage: str, provider: StackAuthProvider, stack: StandInServer
) -> None:
    call, (method, path) = ASKING[operation]
    break_stackauth(stack, outage, [(method, path)])
    with pytest.raises(ProviderUnavailableError) as raised:
        await call(provider)
    assert raised.value.message.startswith("Stack Auth ")
    assert stack.requests(method, path)
    # Nothing is changed on the way: a role change needs its caller's answer first.
    if path != GRANTS[0]:
        assert stack.requests(path=GRANTS[0]) == []
