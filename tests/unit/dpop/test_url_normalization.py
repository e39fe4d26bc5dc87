"""The engine's htu form against urllib.parse.urlparse: scheme://netloc + path."""

from __future__ import annotations

import random
import unicodedata
from urllib.parse import urlparse

import pytest
from korva._engine import dpop_normalize_url


def reference(url: str) -> str | None:
    """What the comparison sees for `url`; None when the parser refuses it."""
    try:
        p = urlparse(url)
    except ValueError:
        return None
    return f"{p.scheme}://{p.netloc}{p.path}"


def engine(url: str) -> str | None:
    try:
        return dpop_normalize_url(url)
    except ValueError:
        return None


AWKWARD_URLS = [
    "https://api.example.com/v1/orders",
    "HTTPS://API.Example.com/v1/orders",
    "https://api.example.com:443/v1/orders",
    "https://api.example.com:/x",
    "https://user:pa%40ss@api.example.com:8443/a/b/",
    "https://@api.example.com/",
    "https://api.example.com",
    "https://api.example.com?x=1",
    "https://api.example.com#frag",
    "https://api.example.com/a?b#c",
    "https://api.example.com/a#b?c",
    "https://api.example.com/a;p=1/b;q=2?x#y",
    "https://api.example.com/a;p=1",
    "https://api.example.com;p/a",
    "https://api.example.com/;",
    "http://h/a/b;c;d",
    "ftp://h/a;type=i",
    "wss://h/a;b",
    "git+ssh://h/a;b",
    "custom-scheme.v2://h/p",
    "1http://h/p",
    "http:/h/p",
    "http:h/p",
    "//h/p",
    "/relative/path;x?q",
    "relative;x",
    "mailto:user@example.com",
    "",
    "   https://h/p",
    "\x00\x1f https://h/p",
    "https://h/p   ",
    "ht\ttp\n://h\r/p",
    "https://[::1]/p",
    "https://[::1]:8443/p",
    "https://user@[fe80::1%25eth0]:1/p",
    "https://[fe80::1%eth0]/p",
    "https://[::ffff:192.0.2.1]/p",
    "https://[1:2:3:4:5:6:7:8]/p",
    "https://[1:2:3:4:5:6:7::]/p",
    "https://[::2:3:4:5:6:7:8]/p",
    "https://[1::8]/p",
    "https://[::]/p",
    "https://[v1.fe]/p",
    "https://[v1.]/p",
    "https://[vz.1]/p",
    "https://[V1.x]/p",
    "https://[192.0.2.1]/p",
    "https://[::1/p",
    "https://::1]/p",
    "https://[::1]x/p",
    "https://x[::1]/p",
    "https://a]b[c/p",
    "https://[1:2:3:4:5:6:7:8:9]/p",
    "https://[1::2::3]/p",
    "https://[:1:2:3:4:5:6:7]/p",
    "https://[1:2:3:4:5:6:7:]/p",
    "https://[12345::]/p",
    "https://[g::]/p",
    "https://[::1.2.3]/p",
    "https://[::1.2.3.04]/p",
    "https://[::256.1.1.1]/p",
    "https://[%eth0]/p",
    "https://[::1%]/p",
    "https://[::1%a%b]/p",
    "https://[]/p",
    "https://bücher.example/p",
    "https://exa\u2100mple.com/p",
    "https://exa\uff0fmple.com/p",
    "https://ex\u2a74ample.com/p",
    "https://user\uff20host/p",
    "https://\u00e9:\u00e9@h/p",
    "https://h/p\uff0f",
    "https://h/caf\u00e9;\u00e9",
    "https://h/%2F%3b;x",
    "HTTP+Dev://H/A;B",
    "https://h/a/b;c/d",
    "https://h/a/b/;",
]


@pytest.mark.parametrize("url", AWKWARD_URLS)
def test_matches_urlparse(url: str) -> None:
    assert engine(url) == reference(url)


def test_matches_urlparse_on_random_urls() -> None:
    rng = random.Random(20250101)
    pieces = [
        "http", "HTTPS", "ws", "ftp", "x+y", "1a", ":", "//", "/", "?", "#", ";", "@", "[", "]",
        "::", "::1", "%", "%eth0", "v1.", "fe80", "1.2.3.4", ".", "a", "B", "é", "\u2100",
        "\uff1a", "\t", " ", "\x00", "=", "8080", "user", "01",
    ]  # fmt: skip
    for _ in range(5000):
        url = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 12)))
        assert engine(url) == reference(url), url


def test_netloc_characters_refused_exactly_as_nfkc_check() -> None:
    # Every code point whose NFKC form differs is tried inside a host; the interpreter's own
    # Unicode tables decide which ones the parser refuses.
    tried = 0
    for cp in range(0x80, 0x110000):
        ch = chr(cp)
        if 0xD800 <= cp <= 0xDFFF or unicodedata.is_normalized("NFKC", ch):
            continue
        url = f"https://a{ch}b/p"
        assert engine(url) == reference(url), hex(cp)
        tried += 1
    assert tried > 1000


def test_lone_surrogates_are_tolerated() -> None:
    url = "https://h\udc80/p\ud800;x"
    assert engine(url) == reference(url)
