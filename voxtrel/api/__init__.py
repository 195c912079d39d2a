"""Strategy API: the calls exposed to user strategies."""
