import base64
import json
import logging

import jwt
import pytest
from support.gateway_fakes import (
    ORG,
    URI,
    FakeDPoPProvider,
    JwtSessionProvider,
    make_proof,
    spy,
)
from support.memory_provider import MemoryProvider
from support.results import err

from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.api_key import ApiKeyIdentity, KeyBindingMode
from korva.core.types.result import ErrorCode

JKT = "thumbprint-of-the-client-key-0000000000000"
OTHER_JKT = "thumbprint-of-another-key-111111111111111"


@pytest.fixture
def provider():
    return JwtSessionProvider()


@pytest.fixture
def dpop():
    return FakeDPoPProvider()


@pytest.fixture
def alice(provider):
    return provider.add_user(ORG, "alice@example.com")


@pytest.fixture
def gateway(make_gateway, provider, dpop):
    return make_gateway(
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        dpop_provider=dpop,
    )


@pytest.fixture
async def bound(gateway, alice):
    result = await gateway.create_dpop_bound_session(alice, ORG, JKT)
    assert result.is_ok
    return result.value.access_token


# ------------------------------------------------------------------------ bound sessions


async def test_create_dpop_bound_session(gateway, provider, alice, audit):
    create = spy(provider, "create_session")
    result = await gateway.create_dpop_bound_session(alice, ORG, JKT)
    assert result.is_ok and result.value.token_type == "DPoP"
    claims = jwt.decode(result.value.access_token, options={"verify_signature": False})
    assert claims["cnf"] == {"jkt": JKT}
    args, kwargs = create.last
    assert args == (alice,) and kwargs == {"organization_id": ORG, "dpop_thumbprint": JKT}
    assert audit.events == []


async def test_bearer_only_session_provider_fails_closed(make_gateway, alice):
    provider = MemoryProvider(binds_dpop=False)
    result = await make_gateway(
        session_provider=provider, user_store=provider
    ).create_dpop_bound_session(alice, ORG, JKT)
    assert err(result) == (
        ErrorCode.CONFIGURATION_ERROR,
        "Configured session provider does not support DPoP-bound tokens",
    )
    assert len(provider.sessions) == 1  # the unbound session is not revoked


async def test_create_dpop_bound_session_failures(make_gateway, gateway, provider, alice, caplog):
    no_sessions = make_gateway(user_store=provider)
    assert err(await no_sessions.create_dpop_bound_session(alice, ORG, JKT)) == (
        ErrorCode.NO_SESSION_PROVIDER,
        "No session provider configured",
    )
    exc = RuntimeError("signing key unavailable")
    spy(provider, "create_session", raises=exc)
    with caplog.at_level(logging.ERROR, logger="korva.core.gateway"):
        result = await gateway.create_dpop_bound_session(alice, ORG, JKT)
    assert err(result) == (ErrorCode.SESSION_ERROR, "signing key unavailable")
    assert result.error.cause is exc
    [record] = caplog.records
    assert record.getMessage() == "Failed to create DPoP-bound session" and record.exc_info


@pytest.mark.parametrize(
    "error",
    [ProviderUnavailableError("Session store unavailable"), ConnectionRefusedError(111, "x")],
    ids=["unavailable", "refused connection"],
)
async def test_create_dpop_bound_session_on_an_unavailable_store(gateway, provider, alice, error):
    spy(provider, "create_session", raises=error)
    result = await gateway.create_dpop_bound_session(alice, ORG, JKT)
    assert err(result) == (ErrorCode.PROVIDER_UNAVAILABLE, "Session store unavailable")
    assert error in (result.error.cause, result.error.cause.__cause__)


# ------------------------------------------------------------------------ bearer path refuses bound tokens


async def test_bound_token_is_refused_without_proof(gateway, provider, bound):
    validate = spy(provider, "validate_session")
    result = await gateway.validate_session(bound, ORG)
    assert err(result) == (ErrorCode.DPOP_REQUIRED, "DPoP proof required for this session token")
    assert validate.count == 0


async def test_token_declaring_dpop_type_is_refused_without_proof(make_gateway, dpop):
    provider = JwtSessionProvider(binding_claim="token_type")
    alice = provider.add_user(ORG, "alice@example.com")
    gateway = make_gateway(session_provider=provider, user_store=provider, dpop_provider=dpop)
    token = (await gateway.create_dpop_bound_session(alice, ORG, JKT)).value.access_token
    assert "cnf" not in jwt.decode(token, options={"verify_signature": False})
    assert (await gateway.validate_session(token, ORG)).error.code == ErrorCode.DPOP_REQUIRED


def _jws(payload_segment: str) -> str:
    return f"eyJhbGciOiJIUzI1NiJ9.{payload_segment}.c2ln"


def _segment(value) -> str:
    raw = value if isinstance(value, bytes) else json.dumps(value).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


@pytest.mark.parametrize(
    "access_token",
    [
        "opaque-token",
        "a.b",
        "a.b.c.d",
        _jws("!!!"),
        _jws(_segment(b"\xff\xfe not json")),
        _jws(_segment([1, 2, 3])),
        _jws(_segment({"cnf": "not-an-object"})),
        _jws(_segment({"cnf": {"jkt": ""}})),
        _jws(_segment({"token_type": "Bearer"})),
        _jws(_segment({"token_type": 7})),
        _jws(_segment(b"[" * 100000)),
    ],
)
async def test_tokens_without_binding_go_to_the_session_provider(gateway, provider, access_token):
    validate = spy(provider, "validate_session")
    result = await gateway.validate_session(access_token, ORG)
    assert result.error.code == ErrorCode.SESSION_NOT_FOUND
    assert validate.count == 1


async def test_unbound_jwt_session_validates_on_the_bearer_path(gateway, provider, alice):
    token = await provider.create_session(alice, ORG)
    result = await gateway.validate_session(token.access_token, ORG)
    assert result.is_ok and result.value.id == alice.id


# ------------------------------------------------------------------------ validate_session_with_dpop


async def test_validate_session_with_dpop(gateway, dpop, bound, alice, audit):
    proof = make_proof(JKT, access_token=bound, method="POST")
    result = await gateway.validate_session_with_dpop(bound, ORG, proof, "POST", URI)
    assert result.is_ok and result.value.id == alice.id
    assert dpop.proof_calls == [
        {"dpop_proof": proof, "http_method": "POST", "http_uri": URI, "access_token": bound}
    ]
    assert dpop.binding_calls == [{"access_token": bound, "jwk_thumbprint": JKT}]
    assert audit.events == []


async def test_proof_with_another_key_is_a_binding_error(gateway, bound):
    proof = make_proof(OTHER_JKT, access_token=bound)
    result = await gateway.validate_session_with_dpop(bound, ORG, proof, "GET", URI)
    assert result.error.code == ErrorCode.DPOP_KEY_MISMATCH


@pytest.mark.parametrize(
    ("proof", "method", "code"),
    [
        ("not a proof", "GET", ErrorCode.INVALID_DPOP_PROOF),
        (make_proof(JKT, access_token="some other token"), "GET", ErrorCode.INVALID_DPOP_PROOF),
        (None, "DELETE", ErrorCode.INVALID_DPOP_PROOF),  # htm mismatch
    ],
)
async def test_invalid_proof_skips_the_session(gateway, provider, dpop, bound, proof, method, code):
    proof = proof or make_proof(JKT, access_token=bound)
    validate = spy(provider, "validate_session")
    result = await gateway.validate_session_with_dpop(bound, ORG, proof, method, URI)
    assert result.error.code == code
    assert validate.count == 0 and dpop.binding_calls == []


async def test_nonce_error_passes_through(make_gateway, provider, alice):
    dpop = FakeDPoPProvider(nonce="server-nonce")
    gateway = make_gateway(session_provider=provider, user_store=provider, dpop_provider=dpop)
    token = (await gateway.create_dpop_bound_session(alice, ORG, JKT)).value.access_token
    result = await gateway.validate_session_with_dpop(
        token, ORG, make_proof(JKT, access_token=token), "GET", URI
    )
    assert result.error.code == ErrorCode.DPOP_NONCE_REQUIRED
    assert result.error.code.value == "use_dpop_nonce"
    ok = await gateway.validate_session_with_dpop(
        token, ORG, make_proof(JKT, access_token=token, nonce="server-nonce"), "GET", URI
    )
    assert ok.is_ok


async def test_unknown_session_skips_the_binding(gateway, dpop):
    token = jwt.encode({"sub": "x", "cnf": {"jkt": JKT}}, "k" * 32, algorithm="HS256")
    result = await gateway.validate_session_with_dpop(
        token, ORG, make_proof(JKT, access_token=token), "GET", URI
    )
    assert result.error.code == ErrorCode.SESSION_NOT_FOUND
    assert dpop.binding_calls == []


async def test_validate_session_with_dpop_without_providers(make_gateway, provider, dpop, bound):
    proof = make_proof(JKT, access_token=bound)
    no_dpop = make_gateway(session_provider=provider, user_store=provider)
    assert err(await no_dpop.validate_session_with_dpop(bound, ORG, proof, "GET", URI)) == (
        ErrorCode.CONFIGURATION_ERROR,
        "No DPoP provider configured",
    )
    no_sessions = make_gateway(user_store=provider, dpop_provider=dpop)
    result = await no_sessions.validate_session_with_dpop(bound, ORG, proof, "GET", URI)
    assert result.error.code == ErrorCode.NO_SESSION_PROVIDER
    assert dpop.binding_calls == []


async def test_opaque_bound_session_with_dpop(make_gateway):
    """A provider with opaque tokens keeps the binding itself; the DPoP provider is told it."""
    provider = MemoryProvider()
    alice = provider.add_user(ORG, "alice@example.com")
    dpop = FakeDPoPProvider(binding_of=provider.session_thumbprint)
    gateway = make_gateway(session_provider=provider, user_store=provider, dpop_provider=dpop)
    token = (await gateway.create_dpop_bound_session(alice, ORG, JKT)).value.access_token
    good = await gateway.validate_session_with_dpop(
        token, ORG, make_proof(JKT, access_token=token), "GET", URI
    )
    assert good.is_ok
    stolen = await gateway.validate_session_with_dpop(
        token, ORG, make_proof(OTHER_JKT, access_token=token), "GET", URI
    )
    assert stolen.error.code == ErrorCode.DPOP_KEY_MISMATCH


async def test_dpop_provider_errors_reach_the_caller(gateway, dpop, bound):
    spy(dpop, "validate_dpop_proof", raises=ProviderUnavailableError())
    with pytest.raises(ProviderUnavailableError):
        await gateway.validate_session_with_dpop(bound, ORG, "proof", "GET", URI)


# ------------------------------------------------------------------------ API keys with proof


def _identity(mode, jkt=None):
    return ApiKeyIdentity(
        api_key_id="key-1",
        name="k",
        organization_id=ORG,
        user_id="user-1",
        binding_mode=mode,
        bound_jkt=jkt,
    )


async def _key(provider, mode=KeyBindingMode.DPOP, jkt=JKT):
    _, plain = await provider.create_api_key(
        "svc", organization_id=ORG, binding_mode=mode, bound_jkt=jkt
    )
    return plain


def _event_fields(event):
    return (
        event.event_type,
        event.severity,
        event.error_code,
        event.message,
        event.organization_id,
        event.user_id,
        event.resource_id,
    )


async def test_bearer_key_ignores_the_proof(gateway, provider, dpop, audit):
    key = await _key(provider, KeyBindingMode.BEARER, None)
    result = await gateway.validate_api_key_with_proof(
        key, http_method="GET", http_uri=URI, dpop_proof="garbage"
    )
    assert result.is_ok and result.value.binding_mode == KeyBindingMode.BEARER
    assert dpop.proof_calls == []
    key_id = result.value.api_key_id
    assert _event_fields(audit.only()) == (
        "api_key_validated",
        "info",
        None,
        "API key validated",
        ORG,
        None,
        key_id,
    )


async def test_dpop_key_with_matching_proof(gateway, provider, dpop, audit):
    key = await _key(provider)
    proof = make_proof(JKT, access_token=key, method="PUT")
    result = await gateway.validate_api_key_with_proof(
        key, http_method="PUT", http_uri=URI, dpop_proof=proof
    )
    assert result.is_ok
    assert dpop.proof_calls == [
        {"dpop_proof": proof, "http_method": "PUT", "http_uri": URI, "access_token": key}
    ]
    event = audit.only()
    assert (event.event_type, event.severity, event.message) == (
        "api_key_validated",
        "info",
        "API key validated (DPoP)",
    )
    # Neither the key nor the proof travels in the event.
    assert key not in event.model_dump_json() and proof not in event.model_dump_json()


FAILED = "api_key_validation_failed"


@pytest.mark.parametrize(
    ("identity", "proof", "code", "message", "event"),
    [
        (
            _identity(KeyBindingMode.DPOP, JKT),
            "",
            ErrorCode.DPOP_REQUIRED,
            "DPoP proof required for this API key",
            ("dpop_required", "DPoP proof required for sender-constrained API key"),
        ),
        (
            _identity(KeyBindingMode.DPOP, JKT),
            None,
            ErrorCode.DPOP_REQUIRED,
            "DPoP proof required for this API key",
            ("dpop_required", "DPoP proof required for sender-constrained API key"),
        ),
        (
            _identity(KeyBindingMode.DPOP, JKT),
            make_proof(JKT, access_token="a session token, not the key"),
            ErrorCode.INVALID_DPOP_PROOF,
            "ath mismatch",
            ("invalid_dpop_proof", "DPoP proof rejected"),
        ),
        (
            _identity(KeyBindingMode.DPOP, JKT),
            make_proof(OTHER_JKT, access_token="the-key"),
            ErrorCode.DPOP_KEY_MISMATCH,
            "DPoP key does not match API key binding",
            ("dpop_key_mismatch", "DPoP key does not match API key binding"),
        ),
        (
            _identity(KeyBindingMode.DPOP, None),
            make_proof(JKT, access_token="the-key"),
            ErrorCode.DPOP_KEY_MISMATCH,
            "DPoP key does not match API key binding",
            ("dpop_key_mismatch", "DPoP key does not match API key binding"),
        ),
        (
            _identity(KeyBindingMode.DPOP, ""),
            make_proof(JKT, access_token="the-key"),
            ErrorCode.DPOP_KEY_MISMATCH,
            "DPoP key does not match API key binding",
            ("dpop_key_mismatch", "DPoP key does not match API key binding"),
        ),
    ],
)
async def test_dpop_key_failures(gateway, provider, audit, identity, proof, code, message, event):
    validate = spy(provider, "validate_api_key", returns=identity)
    result = await gateway.validate_api_key_with_proof(
        "the-key", http_method="GET", http_uri=URI, dpop_proof=proof
    )
    assert err(result) == (code, message)
    assert validate.last == (("the-key",), {})
    assert _event_fields(audit.only()) == (
        FAILED,
        "warning",
        *event,
        ORG,
        "user-1",
        "key-1",
    )


async def test_nonce_error_on_the_key_path(make_gateway, provider, audit):
    gateway = make_gateway(api_key_provider=provider, dpop_provider=FakeDPoPProvider(nonce="n"))
    key = await _key(provider)
    result = await gateway.validate_api_key_with_proof(
        key, http_method="GET", http_uri=URI, dpop_proof=make_proof(JKT, access_token=key)
    )
    assert result.error.code == ErrorCode.DPOP_NONCE_REQUIRED
    assert audit.only().error_code == "use_dpop_nonce"


async def test_unknown_key(gateway, audit):
    result = await gateway.validate_api_key_with_proof(
        "korva_unknown", http_method="GET", http_uri=URI
    )
    assert err(result) == (ErrorCode.API_KEY_INVALID, "Invalid API key")
    assert _event_fields(audit.only()) == (
        FAILED,
        "warning",
        "api_key_invalid",
        "Invalid API key",
        None,
        None,
        None,
    )


async def test_revoked_key(gateway, provider, audit):
    record, plain = await provider.create_api_key("svc", organization_id=ORG)
    await provider.revoke_api_key(record.id)
    result = await gateway.validate_api_key_with_proof(plain, http_method="GET", http_uri=URI)
    assert result.error.code == ErrorCode.API_KEY_INVALID


@pytest.mark.parametrize(
    ("mode", "with_dpop", "message"),
    [
        (KeyBindingMode.SIGNATURE, True, "Binding mode 'signature' is not yet supported"),
        (KeyBindingMode.MTLS, True, "Binding mode 'mtls' is not yet supported"),
        (KeyBindingMode.DPOP, False, "No DPoP provider configured"),
    ],
)
@pytest.mark.parametrize("proof", [None, make_proof(JKT, access_token="the-key")])
async def test_key_configuration_errors(
    make_gateway, provider, audit, mode, with_dpop, message, proof
):
    dpop = FakeDPoPProvider() if with_dpop else None
    gateway = make_gateway(api_key_provider=provider, dpop_provider=dpop)
    spy(provider, "validate_api_key", returns=_identity(mode, JKT))
    result = await gateway.validate_api_key_with_proof(
        "the-key", http_method="GET", http_uri=URI, dpop_proof=proof
    )
    assert err(result) == (ErrorCode.CONFIGURATION_ERROR, message)
    assert audit.events == []


async def test_no_api_key_provider(make_gateway, provider, audit):
    result = await make_gateway(user_store=provider).validate_api_key_with_proof(
        "k", http_method="GET", http_uri=URI
    )
    assert err(result) == (ErrorCode.CONFIGURATION_ERROR, "No API key provider configured")
    assert audit.events == []


async def test_api_key_provider_errors_reach_the_caller(gateway, provider):
    spy(provider, "validate_api_key", raises=ProviderUnavailableError())
    with pytest.raises(ProviderUnavailableError):
        await gateway.validate_api_key_with_proof("k", http_method="GET", http_uri=URI)


# ------------------------------------------------------------------------ recording after the credential

REPLAYED = "DPoP proof jti has already been used (replay detected)"


@pytest.fixture
def recording(make_gateway, provider):
    """A gateway on a provider that checks proofs and records them in two steps."""
    from korva.core.types.dpop import DPoPConfig
    from korva.providers.dpop import StandaloneDPoPProvider

    dpop = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    gateway = make_gateway(
        user_store=provider,
        session_provider=provider,
        api_key_provider=provider,
        dpop_provider=dpop,
    )
    return gateway, dpop


@pytest.fixture
def holder():
    from korva.client.dpop import DPoPClient

    return DPoPClient()


async def test_a_session_proof_is_recorded_only_once_session_and_binding_hold(
    recording, provider, alice, holder
):
    gateway, dpop = recording
    other = (await provider.create_session(alice, ORG, dpop_thumbprint=OTHER_JKT)).access_token
    mine = (
        await provider.create_session(alice, ORG, dpop_thumbprint=holder.jwk_thumbprint)
    ).access_token

    async def check(token, org=ORG):
        proof = holder.create_proof("GET", URI, token)
        return proof, await gateway.validate_session_with_dpop(token, org, proof, "GET", URI)

    for token, org, code in [
        ("not.a-session.token", ORG, ErrorCode.SESSION_NOT_FOUND),
        (mine, "another-org", None),  # the session provider refuses it
        (other, ORG, ErrorCode.DPOP_KEY_MISMATCH),
    ]:
        _, result = await check(token, org)
        assert result.is_err and (code is None or result.error.code == code)
    assert len(dpop.store) == 0
    proof, result = await check(mine)
    assert result.is_ok and result.value.id == alice.id and len(dpop.store) == 1
    replay = await gateway.validate_session_with_dpop(mine, ORG, proof, "GET", URI)
    assert err(replay) == (ErrorCode.INVALID_DPOP_PROOF, REPLAYED)


async def test_a_key_proof_is_recorded_only_once_the_key_and_its_binding_hold(
    recording, provider, audit, holder
):
    gateway, dpop = recording
    mine = await _key(provider, jkt=holder.jwk_thumbprint)
    other = await _key(provider, jkt=OTHER_JKT)
    for key in ("unknown-key", other):
        proof = holder.create_proof("GET", URI, key)
        result = await gateway.validate_api_key_with_proof(
            key, http_method="GET", http_uri=URI, dpop_proof=proof
        )
        assert result.is_err
    assert len(dpop.store) == 0
    proof = holder.create_proof("GET", URI, mine)
    for _ in range(2):
        result = await gateway.validate_api_key_with_proof(
            mine, http_method="GET", http_uri=URI, dpop_proof=proof
        )
    assert err(result) == (ErrorCode.INVALID_DPOP_PROOF, REPLAYED)
    assert len(dpop.store) == 1
    assert [(e.error_code, e.message) for e in audit.events] == [
        ("api_key_invalid", "Invalid API key"),
        ("dpop_key_mismatch", "DPoP key does not match API key binding"),
        (None, "API key validated (DPoP)"),
        ("invalid_dpop_proof", "DPoP proof rejected"),
    ]
