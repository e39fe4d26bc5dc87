"""Shared records of korva."""

__all__: list[str] = []
