"""Imported first by the native provider package: without its optional database stack the import
fails with a hint naming the extra that installs it, not only the missing module's name."""

try:
    import sqlalchemy  # noqa: F401
except ModuleNotFoundError as exc:
    raise ModuleNotFoundError(
        f"{exc}. The native PostgreSQL provider needs its optional database stack; "
        "install it with: pip install 'korva[postgresql]'",
        name=exc.name,
    ) from exc
