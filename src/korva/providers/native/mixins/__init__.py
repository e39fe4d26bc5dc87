"""Capability mixins of the native provider."""
