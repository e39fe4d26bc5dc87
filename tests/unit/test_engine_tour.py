import subprocess
import sys
from pathlib import Path

from support.waiting import HANG_SECONDS

TOUR = Path(__file__).resolve().parents[2] / "examples" / "engine_tour.py"


def test_engine_tour_runs_end_to_end():
    out = subprocess.run(
        [sys.executable, str(TOUR)],
        capture_output=True,
        text=True,
        check=True,
        timeout=HANG_SECONDS,
    ).stdout
    assert "replay detected" in out
    assert "effective scopes at the end of the chain: ['calendar:read']" in out
    assert "oauth-client-secret-for-the-crm" in out
    assert "The right password verifies: True" in out
    assert out.rstrip().endswith("Done.")
