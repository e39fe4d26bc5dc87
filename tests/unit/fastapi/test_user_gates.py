import logging

import pytest
from fastapi import Depends
from support.fastapi_support import add_route, bearer
from support.gateway_fakes import ORG, spy

from korva.core.exceptions import PermissionDeniedError, ProviderUnavailableError
from korva.core.roles.standard import StandardRole
from korva.core.types.audit import AuditEventType
from korva.core.types.result import ErrorCode, Result
from korva.fastapi import dependencies as deps
from korva.fastapi import (
    get_current_user,
    get_current_user_optional,
    require_all_permissions,
    require_any_role,
    require_org_admin,
    require_permission,
    require_platform_admin,
    require_role,
    require_standard_role,
    set_iam_gateway,
)


async def test_current_user_paths(app, client, registered, provider, sign_in):
    add_route(app, "/me", get_current_user)
    add_route(app, "/maybe", get_current_user_optional)
    user, token = await sign_in()
    calls = spy(provider, "validate_session")

    ok = await client.get("/me", headers=bearer(token))
    assert ok.status_code == 200 and ok.json() == {"value": user.id}
    assert calls.last[1] == {"organization_id": ORG}
    # The DPoP scheme word is accepted like Bearer on this path.
    assert (await client.get("/me", headers={"Authorization": f"DPoP {token}"})).status_code == 200

    missing = await client.get("/me")
    assert missing.status_code == 401
    assert missing.json() == {"detail": "Missing or invalid authorization header"}
    assert missing.headers["WWW-Authenticate"] == "Bearer"
    unknown = await client.get("/me", headers=bearer("nope"))
    assert unknown.json() == {"detail": "Session not found or invalid"}
    assert (await client.get("/maybe")).json() == {"value": None}
    assert (await client.get("/maybe", headers=bearer("nope"))).json() == {"value": None}

    # The query parameter wins over the default; an empty value is passed on as it is.
    await client.get("/me", params={"organization_id": "other"}, headers=bearer(token))
    assert calls.last[1] == {"organization_id": "other"}
    await client.get("/me?organization_id=", headers=bearer(token))
    assert calls.last[1] == {"organization_id": ""}


async def test_configuration_comes_before_credentials(app, client, gateway):
    add_route(app, "/me", get_current_user)
    add_route(app, "/maybe", get_current_user_optional)
    assert (await client.get("/me")).json() == {"detail": "Server configuration error."}
    assert (await client.get("/maybe")).json() == {"value": None}
    set_iam_gateway(gateway)  # no default organization
    response = await client.get("/me")
    assert response.status_code == 500
    assert (await client.get("/maybe")).json() == {"value": None}


async def test_an_unexpected_session_failure_is_an_outage(registered, provider):
    # The check judged nothing: neither a missing user nor the fault's own error.
    spy(provider, "validate_session", raises=RuntimeError("db down"))
    for dependency in (get_current_user, get_current_user_optional):
        with pytest.raises(ProviderUnavailableError, match="Session store unavailable"):
            await dependency("Bearer t", None)


async def test_permission_gate_decision(registered, provider, sign_in, audit):
    # The query organization (not the default) serves authentication, the check and the audit.
    user, token = await sign_in(permissions=["docs:read"], org="org-q")
    header = f"Bearer {token}"
    gate = require_permission("users:delete")
    checks = spy(provider, "check_permission", returns=True)
    # The gateway grants what the user record does not list.
    assert await gate(header, "org-q") is None
    assert checks.last[0] == (user.id, "users:delete", "org-q", None)
    # A successful false from the gateway falls back to the record.
    spy(provider, "check_permission", returns=False)
    assert await require_permission("docs:read")(header, "org-q") is None
    with pytest.raises(PermissionDeniedError) as info:
        await gate(header, "org-q")
    assert str(info.value) == "Permission 'users:delete' required"
    assert info.value.details == {"permission": "users:delete"}
    event = audit.only()
    assert event.event_type == AuditEventType.PERMISSION_DENIED
    assert (event.user_id, event.organization_id) == (user.id, "org-q")
    assert event.message == "Permission denied: users:delete"
    assert event.details == {"permission": "users:delete"}


async def test_permission_gate_without_user_store_uses_record(provider, audit, sign_in):
    from korva.core.gateway import AuditConfig, IAMGateway

    gateway = IAMGateway(
        session_provider=provider,
        auth_provider=provider,
        audit_config=AuditConfig(handlers=[audit]),
    )
    set_iam_gateway(gateway, default_organization_id=ORG)
    _, token = await sign_in(permissions=["a"])
    assert (await gateway.check_permission("u", "a", ORG)).error.code == ErrorCode.NO_USER_STORE
    assert await require_permission("a")(f"Bearer {token}", None) is None
    with pytest.raises(PermissionDeniedError):
        await require_permission("b")(f"Bearer {token}", None)


async def test_a_permission_check_that_failed_is_an_outage(registered, provider, sign_in, audit):
    _, token = await sign_in(permissions=["a"])
    spy(provider, "check_permission", raises=RuntimeError("boom"))
    with pytest.raises(ProviderUnavailableError) as got:
        await require_permission("a")(f"Bearer {token}", None)
    assert isinstance(got.value.__cause__, RuntimeError)
    assert audit.events == []


async def test_all_permissions_stops_at_first_refusal(registered, provider, sign_in, audit):
    _, token = await sign_in()

    async def verdict(user_id, permission, organization_id, resource_id=None):
        return permission != "b"

    provider.check_permission = verdict
    calls = spy(provider, "check_permission")
    with pytest.raises(PermissionDeniedError) as info:
        await require_all_permissions("a", "b", "c")(f"Bearer {token}", None)
    assert [c[0][1] for c in calls.calls] == ["a", "b"]
    assert str(info.value) == "Permission 'b' required"
    assert audit.only().details == {"permission": "b"}
    # No names: every authenticated caller passes without a gateway call.
    assert await require_all_permissions()(f"Bearer {token}", None) is None
    assert calls.count == 2


@pytest.mark.parametrize(
    ("gate", "roles", "label", "message"),
    [
        (lambda: require_role("admin"), ["editor"], "role:admin", "Role 'admin' required"),
        (
            lambda: require_any_role("admin", "editor"),
            ["viewer"],
            "role:any(admin|editor)",
            "One of roles ('admin', 'editor') required",
        ),
        (
            lambda: require_any_role("admin"),
            [],
            "role:any(admin)",
            "One of roles ('admin',) required",
        ),
        (lambda: require_any_role(), ["admin"], "role:any()", "One of roles () required"),
        (
            require_org_admin,
            [StandardRole.ORG_MEMBER.value],
            "role:org_admin",
            "Standard role 'org_admin' required",
        ),
        (
            lambda: require_standard_role(StandardRole.ORG_MEMBER, respect_hierarchy=False),
            [StandardRole.ORG_ADMIN.value],
            "role:org_member",
            "Standard role 'org_member' required",
        ),
    ],
)
async def test_role_gate_refusals(registered, sign_in, audit, gate, roles, label, message):
    user, token = await sign_in(roles=roles)
    with pytest.raises(PermissionDeniedError) as info:
        await gate()(f"Bearer {token}", None)
    assert str(info.value) == message and info.value.details == {}
    event = audit.only()
    assert (event.user_id, event.details, event.organization_id) == (
        user.id,
        {"permission": label},
        ORG,
    )


async def test_role_gates_grant(registered, sign_in, provider):
    calls = spy(provider, "check_permission")
    _, admin = await sign_in(roles=[StandardRole.PLATFORM_ADMIN.value, "editor"])
    header = f"Bearer {admin}"
    for gate in (
        require_role("editor"),
        require_any_role("admin", "editor"),
        require_org_admin(),
        require_platform_admin(),
        require_standard_role(StandardRole.ORG_MEMBER),
    ):
        assert await gate(header, None) is None
    assert calls.count == 0  # role gates never ask the gateway
    _, org_admin = await sign_in(roles=[StandardRole.ORG_ADMIN.value])
    assert await require_standard_role(StandardRole.ORG_MEMBER)(f"Bearer {org_admin}", None) is None
    with pytest.raises(PermissionDeniedError):
        await require_platform_admin()(f"Bearer {org_admin}", None)


async def test_gate_over_http(app, client, registered, sign_in, audit):
    app.add_api_route(
        "/delete",
        lambda: {"ok": True},
        dependencies=[Depends(require_permission("users:delete"))],
    )
    _, token = await sign_in()
    refused = await client.get("/delete", headers=bearer(token))
    assert refused.status_code == 403
    assert refused.json() == {"detail": "Permission 'users:delete' required"}
    assert "WWW-Authenticate" not in refused.headers
    assert (await client.get("/delete")).status_code == 401
    assert len(audit.events) == 1  # no event for the unauthenticated request


def test_denial_audit_is_best_effort(gateway, audit, caplog):
    caplog.set_level(logging.DEBUG, logger="korva.fastapi.dependencies")
    deps._audit_permission_denied("u1", "x")  # nothing registered
    assert [r.levelno for r in caplog.records] == [logging.DEBUG]
    assert "u1" in caplog.records[0].getMessage()
    caplog.clear()

    set_iam_gateway(gateway)
    deps._audit_permission_denied("u1", "x", "")
    assert audit.only().organization_id == ""
    audit.events.clear()
    deps._audit_permission_denied("u1", "x")
    assert audit.only().organization_id is None

    gateway._emit_audit_event = None  # not callable: a failure inside the guarded block
    deps._audit_permission_denied("u2", "x")
    record = caplog.records[-1]
    assert record.levelno == logging.ERROR and record.exc_info is not None
    assert record.getMessage() == "Failed to record permission-denied audit event for user u2"


def test_api_key_actor_and_org():
    class Key:
        api_key_id = "k1"
        user_id = None
        organization_id = "o1"

    class Personal(Key):
        user_id = "u1"

    assert deps._api_key_actor(Key()) == "api_key:k1"
    assert deps._api_key_actor(Personal()) == "u1"
    assert deps._api_key_actor(object()) == "api_key:unknown"
    assert deps._api_key_org(Key()) == "o1"
    assert deps._api_key_org(object()) is None


async def test_request_scoped_dependencies(app, client, gateway, provider, sign_in, audit):
    deps_ = deps.IAMDependencies()
    add_route(app, "/me", deps_.get_current_user)
    add_route(app, "/maybe", deps_.get_current_user_optional)
    add_route(app, "/perm", deps_.require_permission("docs:write"))
    add_route(app, "/role", deps_.require_role("admin"))
    user, token = await sign_in(roles=["admin"], permissions=["docs:read"])

    # No gateway in the state: optional yields none, the others answer 500.
    assert (await client.get("/maybe", headers=bearer(token))).json() == {"value": None}
    assert (await client.get("/me", headers=bearer(token))).status_code == 500
    # The module registration is never consulted.
    set_iam_gateway(gateway, default_organization_id=ORG)
    assert (await client.get("/me", headers=bearer(token))).status_code == 500

    app.state.iam_gateway = gateway
    assert (await client.get("/me")).status_code == 500  # no organization before the header
    app.state.default_organization_id = ORG
    calls = spy(provider, "validate_session")
    assert (await client.get("/me?organization_id=", headers=bearer(token))).json() == {
        "value": user.id
    }
    assert calls.last[1] == {"organization_id": ORG}  # empty query counts as absent
    assert (await client.get("/role", headers=bearer(token))).status_code == 200
    refused = await client.get("/perm", headers=bearer(token))
    assert refused.status_code == 403
    assert refused.json() == {"detail": "Permission 'docs:write' required"}
    assert audit.events == []  # request-scoped gates do not audit

    app.state.default_organization_id = ""
    checks = spy(provider, "check_permission", returns=Result.ok(False))
    spy(provider, "validate_session", returns=user)
    await client.get("/perm", headers=bearer(token))
    assert checks.last[0][2] == ""
    assert deps.IAMDependencies.require_role.__qualname__ == "IAMDependencies.require_role"
    assert (
        deps_.require_role("x").__qualname__ == "IAMDependencies.require_role.<locals>.dependency"
    )


OUTAGE = {"error": "provider_unavailable", "message": "Service temporarily unavailable."}
PERMISSION_GATES = {
    "require_permission": lambda: require_permission("users:delete"),
    "require_all_permissions": lambda: require_all_permissions("users:delete", "docs:read"),
    "IAMDependencies.require_permission": lambda: deps.IAMDependencies().require_permission(
        "users:delete"
    ),
}


@pytest.mark.parametrize("gate", list(PERMISSION_GATES))
@pytest.mark.parametrize(
    "error",
    [ProviderUnavailableError("User store unavailable"), ConnectionRefusedError(111, "refused")],
    ids=lambda e: type(e).__name__,
)
async def test_a_permission_the_store_could_not_check_is_an_outage(
    app, client, registered, provider, sign_in, audit, caplog, gate, error
):
    """Neither 403 nor a denial in the audit trail: 503 without a challenge, one log line."""
    app.state.iam_gateway, app.state.default_organization_id = registered, ORG
    add_route(app, "/gated", PERMISSION_GATES[gate]())
    _, token = await sign_in(permissions=["docs:read"])
    spy(provider, "check_permission", raises=error)
    caplog.set_level(logging.DEBUG, logger="korva")
    response = await client.get("/gated", headers=bearer(token))
    assert (response.status_code, response.json()) == (503, OUTAGE)
    assert "www-authenticate" not in response.headers
    assert audit.events == []
    (record,) = [r for r in caplog.records if r.name.startswith("korva")]
    assert record.getMessage() == "Failed to check permission: user store unavailable"
    assert record.exc_info is None
    # What the session's user holds itself needs no store, and no credential is still a 401.
    spy(provider, "check_permission", raises=error)
    add_route(app, "/own", require_permission("docs:read"))
    assert (await client.get("/own", headers=bearer(token))).status_code == 200
    assert (await client.get("/gated")).status_code == 401


async def test_a_refused_permission_stays_403_while_the_store_answers(
    app, client, registered, provider, sign_in, audit
):
    add_route(app, "/gated", require_permission("users:delete"))
    _, token = await sign_in()
    spy(provider, "check_permission", returns=False)
    refused = await client.get("/gated", headers=bearer(token))
    assert refused.status_code == 403
    assert audit.only().event_type == AuditEventType.PERMISSION_DENIED
