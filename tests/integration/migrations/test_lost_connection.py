"""A run whose connection is lost in the middle of a version (a server restart, a network cut):
`korva db upgrade` says so in korva's words and what a run again does, without the driver's
text, the statement or SQLAlchemy's links; and a run again does go on."""

from __future__ import annotations

from support.cli import korva_process, streams
from support.migrations import lookup_indexes
from support.pg_proxy import pg_proxy

from korva.providers.native.migrations import MigrationRunner

LOST = (
    "ERROR: Migration failed: Schema version 16 was stopped by the loss of its connection to the "
    "database server. The versions before it stay applied, and `korva db upgrade` (or a "
    "service's start) run again continues from version 16\n"
)
DRIVERS = ("Traceback", "[SQL", "CREATE INDEX", "sqlalche.me", "server closed the connection")


def test_an_upgrade_whose_connection_is_lost_says_a_run_again_goes_on(
    runner: MigrationRunner, mig_url: str
) -> None:
    runner.run_migrations(target_version=15)
    with pg_proxy(mig_url) as proxy:
        args = ["db", "upgrade", "--database-url", proxy.url]
        proxy.close_before("CREATE INDEX")
        stopped = korva_process(args, {})
        again = korva_process(args, {})
    assert stopped.returncode == 1, streams(stopped)
    assert LOST in stopped.stderr
    assert "Could not apply V16: the connection was lost" in stopped.stderr
    assert not [text for text in DRIVERS if text in streams(stopped)], streams(stopped)
    assert again.returncode == 0, streams(again)
    assert again.stdout.endswith("Successfully applied 1 migration(s):\n  V016\n")
    assert all(lookup_indexes(mig_url).values()) and len(lookup_indexes(mig_url)) == 6
