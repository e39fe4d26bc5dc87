import pytest
from support.dpop_client_loop import NonceKeepingClient, one_exchange_each
from support.fastapi_support import add_route, bearer
from support.gateway_fakes import ORG, FakeDPoPProvider, JwtSessionProvider, make_proof, spy

from korva.core.gateway import IAMGateway
from korva.core.types.api_key import ApiKeyTier, KeyBindingMode
from korva.core.types.dpop import DPoPConfig
from korva.fastapi import get_api_key_identity_with_dpop, get_current_user_with_dpop

URL = "http://testserver/me"
JKT = "client-key-thumbprint"


class ConfiglessDPoP(FakeDPoPProvider):
    """A DPoP provider without a `config` attribute."""


class RequiringDPoP(FakeDPoPProvider):
    config = DPoPConfig(required=True)


@pytest.fixture
def jwt_provider():
    return JwtSessionProvider()


@pytest.fixture
def dpop():
    return FakeDPoPProvider()


@pytest.fixture
def use(app, jwt_provider):
    """Put a gateway with the given DPoP provider into the application state."""

    def install(dpop_provider, **kwargs):
        app.state.iam_gateway = IAMGateway(
            auth_provider=jwt_provider,
            user_store=jwt_provider,
            session_provider=jwt_provider,
            api_key_provider=jwt_provider,
            dpop_provider=dpop_provider,
            **kwargs,
        )
        app.state.default_organization_id = ORG
        return app.state.iam_gateway

    add_route(app, "/me", get_current_user_with_dpop)
    add_route(app, "/key", get_api_key_identity_with_dpop)
    return install


@pytest.fixture
async def sessions(jwt_provider):
    user = jwt_provider.add_user(ORG, "dpop@example.test")
    bound = await jwt_provider.create_session(user, ORG, dpop_thumbprint=JKT)
    plain = await jwt_provider.create_session(user, ORG)
    return user, bound.access_token, plain.access_token


async def test_bound_session_with_proof(client, use, dpop, sessions):
    use(dpop)
    user, bound, _ = sessions
    proof = make_proof(JKT, access_token=bound, uri=URL)
    headers = {"Authorization": f"DPoP {bound}", "DPoP": proof}
    response = await client.get("/me", headers=headers)
    assert response.json() == {"value": user.id}
    assert dpop.proof_calls[-1]["http_method"] == "GET"
    assert dpop.proof_calls[-1]["http_uri"] == URL
    # The whole URL, query included, is what the gateway checks.
    with_query = await client.get("/me?x=1", headers=headers)
    assert with_query.status_code == 401
    assert dpop.proof_calls[-1]["http_uri"] == URL + "?x=1"

    wrong_key = make_proof("another-key", access_token=bound, uri=URL)
    refused = await client.get("/me", headers={"Authorization": f"DPoP {bound}", "DPoP": wrong_key})
    assert refused.status_code == 401
    assert refused.json() == {"detail": "Token bound to another key"}
    assert refused.headers["WWW-Authenticate"] == "Bearer"


async def test_bound_session_as_bearer_is_refused(client, use, dpop, sessions):
    use(dpop)
    _, bound, plain = sessions
    # A DPoP header on the Bearer path is ignored.
    refused = await client.get("/me", headers={**bearer(bound), "DPoP": "ignored"})
    assert refused.status_code == 401
    assert refused.json() == {"detail": "DPoP proof required for this session token"}
    assert (await client.get("/me", headers=bearer(plain))).status_code == 200
    assert dpop.proof_calls == []


@pytest.mark.parametrize(
    ("provider", "headers", "status", "detail"),
    [
        (None, {"DPoP": "p"}, 500, "Server configuration error."),
        (None, {}, 401, "DPoP proof header required with DPoP scheme"),
    ],
)
async def test_dpop_scheme_failures(client, use, sessions, provider, headers, status, detail):
    use(provider)
    _, bound, _ = sessions
    response = await client.get("/me", headers={"Authorization": f"DPoP {bound}", **headers})
    assert (response.status_code, response.json()) == (status, {"detail": detail})


async def test_required_setting(client, use, sessions):
    _, _, plain = sessions
    use(RequiringDPoP())
    refused = await client.get("/me", headers=bearer(plain))
    assert refused.json() == {
        "detail": "DPoP is required. Use 'Authorization: DPoP <token>' with a DPoP proof header."
    }
    for provider in (ConfiglessDPoP(), FakeDPoPProvider(), None):
        use(provider)
        assert (await client.get("/me", headers=bearer(plain))).status_code == 200


async def test_configuration_and_header_order(app, client, use, jwt_provider, sessions):
    _, _, plain = sessions
    assert (await client.get("/me", headers=bearer(plain))).status_code == 500  # no gateway
    use(None)
    app.state.default_organization_id = None
    assert (await client.get("/me")).status_code == 500  # organization before header
    calls = spy(jwt_provider, "validate_session")
    app.state.default_organization_id = ORG
    await client.get("/me?organization_id=", headers=bearer(plain))
    assert calls.last[1] == {"organization_id": ORG}
    for header in ("Basic abc", "Bearer", "Bearer a b", ""):
        response = await client.get("/me", headers={"Authorization": header})
        assert response.json() == {"detail": "Missing or invalid authorization header"}


async def test_api_key_with_proof(app, client, use, dpop, jwt_provider):
    use(dpop)
    _, bearer_key = await jwt_provider.create_api_key("b", organization_id=ORG)
    record, bound_key = await jwt_provider.create_api_key(
        "d", organization_id=ORG, binding_mode=KeyBindingMode.DPOP, bound_jkt=JKT
    )
    url = "http://testserver/key"
    assert (await client.get("/key", headers={"X-API-Key": bearer_key})).status_code == 200
    for headers in ({}, {"DPoP": ""}):
        response = await client.get("/key", headers={"X-API-Key": bound_key, **headers})
        assert response.status_code == 401
        assert response.json() == {"detail": "DPoP proof required for this API key"}
    proof = make_proof(JKT, access_token=bound_key, uri=url, method="POST")
    ok = await client.post("/key", headers={"X-API-Key": bound_key, "DPoP": proof})
    assert ok.json() == {"value": record.id}
    # The key goes on with its surrounding spaces; only a blank key is refused here.
    calls = spy(app.state.iam_gateway, "validate_api_key_with_proof")
    await client.get("/key", headers={"X-API-Key": f" {bearer_key} "})
    assert calls.last[0] == (f" {bearer_key} ",)
    blank = await client.get("/key", headers={"X-API-Key": "  "})
    assert blank.json() == {"detail": "Missing or invalid X-API-Key header"}


async def test_api_key_gateway_configuration(app, client, use, jwt_provider):
    app.state.iam_gateway = IAMGateway(user_store=jwt_provider)
    response = await client.get("/key")
    assert response.status_code == 500
    use(None)
    _, bound_key = await jwt_provider.create_api_key(
        "d",
        tier=ApiKeyTier.ORGANIZATION,
        organization_id=ORG,
        binding_mode=KeyBindingMode.DPOP,
        bound_jkt=JKT,
    )
    # The gateway reports its missing DPoP provider as a result: answered with 401.
    response = await client.get("/key", headers={"X-API-Key": bound_key, "DPoP": "p"})
    assert (response.status_code, response.json()) == (
        401,
        {"detail": "No DPoP provider configured"},
    )


# ---------------------------------------------------------------- server nonces and proof headers


@pytest.fixture
async def holder_credentials(jwt_provider):
    """A client key, a session bound to it and an API key bound to it."""
    from korva.client.dpop import DPoPClient

    holder = DPoPClient()
    user = jwt_provider.add_user(ORG, "holder@example.test")
    token = await jwt_provider.create_session(user, ORG, dpop_thumbprint=holder.jwk_thumbprint)
    _, key = await jwt_provider.create_api_key(
        "k", organization_id=ORG, binding_mode=KeyBindingMode.DPOP, bound_jkt=holder.jwk_thumbprint
    )
    return holder, user, token.access_token, key


def _routes(token: str, key: str):
    return [
        ("/me", {"Authorization": f"DPoP {token}"}, token),
        ("/key", {"X-API-Key": key}, key),
    ]


async def test_a_standard_client_gets_through_with_nonces_on(client, use, holder_credentials):
    from korva.providers.dpop import StandaloneDPoPProvider

    use(StandaloneDPoPProvider())  # server nonces on, as by default
    holder, _, token, key = holder_credentials
    for path, headers, credential in _routes(token, key):
        nonce, statuses = None, []
        for _ in range(2):  # send; on "use_dpop_nonce" retry once with the nonce it carries
            for _attempt in range(2):
                proof = holder.create_proof("GET", f"http://testserver{path}", credential, nonce)
                response = await client.get(path, headers={**headers, "DPoP": proof})
                statuses.append(response.status_code)
                if response.headers.get("WWW-Authenticate") != 'DPoP error="use_dpop_nonce"':
                    break
                nonce = response.headers["DPoP-Nonce"]
        # No nonce at first, and each nonce serves one request.
        assert statuses == [401, 200, 401, 200], path


async def test_nonce_refusals_carry_a_fresh_nonce(client, use, holder_credentials):
    from korva.providers.dpop import StandaloneDPoPProvider

    dpop = use(StandaloneDPoPProvider()).dpop_provider
    holder, _, token, key = holder_credentials
    for path, headers, credential in _routes(token, key):
        url = f"http://testserver{path}"
        for nonce, detail in [
            (None, "Server nonce required in DPoP proof"),
            ("stale-or-made-up", "Invalid or expired server nonce"),
        ]:
            proof = holder.create_proof("GET", url, credential, nonce=nonce)
            response = await client.get(path, headers={**headers, "DPoP": proof})
            assert (response.status_code, response.json()) == (401, {"detail": detail})
            assert response.headers["WWW-Authenticate"] == 'DPoP error="use_dpop_nonce"'
            assert await dpop.validate_nonce(response.headers["DPoP-Nonce"]) is True
        other = holder.create_proof("POST", url, credential, nonce=await dpop.generate_nonce())
        refused = await client.get(path, headers={**headers, "DPoP": other})
        assert refused.headers["WWW-Authenticate"] == "Bearer"
        assert "DPoP-Nonce" not in refused.headers


async def test_more_than_one_proof_header_is_refused(client, use, dpop, holder_credentials):
    use(dpop)
    holder, _, token, key = holder_credentials
    for path, headers, credential in _routes(token, key):
        proofs = [
            make_proof(
                holder.jwk_thumbprint, access_token=credential, uri=f"http://testserver{path}"
            )
        ] * 2
        response = await client.get(
            path, headers=[*headers.items(), *(("DPoP", p) for p in proofs)]
        )
        assert (response.status_code, response.json()) == (
            401,
            {"detail": "More than one DPoP header"},
        )
    assert dpop.proof_calls == []


async def test_a_huge_proof_identifier_is_refused(client, use, holder_credentials):
    from unit.dpop._proofs import ath_of, pyjwt_proof

    from korva.providers.dpop import StandaloneDPoPProvider

    dpop = use(StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))).dpop_provider
    _, _, token, _ = holder_credentials
    proof = pyjwt_proof(jti="j" * 150_000, htu="http://testserver/me", ath=ath_of(token))
    response = await client.get("/me", headers={"Authorization": f"DPoP {token}", "DPoP": proof})
    assert (response.status_code, response.json()) == (
        401,
        {"detail": "Invalid jti: longer than 256 characters"},
    )
    assert len(dpop.store) == 0


@pytest.mark.parametrize("path", ["/me", "/key"])
async def test_a_client_keeping_the_latest_nonce_is_challenged_once(
    client, use, holder_credentials, path
):
    from korva.providers.dpop import StandaloneDPoPProvider

    use(StandaloneDPoPProvider())  # server nonces on, as by default
    holder, _, token, key = holder_credentials
    [(_, headers, credential)] = [r for r in _routes(token, key) if r[0] == path]
    loop = NonceKeepingClient(holder, f"http://testserver{path}", credential, headers)

    async def send(request_headers):
        answer = await client.get(path, headers=request_headers)
        assert len(answer.headers.get_list("DPoP-Nonce")) <= 1
        return answer

    await loop.arun(send, requests=5)
    assert loop.statuses == one_exchange_each(5)
    # The nonce of a success answer serves one proof.
    used = loop.nonce
    assert loop.take(await send(loop.request_headers())) is False
    replay = await send(loop.request_headers(nonce=used))
    assert (replay.status_code, replay.json()) == (
        401,
        {"detail": "Invalid or expired server nonce"},
    )
    assert loop.take(replay) is True


async def test_no_next_nonce_without_a_checked_proof_or_with_nonces_off(
    client, use, jwt_provider, holder_credentials
):
    from korva.providers.dpop import StandaloneDPoPProvider

    holder, _, token, key = holder_credentials
    use(StandaloneDPoPProvider())
    user = jwt_provider.add_user(ORG, "plain@example.test")
    plain = (await jwt_provider.create_session(user, ORG)).access_token
    _, bearer_key = await jwt_provider.create_api_key("b", organization_id=ORG)
    proof = holder.create_proof("GET", "http://testserver/key", bearer_key)
    for path, headers in [
        ("/me", bearer(plain)),
        ("/key", {"X-API-Key": bearer_key}),
        # A bearer key's proof is never read: it earns no nonce.
        ("/key", {"X-API-Key": bearer_key, "DPoP": proof}),
    ]:
        answer = await client.get(path, headers=headers)
        assert answer.status_code == 200
        assert "DPoP-Nonce" not in answer.headers, (path, headers)
    # Nonces off, or a provider that says nothing of them: accepted proofs earn none either.
    for provider in (StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False)), ConfiglessDPoP()):
        use(provider)
        for path, headers, credential in _routes(token, key):
            if isinstance(provider, ConfiglessDPoP):
                proof = make_proof(
                    holder.jwk_thumbprint, access_token=credential, uri=f"http://testserver{path}"
                )
            else:
                proof = holder.create_proof("GET", f"http://testserver{path}", credential)
            answer = await client.get(path, headers={**headers, "DPoP": proof})
            assert answer.status_code == 200
            assert "DPoP-Nonce" not in answer.headers


async def test_a_failing_nonce_issue_leaves_the_success_alone(
    client, use, holder_credentials, caplog
):
    from korva.providers.dpop import StandaloneDPoPProvider

    dpop = use(StandaloneDPoPProvider()).dpop_provider
    holder, _, token, _ = holder_credentials
    nonce = await dpop.generate_nonce()

    async def exhausted():
        raise RuntimeError("Nonce pool at capacity (1)")

    dpop.generate_nonce = exhausted
    proof = holder.create_proof("GET", URL, token, nonce)
    answer = await client.get("/me", headers={"Authorization": f"DPoP {token}", "DPoP": proof})
    assert answer.status_code == 200
    assert "DPoP-Nonce" not in answer.headers
    assert "Could not issue the next DPoP server nonce" in caplog.text


async def test_one_nonce_header_when_a_route_checks_the_proof_twice(
    app, client, use, holder_credentials
):
    from fastapi import Depends

    from korva.providers.dpop import StandaloneDPoPProvider

    dpop = use(StandaloneDPoPProvider()).dpop_provider
    holder, user, token, _ = holder_credentials
    first = Depends(get_current_user_with_dpop)
    again = Depends(get_current_user_with_dpop, use_cache=False)

    async def twice(a=first, b=again):
        return {"value": a.id}

    app.add_api_route("/twice", twice)
    proof = holder.create_proof(
        "GET", "http://testserver/twice", token, await dpop.generate_nonce()
    )
    answer = await client.get("/twice", headers={"Authorization": f"DPoP {token}", "DPoP": proof})
    # The first check spent the nonce; the second is challenged, with the one nonce to retry with.
    assert answer.status_code == 401
    assert answer.headers["WWW-Authenticate"] == 'DPoP error="use_dpop_nonce"'
    assert len(answer.headers.get_list("DPoP-Nonce")) == 1
