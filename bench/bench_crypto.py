"""Encryption at rest and secret hashing: korva's engine against cryptography, bcrypt and
argon2-cffi. `rows()` feeds the shared runner; `thread_scaling()` shows that hashing releases
the GIL (4 threads against 1)."""

from __future__ import annotations

import base64
import secrets
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

SIZES = {"256 B": 256, "4 KiB": 4096}


# The reference side does the same versioned work ("v{n}:" prefix, parsing with the same
# pattern) with the reference library underneath.


def _fernet_rows() -> list[dict[str, Any]]:
    from cryptography.fernet import Fernet

    from korva.providers.native.crypto import VersionedFernet
    from korva.providers.native.crypto.encryption_backend import ENCRYPTED_PATTERN

    key = VersionedFernet.generate_key()
    ours = VersionedFernet.from_single_key(key)
    theirs = {1: Fernet(key.encode())}
    rows = []
    for label, size in SIZES.items():
        text = "x" * size

        def korva_op(text: str = text) -> None:
            ours.decrypt(ours.encrypt(text))

        def reference_op(text: str = text) -> None:
            value = f"v1:{theirs[1].encrypt(text.encode()).decode()}"
            match = ENCRYPTED_PATTERN.match(value)
            theirs[int(match.group(1))].decrypt(match.group(2).encode()).decode()

        rows.append(
            {
                "name": f"fernet encrypt+decrypt {label}",
                "korva": korva_op,
                "reference": reference_op,
                "reference_name": "cryptography Fernet",
                "goal": "faster than the reference",
            }
        )
    return rows


def _aes_gcm_rows() -> list[dict[str, Any]]:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    from korva.providers.native.crypto import AesGcmEncryption
    from korva.providers.native.crypto.encryption_backend import ENCRYPTED_PATTERN

    key = AesGcmEncryption.generate_key()
    ours = AesGcmEncryption.from_single_key(key)
    theirs = {1: AESGCM(base64.urlsafe_b64decode(key))}
    aad = b"integration:42:auth_string"
    rows = []
    for label, size in SIZES.items():
        text = "x" * size

        def korva_op(text: str = text) -> None:
            ours.decrypt(ours.encrypt(text, aad=aad), aad=aad)

        def reference_op(text: str = text) -> None:
            nonce = secrets.token_bytes(12)
            sealed = theirs[1].encrypt(nonce, text.encode(), aad)
            value = "v1:" + base64.urlsafe_b64encode(nonce + sealed).decode()
            match = ENCRYPTED_PATTERN.match(value)
            raw = base64.urlsafe_b64decode(match.group(2))
            theirs[int(match.group(1))].decrypt(raw[:12], raw[12:], aad).decode()

        rows.append(
            {
                "name": f"aes-256-gcm encrypt+decrypt {label}",
                "korva": korva_op,
                "reference": reference_op,
                "reference_name": "cryptography AESGCM",
                "goal": "faster than the reference",
            }
        )
    return rows


def _hash_rows() -> list[dict[str, Any]]:
    import argon2
    import bcrypt

    from korva.core.crypto_config import CryptoConfig
    from korva.providers.native.crypto import Argon2Hasher, BcryptHasher

    key = "korva_" + "k" * 43
    ours_bcrypt = BcryptHasher(rounds=12)

    def bcrypt_korva() -> None:
        ours_bcrypt.verify(key, ours_bcrypt.hash(key))

    def bcrypt_reference() -> None:
        data = key.encode()
        bcrypt.checkpw(data, bcrypt.hashpw(data, bcrypt.gensalt(rounds=12)))

    defaults = CryptoConfig()
    costs = {
        "time_cost": defaults.argon2_time_cost,
        "memory_cost": defaults.argon2_memory_cost,
        "parallelism": defaults.argon2_parallelism,
    }
    ours_argon2 = Argon2Hasher(**costs)
    theirs_argon2 = argon2.PasswordHasher(**costs)

    def argon2_korva() -> None:
        ours_argon2.verify(key, ours_argon2.hash(key))

    def argon2_reference() -> None:
        theirs_argon2.verify(theirs_argon2.hash(key), key)

    return [
        {
            "name": "bcrypt cost 12 hash+verify",
            "korva": bcrypt_korva,
            "reference": bcrypt_reference,
            "reference_name": "bcrypt",
            "goal": "on par (the cost is the algorithm's)",
        },
        {
            "name": "argon2id defaults hash+verify",
            "korva": argon2_korva,
            "reference": argon2_reference,
            "reference_name": "argon2-cffi",
            "goal": "on par (the cost is the algorithm's)",
        },
    ]


def rows() -> list[dict[str, Any]]:
    return _fernet_rows() + _aes_gcm_rows() + _hash_rows()


def _throughput(op: Callable[[], object], threads: int, ops_per_thread: int) -> float:
    def work() -> None:
        for _ in range(ops_per_thread):
            op()

    op()  # warm-up (imports, first allocations)
    start = time.perf_counter()
    if threads == 1:
        work()
    else:
        with ThreadPoolExecutor(max_workers=threads) as pool:
            for future in [pool.submit(work) for _ in range(threads)]:
                future.result()
    elapsed = time.perf_counter() - start
    return threads * ops_per_thread / elapsed


def thread_scaling() -> list[dict[str, Any]]:
    """Throughput of korva's hashers on 1 and on 4 threads; a speedup above 1 means the engine
    releases the GIL while it hashes. bcrypt is single-threaded, so it can approach 4; Argon2id
    with the default 4 lanes already runs each hash on 4 threads, so it scales less."""
    from korva.core.crypto_config import CryptoConfig
    from korva.providers.native.crypto import Argon2Hasher, BcryptHasher

    key = "korva_" + "k" * 43
    bcrypt_hasher = BcryptHasher(rounds=12)
    defaults = CryptoConfig()
    argon2_hasher = Argon2Hasher(
        time_cost=defaults.argon2_time_cost,
        memory_cost=defaults.argon2_memory_cost,
        parallelism=defaults.argon2_parallelism,
    )
    cases = [
        ("korva bcrypt cost 12 hash", lambda: bcrypt_hasher.hash(key), 3),
        ("korva argon2id defaults hash", lambda: argon2_hasher.hash(key), 6),
    ]
    results = []
    for name, op, ops in cases:
        one = _throughput(op, 1, ops)
        four = _throughput(op, 4, ops)
        results.append(
            {
                "name": name,
                "threads_1_ops_s": round(one, 2),
                "threads_4_ops_s": round(four, 2),
                "speedup": round(four / one, 2),
            }
        )
    return results


if __name__ == "__main__":
    import timeit

    for row in rows():
        number = 3 if "hash" in row["name"] else 2000
        k = min(timeit.repeat(row["korva"], number=number, repeat=3)) / number
        r = min(timeit.repeat(row["reference"], number=number, repeat=3)) / number
        print(
            f"{row['name']:<40} korva {k * 1e6:10.1f} us  {row['reference_name']:<20} "
            f"{r * 1e6:10.1f} us  ratio {r / k:5.2f}x"
        )
    for result in thread_scaling():
        print(result)
