"""The Keycloak DPoP provider: local proof checks with this instance's nonces and replay cache,
token binding from Keycloak's introspection, and introspection with the proof forwarded."""

from __future__ import annotations

import base64
import logging

import pytest
from support.keycloak_standin import (
    CLIENT_ID,
    CLIENT_SECRET,
    OUTAGES,
    StandInKeycloak,
    break_keycloak,
)

from korva.client.dpop import DPoPClient
from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode
from korva.dpop.store import InProcessDPoPStore
from korva.providers.keycloak.config import KeycloakConfig
from korva.providers.keycloak.dpop import KeycloakDPoPProvider

URL = "https://api.example/orders"
INTROSPECT = "/realms/korva-test/protocol/openid-connect/token/introspect"
LOGGER = "korva.providers.keycloak.dpop"


@pytest.fixture
def dpop(config: KeycloakConfig) -> KeycloakDPoPProvider:
    return KeycloakDPoPProvider(config)


async def test_construction(config: KeycloakConfig) -> None:
    default = KeycloakDPoPProvider(config)
    assert default.config == DPoPConfig() and default.keycloak_config is config
    custom_config = DPoPConfig(nonce_lifetime=60, jti_cache_ttl=700)
    custom = KeycloakDPoPProvider(config, custom_config)
    assert custom.config is custom_config and isinstance(custom.store, InProcessDPoPStore)


async def test_proofs_need_this_instances_nonce_once(
    config: KeycloakConfig, dpop: KeycloakDPoPProvider
) -> None:
    client = DPoPClient()
    without = await dpop.validate_dpop_proof(
        client.create_proof("GET", URL, "at"), "GET", URL, "at"
    )
    assert (without.error.code, without.error.message) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Server nonce required in DPoP proof",
    )
    nonce = await dpop.generate_nonce()
    proof = client.create_proof("GET", URL, "at", nonce=nonce)
    accepted = await dpop.validate_dpop_proof(proof, "GET", URL, "at")
    assert accepted.is_ok and accepted.value.jwk_thumbprint == client.jwk_thumbprint
    again = await dpop.validate_dpop_proof(proof, "GET", URL, "at")
    assert again.error.message == "Invalid or expired server nonce"

    other = KeycloakDPoPProvider(config)
    foreign = client.create_proof("GET", URL, "at", nonce=await other.generate_nonce())
    assert (
        await dpop.validate_dpop_proof(foreign, "GET", URL, "at")
    ).error.code == ErrorCode.DPOP_NONCE_REQUIRED
    spent = await dpop.generate_nonce()
    assert await dpop.validate_nonce(spent) is True
    assert await dpop.validate_nonce(spent) is False
    bad = await dpop.validate_dpop_proof(
        client.create_proof("POST", URL, "at", nonce=spent), "GET", URL, "at"
    )
    assert bad.error.code == ErrorCode.INVALID_DPOP_PROOF


async def test_replay_without_nonces(config: KeycloakConfig) -> None:
    dpop = KeycloakDPoPProvider(config, DPoPConfig(nonce_enabled=False))
    proof = DPoPClient().create_proof("GET", URL)
    assert (await dpop.validate_dpop_proof(proof, "GET", URL)).is_ok
    replay = await dpop.validate_dpop_proof(proof, "GET", URL)
    assert (replay.error.code, replay.error.message) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "DPoP proof jti has already been used (replay detected)",
    )


@pytest.mark.parametrize(
    ("cnf", "code", "message"),
    [
        (
            "absent",
            ErrorCode.DPOP_KEY_MISMATCH,
            "Introspection response has no cnf claim (not DPoP-bound)",
        ),
        (
            None,
            ErrorCode.DPOP_KEY_MISMATCH,
            "Introspection response has no cnf claim (not DPoP-bound)",
        ),
        ({}, ErrorCode.DPOP_KEY_MISMATCH, "Token cnf claim has no jkt field"),
        ({"jkt": None}, ErrorCode.DPOP_KEY_MISMATCH, "Token cnf claim has no jkt field"),
        # A cnf or jkt of another type cannot be read: an outage (test_unreadable_answers.py).
        (
            {"jkt": "other"},
            ErrorCode.DPOP_KEY_MISMATCH,
            "DPoP key thumbprint does not match token binding",
        ),
        (
            {"jkt": "thümbprint"},
            ErrorCode.DPOP_KEY_MISMATCH,
            "DPoP key thumbprint does not match token binding",
        ),
    ],
)
async def test_binding_refusals(
    kc: StandInKeycloak, dpop: KeycloakDPoPProvider, cnf, code, message
) -> None:
    kc.tokens["at"] = {"sub": "u1"} if cnf == "absent" else {"sub": "u1", "cnf": cnf}
    result = await dpop.validate_token_binding("at", "thumbprint")
    assert (result.error.code, result.error.message) == (code, message)


async def test_binding(kc: StandInKeycloak, dpop: KeycloakDPoPProvider) -> None:
    kc.tokens["at"] = {"sub": "u1", "cnf": {"jkt": "thumbprint"}}
    assert (await dpop.validate_token_binding("at", "thumbprint")).value is True
    assert "dpop" not in kc.requests("POST", INTROSPECT)[-1].headers
    result = await dpop.validate_token_binding("inactive", "thumbprint")
    assert (result.error.code, result.error.message) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "Token introspection failed",
    )


@pytest.mark.parametrize("outage", [o for o in OUTAGES if o != "admin token"])
async def test_a_binding_keycloak_could_not_check_raises(
    kc: StandInKeycloak, config: KeycloakConfig, outage: str
) -> None:
    kc.tokens["at"] = {"sub": "u1", "cnf": {"jkt": "thumbprint"}}
    changes = break_keycloak(kc, outage, [("POST", INTROSPECT)])
    dpop = KeycloakDPoPProvider(config.model_copy(update=changes))
    with pytest.raises(ProviderUnavailableError) as raised:
        await dpop.validate_token_binding("at", "thumbprint")
    assert raised.value.message == "Keycloak could not be asked to introspect the token"


@pytest.mark.parametrize("secret", [CLIENT_SECRET, None])
async def test_introspection_forwards_the_proof(
    kc: StandInKeycloak, config: KeycloakConfig, secret
) -> None:
    dpop = KeycloakDPoPProvider(config.model_copy(update={"client_secret": secret}))
    kc.tokens["at"] = {"sub": "u1", "cnf": {"jkt": "j"}}
    proof = DPoPClient().create_proof("POST", URL, "at")
    assert (await dpop.introspect_token_with_dpop("at", proof))["sub"] == "u1"
    [request] = kc.requests()
    assert request.headers["dpop"] == proof
    if secret:
        expected = base64.b64encode(f"{CLIENT_ID}:{CLIENT_SECRET}".encode()).decode()
        assert request.headers["authorization"] == f"Basic {expected}"
        assert request.form() == {"token": "at", "token_type_hint": "access_token"}
    else:
        assert "authorization" not in request.headers
        assert request.form()["client_id"] == CLIENT_ID
    assert await dpop.introspect_token_with_dpop("inactive", proof) is None


async def test_introspection_outcomes(
    kc: StandInKeycloak,
    dpop: KeycloakDPoPProvider,
    config: KeycloakConfig,
    closed_port_url: str,
    caplog,
) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER)
    kc.dpop_nonce = "n0nce"
    assert await dpop.introspect_token_with_dpop("at", "proof") is None
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert (record.levelname, record.getMessage(), record.nonce) == (
        "INFO",
        "Keycloak requires DPoP nonce, client should retry",
        "n0nce...",
    )
    caplog.clear()
    kc.script("POST", INTROSPECT, 400, {"error": "use_dpop_nonce"})
    assert await dpop.introspect_token_with_dpop("at", "proof") is None
    kc.script("POST", INTROSPECT, 400, {"error": "invalid_dpop_proof"})
    kc.script("POST", INTROSPECT, 401, {})
    kc.script("POST", INTROSPECT, 500, text="oops")
    for _ in range(3):
        assert await dpop.introspect_token_with_dpop("at", "proof") is None
    down = KeycloakDPoPProvider(config.model_copy(update={"server_url": closed_port_url}))
    assert await down.introspect_token_with_dpop("at", "proof") is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("ERROR", "Keycloak introspection with DPoP failed: status=400"),
        ("ERROR", "Keycloak introspection with DPoP failed: status=401"),
        ("ERROR", "Keycloak introspection with DPoP failed: status=500"),
        # By its kind and host, never its text.
        (
            "ERROR",
            "Keycloak DPoP introspection request failed: "
            f"ConnectError ({closed_port_url.removeprefix('http://')})",
        ),
    ]
    kc.script("POST", INTROSPECT, 400, text="<html>")
    with pytest.raises(ValueError):
        await dpop.introspect_token_with_dpop("at", "proof")


async def test_instances_sharing_a_store_and_secret_act_as_one(config: KeycloakConfig) -> None:
    store = InProcessDPoPStore()
    secret = "one nonce secret for every worker of the service"
    first, second = (
        KeycloakDPoPProvider(config, store=store, nonce_secret=secret) for _ in range(2)
    )
    assert first.store is store and second.store is store
    client = DPoPClient()
    proof = client.create_proof("GET", URL, "at", nonce=await first.generate_nonce())
    assert (await second.validate_dpop_proof(proof, "GET", URL, "at")).is_ok
    again = await first.validate_dpop_proof(proof, "GET", URL, "at")
    assert again.error.message == "Invalid or expired server nonce"
    assert len(store) == 2
