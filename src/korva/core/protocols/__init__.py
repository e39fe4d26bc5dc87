"""Provider protocols."""

__all__: list[str] = []
