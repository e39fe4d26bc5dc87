"""The providers' proof state: check without trace, record once, keyed nonces, and the in-process
store's expiry, capacity and memory."""

from __future__ import annotations

import asyncio
import hashlib
import logging

import pytest
from korva._engine import dpop_proof_state_key
from unit.dpop._proofs import URL, pyjwt_proof

from korva.core.exceptions import ConfigurationError
from korva.core.types.dpop import DPoPConfig
from korva.core.types.result import ErrorCode
from korva.dpop.state import DPoPProofState
from korva.dpop.store import DEFAULT_MAX_ENTRIES, InProcessDPoPStore
from korva.providers.dpop import StandaloneDPoPProvider

SECRET = "a nonce secret that every worker shares"
NO_NONCE = DPoPConfig(nonce_enabled=False)
REPLAYED = "DPoP proof jti has already been used (replay detected)"
SPENT = "Invalid or expired server nonce"


def failure(result) -> tuple[ErrorCode, str]:
    assert result.is_err
    return result.error.code, result.error.message


def jti_of(proof: str) -> str:
    import jwt

    return jwt.decode(proof, options={"verify_signature": False})["jti"]


async def test_check_records_nothing_and_record_spends_once(clock) -> None:
    state = DPoPProofState(DPoPConfig(), nonce_secret=SECRET)
    proof = pyjwt_proof(nonce=state.issue_nonce())
    for _ in range(3):  # any number of checks leave no trace
        checked = state.check(proof, "GET", URL, None)
        assert checked.is_ok
    assert len(state.store) == 0
    assert (await state.record(checked.value)).is_ok
    assert len(state.store) == 2  # the nonce and the proof
    assert failure(await state.record(checked.value)) == (ErrorCode.DPOP_NONCE_REQUIRED, SPENT)
    # The same proof key and identifier with a fresh nonce: the nonce is spent, the proof is not.
    again = state.check(
        pyjwt_proof(nonce=state.issue_nonce(), jti=checked.value.jti), "GET", URL, None
    )
    assert failure(await state.record(again.value)) == (ErrorCode.INVALID_DPOP_PROOF, REPLAYED)


@pytest.mark.parametrize(
    ("nonce", "message"),
    [(None, "Server nonce required in DPoP proof"), ("", SPENT), ("made-up", SPENT)],
)
def test_nonce_refusals_come_from_the_check(clock, nonce, message) -> None:
    state = DPoPProofState(DPoPConfig())
    proof = pyjwt_proof() if nonce is None else pyjwt_proof(nonce=nonce)
    assert failure(state.check(proof, "GET", URL, None)) == (ErrorCode.DPOP_NONCE_REQUIRED, message)


async def test_nonces_are_checked_with_the_secret(clock) -> None:
    issuer = DPoPProofState(DPoPConfig(), nonce_secret=SECRET)
    worker = DPoPProofState(DPoPConfig(), nonce_secret=SECRET.encode())
    stranger = DPoPProofState(DPoPConfig())  # a secret of its own
    nonce = issuer.issue_nonce()
    assert len(nonce) == 43 and nonce != issuer.issue_nonce()
    assert stranger.check(pyjwt_proof(nonce=nonce), "GET", URL, None).is_err
    assert await worker.use_nonce(nonce) is True
    assert await worker.use_nonce(nonce) is False  # spent in this worker's store
    clock.advance(900)
    late = issuer.issue_nonce()
    clock.advance(900)
    at_lifetime = pyjwt_proof(nonce=late, iat=int(clock.wall))
    assert worker.check(at_lifetime, "GET", URL, None).is_ok
    clock.advance(1)
    too_late = pyjwt_proof(nonce=late, iat=int(clock.wall))
    assert failure(worker.check(too_late, "GET", URL, None))[1] == SPENT


class _Configless:
    async def generate_nonce(self) -> str:
        return "never asked"


class _Exhausted(StandaloneDPoPProvider):
    async def generate_nonce(self) -> str:
        raise RuntimeError("Nonce pool at capacity (1)")


@pytest.mark.parametrize(
    ("provider", "issues"),
    [
        (None, False),
        (_Configless(), False),  # says nothing of nonces: taken as off
        (StandaloneDPoPProvider(NO_NONCE), False),
        (_Exhausted(), False),
        (StandaloneDPoPProvider(), True),
    ],
    ids=["none", "configless", "nonces-off", "issue-fails", "nonces-on"],
)
async def test_the_next_nonce_of_an_accepted_proof(clock, caplog, provider, issues) -> None:
    from korva.dpop.state import next_nonce

    nonce = await next_nonce(provider)
    assert (nonce is not None) is issues
    assert ("Could not issue the next DPoP server nonce" in caplog.text) is isinstance(
        provider, _Exhausted
    )
    if issues:
        # Issuing writes nothing; the nonce is spent once, by the proof that carries it.
        assert len(provider.store) == 0
        assert await provider.validate_nonce(nonce) is True
        assert await provider.validate_nonce(nonce) is False


@pytest.mark.parametrize("secret", ["short", b"", 42])
def test_a_weak_nonce_secret_is_refused(secret) -> None:
    with pytest.raises(ConfigurationError, match="at least 32 bytes"):
        StandaloneDPoPProvider(nonce_secret=secret)


def test_a_shared_store_needs_a_shared_secret() -> None:
    class Shared(InProcessDPoPStore):
        shared = True

    with pytest.raises(ConfigurationError, match="needs a nonce_secret"):
        StandaloneDPoPProvider(store=Shared())
    StandaloneDPoPProvider(NO_NONCE, store=Shared())  # no nonces: nothing to share
    StandaloneDPoPProvider(store=Shared(), nonce_secret=SECRET)


async def test_an_entry_leaves_when_its_proof_window_closes(clock) -> None:
    config = DPoPConfig(nonce_enabled=False, max_proof_age=60, iat_leeway=5, jti_cache_ttl=65)
    state = DPoPProofState(config)
    proof = pyjwt_proof(iat=int(clock.wall) + 65)  # issued ahead: good until now + 130
    claims = state.check(proof, "GET", URL, None).value
    assert (await state.record(claims)).is_ok
    key = dpop_proof_state_key(claims.jwk_thumbprint, claims.jti)
    clock.advance(130)
    assert key in state.store and state.check(proof, "GET", URL, None).is_ok
    assert failure(await state.record(claims))[1] == REPLAYED
    clock.advance(1)
    assert key not in state.store and len(state.store) == 0
    assert state.check(proof, "GET", URL, None).error.message == (
        "Proof expired or too far in the future"
    )


async def test_the_provider_checks_proofs_on_the_event_loop(monkeypatch) -> None:
    def no_threads(*args, **kwargs):
        raise AssertionError("a proof check went to a worker thread")

    monkeypatch.setattr(asyncio, "to_thread", no_threads)
    provider = StandaloneDPoPProvider()
    proof = pyjwt_proof(nonce=await provider.generate_nonce())
    assert (await provider.validate_dpop_proof(proof, "GET", URL)).is_ok
    assert await provider.validate_nonce(await provider.generate_nonce()) is True


# -- the in-process store ----------------------------------------------------------------------


def key(n: int) -> bytes:
    return hashlib.sha256(n.to_bytes(8, "big")).digest()


async def test_store_add_and_expiry(clock) -> None:
    store = InProcessDPoPStore()
    now = clock.wall
    assert await store.add(key(1), now + 10) is True
    assert await store.add(key(1), now + 99) is False
    assert await store.add(key(2), now - 1) is True  # over already: nothing to remember
    assert len(store) == 1 and key(2) not in store
    clock.advance(10)
    assert key(1) not in store and await store.add(key(1), clock.wall + 10) is True
    with pytest.raises(ValueError, match="32 bytes"):
        await store.add(b"short", now + 10)


def test_store_capacity_fails_closed_with_one_warning(clock, caplog) -> None:
    store = InProcessDPoPStore(max_entries=2000)
    until = clock.wall + 100
    n = 0
    with caplog.at_level(logging.WARNING, logger="korva.dpop.store"):
        while store.add_now(key(n), until):
            n += 1
        assert n >= 2000 and store.add_now(key(n + 1), until) is False
    assert [r.getMessage() for r in caplog.records] == [
        "DPoP replay store at capacity (2000 entries): refusing new proofs"
    ]
    assert store.memory_bytes() == store.memory_limit
    clock.advance(100)
    assert store.add_now(key(n), clock.wall + 100) is True


@pytest.mark.parametrize("max_entries", [0, -1, 2.5, True, "10"])
def test_store_capacity_must_be_a_positive_integer(max_entries) -> None:
    with pytest.raises(ValueError, match="max_entries"):
        InProcessDPoPStore(max_entries=max_entries)


def test_memory_for_a_million_remembered_proofs(clock) -> None:
    store = InProcessDPoPStore()
    assert store.memory_limit == 4_194_304 * 36  # 144 MiB for the default 3,000,000 entries
    assert store.max_entries == DEFAULT_MAX_ENTRIES
    until = clock.wall + 331
    for n in range(1_000_000):
        store.add_now(dpop_proof_state_key("thumbprint", f"jti-{n}"), until)
    assert len(store) == 1_000_000
    # 36-byte slots at no less than half load: 72 MiB, whatever the identifiers were.
    assert store.memory_bytes() == 2_097_152 * 36
