"""Identity providers: import each from its own package (korva.providers.native, ...)."""

__all__: list[str] = []
