"""Malformed answers that echo the request, as a server or a proxy in front of it may send: the
HTTP client's error quotes the offending line, and with it whatever secret the request carried
there (an `Authorization` header, a password grant's form, a key header, a user's token).

    kc.script("POST", path, raw=status_line_echoing_body)
    server.script("GET", path, Reply(raw=header_line_echoing("x-stack-access-token")))
    assert_logged_none_of(caplog, [password, token])
"""

from __future__ import annotations

import traceback
from collections.abc import Callable, Iterable
from typing import Any

import pytest


def status_line_echoing_body(request: Any) -> bytes:
    """A status line that quotes the request's body (a form: a grant, an introspection)."""
    return b"HTTP/1.1 " + request.body + b"\r\n\r\n"


def header_line_echoing(name: str) -> Callable[[Any], bytes]:
    """An answer whose illegal header line quotes the request's header `name` (lower case)."""

    def answer(request: Any) -> bytes:
        echoed = f"Echoed {name}: {request.headers[name]}".encode()
        return b"HTTP/1.1 200 OK\r\n" + echoed + b"\r\nContent-Length: 0\r\n\r\n"

    return answer


def assert_logged_none_of(caplog: pytest.LogCaptureFixture, secrets: Iterable[str]) -> None:
    """No record of any logger, its text nor its traceback, holds any of `secrets`."""
    for record in caplog.records:
        text = record.getMessage()
        if record.exc_info:
            text += "".join(traceback.format_exception(*record.exc_info))
        for secret in secrets:
            assert secret not in text, (record.name, record.levelname, text)
