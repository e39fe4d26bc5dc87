"""HMAC-SHA256, constant-time comparison, the MFA binding tag and the API key memo against
the standard library."""

import hashlib
import hmac
import json
import threading

import pytest

from korva import _engine


def _python_mfa_tag(secret: str, challenge: str, org: str, provider: str, external: str) -> str:
    # The gateway's original computation, kept here so stored tags stay comparable.
    message = json.dumps([challenge, org, provider, external], separators=(",", ":")).encode(
        "utf-8"
    )
    return hmac.new(secret.encode("utf-8", "surrogatepass"), message, hashlib.sha256).hexdigest()


@pytest.mark.parametrize(
    ("key", "message"),
    [
        ("secret", "payload"),
        (b"secret", b"payload"),
        ("", ""),
        (b"\x00\xff" * 40, "long key hashed first " * 3),
        ("clé", "naïve ☃ 😀"),
        (bytearray(b"k"), memoryview(b"m")),
    ],
)
def test_hmac_sha256_hex_matches_hmac(key, message):
    def raw(v):
        return v.encode() if isinstance(v, str) else bytes(v)

    expected = hmac.new(raw(key), raw(message), hashlib.sha256).hexdigest()
    assert _engine.hmac_sha256_hex(key, message) == expected


@pytest.mark.parametrize(
    ("key", "message", "what"), [("\ud800", "m", "key"), ("k", "x\udfff", "message")]
)
def test_hmac_sha256_hex_refuses_lone_surrogates_without_echoing(key, message, what):
    with pytest.raises(ValueError) as info:
        _engine.hmac_sha256_hex(key, message)
    assert str(info.value) == f"{what} is not encodable as UTF-8 (lone surrogate)"
    assert "\\ud" not in repr(info.value)


@pytest.mark.parametrize("bad", [None, 12, ["k"]])
def test_hmac_sha256_hex_refuses_other_types(bad):
    with pytest.raises(TypeError):
        _engine.hmac_sha256_hex(bad, "m")


@pytest.mark.parametrize(
    ("a", "b", "expected"),
    [
        ("abc", "abc", True),
        (b"abc", b"abc", True),
        ("abc", b"abc", True),
        ("", "", True),
        ("abc", "abd", False),
        ("abc", "abcd", False),
        ("é", "é", True),
        ("é", "e", False),
        ("\udcff" * 4, "\udcff" * 4, False),
        ("\udcff", "x", False),
        ("x", "\udcff", False),
    ],
)
def test_constant_time_equal(a, b, expected):
    assert _engine.constant_time_equal(a, b) is expected


MFA_CASES = [
    ("secret", "c1", "org-1", "google", "user@example.com"),
    ("secret", "", "", "", ""),
    ("sécrèt ☃", "chall-é", "組織", 'prov"ider\\', "ext\n\t\x00\x7f"),
    ("k", "😀", "\U0010ffff", "\u2028", "\x1f"),
    ("k\ud800", "c", "o", "p", "e"),
    ("k", "\udcff", "o\ud83d", "p", "e"),
    ("x" * 200, "c" * 1000, "o", "p", "e"),
]


@pytest.mark.parametrize("args", MFA_CASES)
def test_mfa_binding_tag_matches_the_gateway_computation(args):
    assert _engine.mfa_binding_tag(*args) == _python_mfa_tag(*args)


def test_mfa_binding_tag_refuses_non_text():
    with pytest.raises(TypeError):
        _engine.mfa_binding_tag("k", "c", 1, "p", "e")  # type: ignore[arg-type]


def test_an_unencodable_presented_tag_compares_unequal():
    expected = _engine.mfa_binding_tag("k", "c", "o", "p", "e")
    assert _engine.constant_time_equal(expected, expected)
    assert not _engine.constant_time_equal("\udcff" * 64, expected)


def test_api_key_memo_hits_only_the_remembered_pair():
    memo = _engine.ApiKeyMemo()
    memo.remember("kv_live_abc", "$2b$12$stored")
    assert memo.check("kv_live_abc", "$2b$12$stored")
    assert not memo.check("kv_live_abd", "$2b$12$stored")
    assert not memo.check("kv_live_abc", "$2b$12$rotated")
    assert len(memo) == 1
    memo.forget("$2b$12$stored")
    assert not memo.check("kv_live_abc", "$2b$12$stored")
    memo.remember("k", "h")
    memo.clear()
    assert len(memo) == 0


def test_api_key_memo_lru_eviction_at_capacity():
    memo = _engine.ApiKeyMemo(3)
    for i in range(3):
        memo.remember(f"k{i}", f"h{i}")
    assert memo.check("k0", "h0")  # refreshes h0
    memo.remember("k3", "h3")  # evicts h1, the least recently used
    assert len(memo) == 3
    assert [memo.check(f"k{i}", f"h{i}") for i in range(4)] == [True, False, True, True]


def test_api_key_memo_text_with_lone_surrogates_is_distinct():
    memo = _engine.ApiKeyMemo(4)
    memo.remember("k\ud800", "h")
    assert memo.check("k\ud800", "h")
    assert not memo.check("k\ud801", "h")


@pytest.mark.parametrize(("args", "error"), [((-1,), ValueError), (("3",), TypeError)])
def test_api_key_memo_capacity_must_be_a_non_negative_int(args, error):
    with pytest.raises(error):
        _engine.ApiKeyMemo(*args)


def test_api_key_memo_from_threads():
    memo = _engine.ApiKeyMemo(50)
    errors: list[str] = []

    def work(n: int) -> None:
        for i in range(500):
            h = f"h{(n * 13 + i) % 80}"
            memo.remember("k" + h, h)
            if memo.check("other", h):
                errors.append(h)
            if i % 5 == 0:
                memo.forget(h)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(memo) <= 50
