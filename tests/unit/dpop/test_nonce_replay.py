"""NonceManager and ReplayCache: expiry on the monotonic clock, capacity, single use, threads."""

from __future__ import annotations

import logging
import re
import threading

import pytest

from korva.dpop import NonceManager, ReplayCache
from korva.dpop import nonce as nonce_module
from korva.dpop import replay as replay_module

B64URL_43 = re.compile(r"^[A-Za-z0-9_-]{43}$")


def test_module_defaults() -> None:
    assert (nonce_module.DEFAULT_NONCE_LIFETIME, nonce_module.DEFAULT_MAX_SIZE) == (900, 100000)
    assert (replay_module.DEFAULT_CACHE_TTL, replay_module.DEFAULT_MAX_SIZE) == (600, 100000)
    manager, cache = NonceManager(), ReplayCache()
    assert (manager.lifetime, manager.max_size, cache.ttl, cache.max_size) == (
        900,
        100000,
        600,
        100000,
    )
    assert nonce_module.logger.name == "korva.dpop.nonce"


# -- nonces ------------------------------------------------------------------------------------


def test_nonce_is_single_use(clock) -> None:
    manager = NonceManager()
    nonces = {manager.generate() for _ in range(50)}
    assert len(nonces) == 50 and all(B64URL_43.match(n) for n in nonces)
    n = nonces.pop()
    assert manager.validate(n) is True
    assert manager.validate(n) is False
    assert n not in manager._nonces and len(manager._nonces) == 49


@pytest.mark.parametrize("value", ["", "never-issued", "x" * 43])
def test_unknown_nonce(clock, value: str) -> None:
    manager = NonceManager()
    issued = manager.generate()
    assert manager.validate(value) is False
    assert list(manager._nonces) == [issued]


def test_nonce_expiry_is_strictly_after_lifetime(clock) -> None:
    manager = NonceManager(lifetime=10)
    at_limit, too_old = manager.generate(), manager.generate()
    clock.mono += 10
    assert manager.validate(at_limit) is True
    clock.mono += 0.001
    assert manager.validate(too_old) is False
    assert manager._nonces == {}


def test_lifetime_change_applies_to_issued_nonces(clock) -> None:
    manager = NonceManager(lifetime=100)
    n = manager.generate()
    clock.mono += 50
    manager.lifetime = 40
    assert manager.validate(n) is False


def test_nonce_pool_capacity(clock, caplog: pytest.LogCaptureFixture) -> None:
    manager = NonceManager(lifetime=10, max_size=2)
    first, _ = manager.generate(), manager.generate()
    with caplog.at_level(logging.WARNING, logger="korva.dpop.nonce"):
        with pytest.raises(RuntimeError, match=r"^Nonce pool at capacity \(2\)$"):
            manager.generate()
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Nonce pool at capacity (2), rejecting new nonce generation")
    ]
    assert manager.validate(first)
    manager.generate()  # room again after one was consumed
    clock.mono += 11
    manager.generate()  # and after the rest expired
    assert len(manager._nonces) == 1


def test_zero_capacity_and_zero_lifetime(clock) -> None:
    with pytest.raises(RuntimeError):
        NonceManager(max_size=0).generate()
    manager = NonceManager(lifetime=0)
    n = manager.generate()
    assert manager.validate(n) is True
    n = manager.generate()
    clock.mono += 0.001
    assert manager.validate(n) is False


def test_cleanup_sweeps(clock) -> None:
    manager = NonceManager(lifetime=5)
    manager.generate()
    clock.mono += 6
    fresh = manager.generate()
    manager._cleanup()
    assert list(manager._nonces) == [fresh]


def test_concurrent_validations_accept_once() -> None:
    manager = NonceManager()
    nonces = [manager.generate() for _ in range(200)]
    results: list[bool] = []
    lock = threading.Lock()

    def worker() -> None:
        local = [manager.validate(n) for n in nonces]
        with lock:
            results.extend(local)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results.count(True) == 200 and len(results) == 1600


# -- replay cache --------------------------------------------------------------------------------


def test_replay_detection(clock) -> None:
    cache = ReplayCache(ttl=60)
    assert cache.check_and_store("a") is True
    assert cache.check_and_store("a") is False
    assert cache.check_and_store("b") is True
    assert set(cache._seen) == {"a", "b"}


def test_replay_ttl_counts_from_first_acceptance(clock) -> None:
    cache = ReplayCache(ttl=60)
    first_seen = clock.mono
    assert cache.check_and_store("a")
    for _ in range(3):  # refused repeats do not extend the entry's life
        clock.mono += 20
        assert cache.check_and_store("a") is False
    assert cache._seen == {"a": first_seen}
    clock.mono += 0.5  # 60.5 s after the first acceptance
    assert cache.check_and_store("a") is True
    assert cache._seen == {"a": clock.mono}


def test_replay_cache_capacity_fails_closed(clock) -> None:
    cache = ReplayCache(ttl=10, max_size=2)
    assert cache.check_and_store("a") and cache.check_and_store("b")
    assert cache.check_and_store("c") is False
    assert cache.check_and_store("a") is False
    assert set(cache._seen) == {"a", "b"}
    clock.mono += 11
    assert cache.check_and_store("c") is True
    assert ReplayCache(max_size=0).check_and_store("x") is False


def test_min_ttl_outlasts_a_short_ttl(clock) -> None:
    cache = ReplayCache(ttl=5)
    assert cache.check_and_store("held", min_ttl=100)
    assert cache.check_and_store("plain")
    clock.mono += 50
    assert cache.check_and_store("plain") is True  # forgotten after ttl
    assert cache.check_and_store("held") is False  # still held
    clock.mono += 50.5
    assert cache.check_and_store("held") is True


def test_ttl_growing_after_hold_keeps_entry(clock) -> None:
    cache = ReplayCache(ttl=5)
    cache.check_and_store("a", min_ttl=10)
    clock.mono += 6
    cache._cleanup()  # past ttl, still held
    cache.ttl = 100
    clock.mono += 10
    assert cache.check_and_store("a") is False


def test_concurrent_stores_accept_once() -> None:
    cache = ReplayCache()
    accepted: list[str] = []
    lock = threading.Lock()

    def worker() -> None:
        mine = [j for j in (f"jti-{i}" for i in range(300)) if cache.check_and_store(j)]
        with lock:
            accepted.extend(mine)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(accepted) == sorted(f"jti-{i}" for i in range(300))
