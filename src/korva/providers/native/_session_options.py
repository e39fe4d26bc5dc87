"""libpq's ``options`` (``-c role=owner -c statement_timeout=0``) as every korva connection sends
it: both drivers send it as the startup parameter of that name, which the server reads as libpq's
documentation says. `session_options` is its one reading: only settings (``-c name=value``,
``-cname=value``, ``--name=value``, separated by spaces, a space or backslash inside a value
escaped by a backslash) are taken, the rest is refused (ConfigurationError); korva's own settings
for a connection (the runner's ``search_path``) follow the URL's, so they hold where both name
one. ``PGOPTIONS`` stands for a URL without ``options``, as it does for libpq."""

from __future__ import annotations

import os
import re
from collections.abc import Mapping
from typing import TYPE_CHECKING

from korva.core.exceptions import ConfigurationError

if TYPE_CHECKING:
    from sqlalchemy.engine import URL

__all__ = ["session_options"]

# A setting's name in libpq's options, as the server reads it (a dash stands for an underscore;
# an extension's settings are named "extension.name").
_SETTING_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.\-]{0,127}")
# Control characters are refused in the options value: a NUL would end the startup parameter
# there and start another one, and the server would split it at the others.
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
_OPTIONS_FORM = (
    "it takes settings only, each written -c name=value, -cname=value or --name=value, separated "
    "by spaces (a space or a backslash inside a value is preceded by a backslash), URL-encoded: "
    "?options=-c%20role%3Downer"
)


def _options_refused(reason: str, source: str) -> ConfigurationError:
    # The value is not quoted: a setting may be one the operator keeps to themselves.
    return ConfigurationError(f"{source} {reason}: {_OPTIONS_FORM}")


def _split_options(text: str, source: str) -> list[str]:
    """The words of libpq's options value as the server splits them: at spaces (other white
    space is a control character, refused before), a backslash taking the character after it
    as it is."""
    words: list[str] = []
    word: list[str] | None = None
    escaped = False
    for char in text:
        if escaped:
            word = word if word is not None else []
            word.append(char)
            escaped = False
        elif char == "\\":
            escaped = True
            word = word if word is not None else []
        elif char == " ":
            if word is not None:
                words.append("".join(word))
                word = None
        else:
            word = word if word is not None else []
            word.append(char)
    if escaped:
        raise _options_refused("ends in a backslash that escapes nothing", source)
    if word is not None:
        words.append("".join(word))
    return words


def _settings_of(text: str, source: str) -> list[tuple[str, str]]:
    """The (name, value) settings of libpq's options value `text`, in their order. Raises
    ConfigurationError for anything else in it (another server switch, a setting without a
    value, a control character)."""
    if _CONTROL.search(text):
        raise _options_refused("holds a control character", source)
    settings: list[tuple[str, str]] = []
    words = iter(_split_options(text, source))
    for word in words:
        if word == "-c":
            setting = next(words, None)
            if setting is None:
                raise _options_refused("ends in -c without a setting", source)
        elif word.startswith("--") or word.startswith("-c"):
            setting = word[2:]
        else:
            raise _options_refused("holds something other than a setting", source)
        name, equals, value = setting.partition("=")
        if not equals or not _SETTING_NAME.fullmatch(name):
            raise _options_refused("has a setting that is not written name=value", source)
        settings.append((name, value))
    return settings


def _escaped(value: str) -> str:
    return "".join("\\" + char if char in " \\" else char for char in value)


def session_options(url: URL, settings: Mapping[str, str] | None = None) -> str | None:
    """libpq's ``options`` value that a connection for `url` sends: the URL's settings (else
    ``PGOPTIONS``'s, libpq's default for the option), checked, then `settings` (korva's own for
    that connection, which so win over the URL's of the same name); None when there are none.
    Both drivers send it as it stands, as libpq does. Raises ConfigurationError for a malformed
    ``options`` in the URL or ``PGOPTIONS`` (its text is not quoted)."""
    given = url.query.get("options")
    if isinstance(given, tuple):
        given = given[-1]
    source = "database_url option options"
    if given is None and "PGOPTIONS" in os.environ:
        # libpq's default for the option, which the URL's replaces.
        given, source = os.environ["PGOPTIONS"], "PGOPTIONS"
    parts: list[str] = []
    if given is not None and _settings_of(given, source):
        parts.append(given)
    parts.extend(f"-c {name}={_escaped(value)}" for name, value in (settings or {}).items())
    return " ".join(parts) or None
