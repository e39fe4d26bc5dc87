"""Session-token routes against the native provider on PostgreSQL."""

import uuid

import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient
from support.fastapi_support import add_route, bearer
from support.native import TEST_SECRET_KEY, native_config

from korva import _engine
from korva.core.gateway import IAMGateway
from korva.core.types.dpop import DPoPConfig
from korva.core.types.inputs import PasswordCredentials, UserCreateInput
from korva.core.types.result import ErrorCode
from korva.fastapi import (
    add_exception_handlers,
    get_current_user,
    get_current_user_with_dpop,
    require_any_role,
    require_org_member,
    require_permission,
    require_role,
    set_iam_gateway,
)
from korva.fastapi.dependencies import IAMDependencies
from korva.providers.dpop.standalone import StandaloneDPoPProvider
from korva.providers.native.auth_provider import NativeAuthProvider

from .conftest import ORG, PASSWORD, grant_permission


async def test_user_routes(app, client, native, make_gateway, signed_in, audit):
    gateway = make_gateway()
    set_iam_gateway(gateway, default_organization_id=ORG)
    unique = uuid.uuid4().hex[:8]
    role = f"editor-{unique}"
    await native.create_role(role, ORG)
    user, token = await signed_in(gateway, roles=[role])
    await grant_permission(native, user.id, f"docs{unique}:write")

    add_route(app, "/me", get_current_user)
    add_route(app, "/write", require_permission(f"docs{unique}:write"))
    add_route(app, "/delete", require_permission("docs:delete"))
    add_route(app, "/role", require_role(role))
    add_route(app, "/any", require_any_role("owner", "auditor"))
    add_route(app, "/member", require_org_member())

    assert (await client.get("/me", headers=bearer(token))).json() == {"value": user.id}
    for path in ("/write", "/role"):
        assert (await client.get(path, headers=bearer(token))).status_code == 200, path
    refused = await client.get("/delete", headers=bearer(token))
    assert (refused.status_code, refused.json()) == (
        403,
        {"detail": "Permission 'docs:delete' required"},
    )
    assert (await client.get("/any", headers=bearer(token))).status_code == 403
    assert (await client.get("/member", headers=bearer(token))).status_code == 403
    denied = [e for e in audit.events if e.event_type == "permission_denied"]
    assert [e.details["permission"] for e in denied] == [
        "docs:delete",
        "role:any(owner|auditor)",
        "role:org_member",
    ]
    assert {(e.user_id, e.organization_id) for e in denied} == {(user.id, ORG)}

    # Revoked on the server, the token stops working at once.
    assert (await gateway.logout(token, ORG)).is_ok
    gone = await client.get("/me", headers=bearer(token))
    assert (gone.status_code, gone.json()) == (401, {"detail": "Session not found or invalid"})


async def test_a_role_removed_is_refused_at_the_next_request(
    app, client, native, make_gateway, signed_in
):
    # A session check reads the user's roles from the database, not from the token.
    gateway = make_gateway()
    set_iam_gateway(gateway, default_organization_id=ORG)
    role = f"editor-{uuid.uuid4().hex[:8]}"
    await native.create_role(role, ORG)
    admin, _ = await signed_in(gateway, roles=["org_admin"])
    user, token = await signed_in(gateway, roles=[role])
    add_route(app, "/role", require_role(role))
    assert (await client.get("/role", headers=bearer(token))).status_code == 200
    assert await native.remove_role(user.id, role, ORG, admin.id) is True
    assert (await client.get("/role", headers=bearer(token))).status_code == 403


async def test_session_token_is_bound_to_its_organization(app, client, make_gateway, signed_in):
    gateway = make_gateway()
    set_iam_gateway(gateway, default_organization_id=ORG)
    app.state.iam_gateway = gateway
    app.state.default_organization_id = ORG
    _, token = await signed_in(gateway)
    add_route(app, "/me", get_current_user)
    add_route(app, "/scoped", IAMDependencies().get_current_user)

    for path in ("/me", "/scoped"):
        assert (await client.get(path, headers=bearer(token))).status_code == 200
        other = await client.get(
            path, params={"organization_id": "other-org"}, headers=bearer(token)
        )
        assert (other.status_code, other.json()) == (
            401,
            {"detail": "Session not found or invalid"},
        )
    assert (await gateway.validate_session(token, "other-org")).is_err


def _forged(claims: dict, key: str = TEST_SECRET_KEY) -> str:
    return _engine.jwt_encode(claims, key, algorithm="HS256")


def _hostile_headers(token: str) -> dict[str, bytes | str]:
    claims = _engine.jwt_decode(token, TEST_SECRET_KEY, ["HS256"], require=["exp", "sub"])
    header, payload, _ = token.split(".")
    return {
        "scheme only": "Bearer",
        "three parts": f"Bearer {token} x",
        "basic": "Basic dXNlcjpwYXNz",
        "not a token": "Bearer garbage",
        "unsigned": f"Bearer {header}.{payload}.",
        "other key": "Bearer " + _forged(claims, "another-key-of-forty-characters-000000"),
        "expired": "Bearer " + _forged({**claims, "exp": 1000}),
        "other organization": "Bearer " + _forged({**claims, "org_id": "other-org"}),
        "session id with NUL": "Bearer " + _forged({**claims, "jti": "a\x00b"}),
        "user id with NUL": "Bearer " + _forged({**claims, "sub": "a\x00b"}),
        "session id not text": "Bearer " + _forged({**claims, "jti": [1]}),
        "not UTF-8": b"Bearer \xff\xfe" + token.encode(),
        "huge": "Bearer " + "a" * 50_000,
    }


async def test_hostile_authorization_headers_are_refused(app, client, make_gateway, signed_in):
    gateway = make_gateway()
    set_iam_gateway(gateway, default_organization_id=ORG)
    _, token = await signed_in(gateway)
    add_route(app, "/me", get_current_user)
    for name, value in _hostile_headers(token).items():
        answer = await client.get("/me", headers={"Authorization": value})
        assert answer.status_code == 401, (name, answer.text)
        assert set(answer.json()) == {"detail"} and token not in answer.text, name
    assert (await client.get("/me", headers=bearer(token))).status_code == 200


@pytest.mark.parametrize("username", ["ali\x00ce", "\ud800"])
async def test_sign_in_with_an_unstorable_username_is_a_failed_sign_in(make_gateway, username):
    result = await make_gateway().authenticate(
        PasswordCredentials(username=username, password=PASSWORD), ORG
    )
    assert result.is_err and result.error.code is ErrorCode.AUTHENTICATION_FAILED
    assert result.error.message == "Invalid credentials"


@pytest.fixture
def dpop_client():
    from korva.client.dpop import DPoPClient

    return DPoPClient()


async def _bound_session(gateway, native, signed_in, key):
    user, _ = await signed_in(gateway)
    token = await gateway.create_dpop_bound_session(user, ORG, key.jwk_thumbprint)
    assert token.is_ok, token.error
    return user, token.value.access_token


async def test_dpop_session_without_nonces(
    app, client, native, make_gateway, signed_in, dpop_client
):
    dpop = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    app.state.iam_gateway = make_gateway(dpop_provider=dpop)
    app.state.default_organization_id = ORG
    add_route(app, "/me", get_current_user_with_dpop)
    user, token = await _bound_session(app.state.iam_gateway, native, signed_in, dpop_client)
    url = "http://testserver/me"

    proof = dpop_client.create_proof("GET", url, access_token=token)
    headers = {"Authorization": f"DPoP {token}", "DPoP": proof}
    assert (await client.get("/me", headers=headers)).json() == {"value": user.id}
    replayed = await client.get("/me", headers=headers)
    assert replayed.status_code == 401  # the same proof twice
    # Presented as a bearer token, a bound token is refused.
    plain = await client.get("/me", headers=bearer(token))
    assert plain.json() == {"detail": "DPoP proof required for this session token"}
    # A proof from another key pair does not match the binding.
    from korva.client.dpop import DPoPClient

    other = DPoPClient().create_proof("GET", url, access_token=token)
    stolen = await client.get("/me", headers={"Authorization": f"DPoP {token}", "DPoP": other})
    assert stolen.status_code == 401
    wrong_method = dpop_client.create_proof("POST", url, access_token=token)
    moved = await client.get(
        "/me", headers={"Authorization": f"DPoP {token}", "DPoP": wrong_method}
    )
    assert moved.status_code == 401


async def test_dpop_session_with_server_nonces(
    app, client, native, make_gateway, signed_in, dpop_client
):
    dpop = StandaloneDPoPProvider()  # nonces on, as by default
    assert dpop.config.nonce_enabled is True
    app.state.iam_gateway = make_gateway(dpop_provider=dpop)
    app.state.default_organization_id = ORG
    add_route(app, "/me", get_current_user_with_dpop)
    user, token = await _bound_session(app.state.iam_gateway, native, signed_in, dpop_client)
    url = "http://testserver/me"

    no_nonce = dpop_client.create_proof("GET", url, access_token=token)
    first = await client.get("/me", headers={"Authorization": f"DPoP {token}", "DPoP": no_nonce})
    assert first.status_code == 401
    nonce = await dpop.generate_nonce()
    proof = dpop_client.create_proof("GET", url, access_token=token, nonce=nonce)
    ok = await client.get("/me", headers={"Authorization": f"DPoP {token}", "DPoP": proof})
    assert ok.json() == {"value": user.id}


def test_test_client_with_provider_built_at_startup(native_url):
    """The provider's pool belongs to the loop that serves the app, so it is built there."""
    from contextlib import asynccontextmanager

    @asynccontextmanager
    async def lifespan(app: FastAPI):
        provider = NativeAuthProvider(native_config(native_url))
        await provider.initialize()
        gateway = IAMGateway(auth_provider=provider, user_store=provider, session_provider=provider)
        set_iam_gateway(gateway, default_organization_id=ORG)
        app.state.provider, app.state.gateway = provider, gateway
        yield
        await gateway.close()

    app = FastAPI(lifespan=lifespan)
    add_exception_handlers(app)

    @app.get("/me")
    async def me(user=Depends(get_current_user)):
        return {"id": user.id}

    async def sign_in():
        email = f"tc-{uuid.uuid4().hex[:10]}@example.com"
        user = await app.state.provider.create_user_with_password(
            UserCreateInput(email=email), PASSWORD, ORG
        )
        result = await app.state.gateway.authenticate(
            PasswordCredentials(email=email, password=PASSWORD), ORG
        )
        return user.id, result.token.access_token

    with TestClient(app) as client:
        user_id, token = client.portal.call(sign_in)
        assert client.get("/me", headers=bearer(token)).json() == {"id": user_id}
        missing = client.get("/me")
        assert missing.status_code == 401
        assert missing.headers["www-authenticate"] == "Bearer"
