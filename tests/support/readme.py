"""The README's code as a reader copies it: fenced blocks and inline commands, found by what they
hold, so a test runs exactly what the README shows.

    code = code_block("python", "NativeConfig(")       # the one python block holding that text
    command = inline_command("generate_key")           # the one `python -c "..."` naming it
"""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

__all__ = ["README", "code_block", "inline_command"]

README = Path(__file__).resolve().parents[2] / "README.md"


def code_block(language: str, containing: str) -> str:
    """The one fenced block of `language` whose text holds `containing`, its indent removed."""
    blocks = re.findall(rf"^( *)```{language}\n(.*?)^\1```$", README.read_text(), re.S | re.M)
    found = [textwrap.dedent(body) for _, body in blocks if containing in body]
    assert len(found) == 1, f"{len(found)} {language} blocks hold {containing!r}"
    return found[0]


def inline_command(containing: str) -> str:
    """The one inline `python -c "..."` command whose text holds `containing`."""
    found = [
        c for c in re.findall(r'`(python -c "[^"`]*")`', README.read_text()) if containing in c
    ]
    assert len(found) == 1, f"{len(found)} commands hold {containing!r}"
    return found[0]
