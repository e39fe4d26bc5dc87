"""Fixtures for the native organization and third-party stores: providers over a migrated
database of this package's own, emptied and re-seeded before each test."""

from support.native_stores import harness, stores_url

__all__ = ["harness", "stores_url"]
