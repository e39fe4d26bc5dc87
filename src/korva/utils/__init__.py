"""Utilities shared across korva."""

__all__: list[str] = []
