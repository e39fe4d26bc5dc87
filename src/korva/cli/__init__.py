"""Administration tools: secret backends and the ``korva`` command line."""
