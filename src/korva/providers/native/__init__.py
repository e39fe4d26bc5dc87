"""The native PostgreSQL provider."""
