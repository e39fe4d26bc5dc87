"""Fixtures for the native user store: a provider over a migrated database of this package's
own, emptied and re-seeded (default organization, standard roles) before each test."""

from support.native_stores import harness, stores_url

__all__ = ["harness", "stores_url"]
