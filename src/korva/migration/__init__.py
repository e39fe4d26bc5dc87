"""Migration of API keys issued by the legacy ``varno`` service onto korva API keys."""

from korva.migration.varno_adapter import (
    VARNOKeyInfo,
    VARNOMigrator,
    parse_varno_client_key,
    parse_varno_user_key,
)

__all__ = ["VARNOKeyInfo", "VARNOMigrator", "parse_varno_client_key", "parse_varno_user_key"]
