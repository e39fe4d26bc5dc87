"""Standard roles and provider role mappings."""
