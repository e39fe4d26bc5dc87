"""Core of korva: policy, records, protocols and the gateway."""

__all__: list[str] = []
