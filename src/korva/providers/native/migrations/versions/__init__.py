"""Schema versions of the native provider, one module per version (``vNNN_description``)."""
