"""Helpers shared by the test suites (in-memory providers, builders)."""
