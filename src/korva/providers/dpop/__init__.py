"""The standalone DPoP provider."""

from korva.providers.dpop.standalone import StandaloneDPoPProvider

__all__ = ["StandaloneDPoPProvider"]
