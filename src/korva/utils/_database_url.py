"""Masking a database URL's password in texts meant for people (reports, error lines)."""

from __future__ import annotations

import re
from urllib.parse import unquote

_URL_PASSWORD = re.compile(r"^(?P<head>[^:/?#@]+://[^:/?#@]*):(?P<password>.*)@")
_BARE_PASSWORD = re.compile(r"^(?P<head>[^:/?#@]*):(?P<password>.*)@")
# A password given as a query option (libpq's ``password`` and ``sslpassword``).
_OPTION_PASSWORD = re.compile(r"(?P<head>[?&](?:ssl)?password=)(?P<password>[^&#]*)", re.I)
# What may stand around a password echoed on its own: the text's edges, blanks, quotes and
# brackets (and, after it, the punctuation that ends a clause).
_TOKEN_BEFORE = r"(?<![^\s'\"(\[<{])"
_TOKEN_AFTER = r"(?![^\s'\")\]>},;:.])"


def password_pattern(url: str) -> re.Pattern[str]:
    return _URL_PASSWORD if "://" in url else _BARE_PASSWORD


def url_password(url: str) -> str | None:
    match = password_pattern(url).match(url)
    return match.group("password") if match and match.group("password") else None


def _option_passwords(url: str) -> list[str]:
    return [m.group("password") for m in _OPTION_PASSWORD.finditer(url) if m.group("password")]


def mask_database_url(url: str) -> str:
    """The URL with its password replaced by "***". The match runs to the last "@", so a
    password holding "@" or "/" is masked whole (at worst more than the password is hidden)."""
    masked = password_pattern(url).sub(lambda m: f"{m.group('head')}:***@", url, count=1)
    return _OPTION_PASSWORD.sub(lambda m: f"{m.group('head')}***", masked)


def redact_database_url(text: str, database_url: str | None) -> str:
    """`text` with the URL masked where it appears whole, and its password (as written and
    decoded) where it stands as a URL's password, between ":" and "@", or as a token of its own
    (between blanks, quotes or brackets, as a library may echo it).

    The password is not hunted as a bare substring: a short one ("e") would otherwise cut into
    every word of the message.
    """
    if not database_url:
        return text
    masked = mask_database_url(database_url)
    if masked != database_url:
        text = text.replace(database_url, masked)
    for raw in [url_password(database_url), *_option_passwords(database_url)]:
        if not raw:
            continue
        for password in sorted({raw, unquote(raw)}, key=len, reverse=True):
            text = text.replace(f":{password}@", ":***@")
            text = re.sub(_TOKEN_BEFORE + re.escape(password) + _TOKEN_AFTER, "***", text)
    return text
