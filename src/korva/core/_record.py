"""The base of korva's pydantic records."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict


class Record(BaseModel):
    """A pydantic model whose validation schema is built on first use, not at import.

    Building the schemas of every record up front made `import korva` several times slower than
    importing pydantic itself; an application that never touches a record pays nothing for it.
    """

    model_config = ConfigDict(defer_build=True)
