"""The cost bound on verifying a stored bcrypt or Argon2 hash.

A stored hash names the work of its own check: cost 31 bcrypt runs for about a day, and an
Argon2 string can ask for gigabytes over a hundred passes. The engine refuses to run such a
check; this names the refusal in the log, so an operator can tell a hostile or corrupt row from
a wrong password.
"""

from __future__ import annotations

import logging

from korva import _engine

logger = logging.getLogger(__name__)


def exceeds_cost_bound(hashed: str | bytes) -> bool:
    """Whether `hashed` is a well-formed hash whose costs are above the verification bound
    (it then never verifies); logs a warning naming the algorithm and the costs, never the hash."""
    over = _engine.hash_cost_over_bound(hashed)
    if over is None:
        return False
    algorithm, costs = over
    logger.warning(
        "Stored %s hash not verified: its cost (%s) is above what one verification may run",
        algorithm,
        costs,
    )
    return True
