"""The README's snippet for DPoP across workers, run as written: the gateway it builds for each
worker (a native provider of its own, the shared PostgreSQL store) serves the API keys its text
speaks of, plain and bound to a DPoP key, through the gateway and through REST framework, and a
nonce or proof is good once across the workers."""

from __future__ import annotations

import secrets
import uuid
from collections.abc import Iterator
from typing import Any

import pytest
from django.test import Client
from support.native import native_config
from support.readme import code_block

from korva.client.dpop import DPoPClient
from korva.core.types.api_key import KeyBindingMode
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync
from korva.providers.native import NativeProvider

URL = "https://api.example.test/reports"


@pytest.fixture
def workers(native_world, monkeypatch) -> Iterator[list[tuple[Any, Any]]]:
    """Two workers of one application, each built by the README's snippet: (gateway, dpop)."""
    monkeypatch.setenv("DPOP_NONCE_SECRET", secrets.token_urlsafe(32))
    snippet = code_block("python", "PostgreSQLDPoPStore(native_provider)")
    built: list[tuple[Any, Any]] = []
    try:
        for _ in range(2):
            provider = NativeProvider(native_config(native_world.database_url))
            namespace: dict[str, Any] = {"native_provider": provider}
            exec(compile(snippet, "README.md", "exec"), namespace)
            built.append((namespace["gateway"], namespace["dpop"]))
            run_sync(namespace["gateway"].initialize())
        yield built
    finally:
        for gateway, _ in built:
            run_sync(gateway.close())


def _key(world, **options) -> tuple[str, str]:
    record, plain = run_sync(
        world.provider.create_api_key(
            f"readme-{uuid.uuid4().hex[:8]}",
            organization_id=world.org,
            scopes=["report:read"],
            **options,
        )
    )
    return record.id, plain


def _validate(gateway, key: str, proof: str | None = None):
    return run_sync(
        gateway.validate_api_key_with_proof(key, http_method="GET", http_uri=URL, dpop_proof=proof)
    )


def test_each_workers_gateway_validates_plain_and_dpop_bound_keys(native_world, workers):
    (first, first_dpop), (second, _) = workers
    plain_id, plain = _key(native_world)
    holder = DPoPClient()
    bound_id, bound = _key(
        native_world, binding_mode=KeyBindingMode.DPOP, bound_jkt=holder.jwk_thumbprint
    )

    for gateway in (first, second):
        assert _validate(gateway, plain).unwrap().api_key_id == plain_id
        refused = _validate(gateway, bound)
        assert refused.error.message == "DPoP proof required for this API key"

    # Server nonces are on: one worker's nonce is good at the other, once.
    nonce = run_sync(first_dpop.generate_nonce())
    proof = holder.create_proof("GET", URL, access_token=bound, nonce=nonce)
    assert _validate(second, bound, proof).unwrap().api_key_id == bound_id
    replayed = _validate(first, bound, proof)
    assert replayed.error.message == "Invalid or expired server nonce"


def test_rest_framework_takes_the_api_keys_of_the_snippets_gateway(native_world, workers):
    set_iam_gateway(workers[0][0])
    key_id, plain = _key(native_world)
    response = Client().get("/api/reports/", headers={"X-API-Key": plain})
    assert (response.status_code, response.json()) == (200, {"key": key_id})
