"""Client-side helpers for calling services that the package protects."""

from korva.client.dpop import DPoPClient

__all__ = ["DPoPClient"]
