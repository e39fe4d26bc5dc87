"""The korva demo: start the demo service under uvicorn, walk through it with httpx, stop it.

Two service processes run on the one database and share the DPoP replay store in it, as two
workers of one deployment would: a proof accepted by one is refused by the other.

    scripts/demo            # the walk-through against a live service, then stop
    scripts/demo --serve    # the same, then keep the service running and print curl commands

The service keeps its data in the database `korva_demo` on the local PostgreSQL server (found
like the test suite finds it, created when missing); `KORVA_DEMO_DATABASE_URL` names another.
"""

from __future__ import annotations

import argparse
import os
import secrets
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from korva_demo import database, walkthrough  # noqa: E402
from korva_demo.server import serve  # noqa: E402

import korva  # noqa: E402

DATABASE_NAME = "korva_demo"


def curl_commands(base: str) -> str:
    json_type = "-H 'content-type: application/json'"
    me = '\'{"email": "you@example.com", "password": "A long passphrase of yours 42"}\''
    return f"""\
The service is running at {base} (Ctrl-C stops it). Try it with curl in bash:

  B={base}
  c() {{ curl -s -w '\\n' "$@"; }}
  field() {{ python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }}
  c $B/health
  c $B/auth/signup {json_type} -d {me}
  TOKEN=$(c $B/auth/signin {json_type} -d {me} | field access_token)
  c $B/me -H "Authorization: Bearer $TOKEN"
  c $B/team -H "Authorization: Bearer $TOKEN"     # role org_member: 200
  c $B/admin -H "Authorization: Bearer $TOKEN"    # role org_admin: 403

  KEY=$(c $B/api-keys -H "Authorization: Bearer $TOKEN" {json_type} \\
        -d '{{"name": "cli", "scopes": ["reports:read"]}}' | field key)
  c $B/reports -H "X-API-Key: $KEY"

  AGENT=$(c $B/agents -H "Authorization: Bearer $TOKEN" {json_type} \\
        -d '{{"name": "my-bot-'$RANDOM'", "allowed_scopes": ["reports:read", "reports:write"]}}' | field id)
  DELEGATION=$(c $B/agents/$AGENT/delegations -H "Authorization: Bearer $TOKEN" \\
        {json_type} -d '{{"scopes": ["reports:read"]}}' | field delegation_token)
  c $B/agent/reports -H "X-Delegation-Token: $DELEGATION"           # 200
  c -X POST $B/agent/reports -H "X-Delegation-Token: $DELEGATION"   # 403

A DPoP-bound key needs a new signed proof for every request: examples/korva_demo/walkthrough.py
shows how a client makes them. The interactive API documentation is at {base}/docs.
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--serve", action="store_true", help="keep the service running")
    parser.add_argument("--port", type=int, default=None, help="port on 127.0.0.1 (default: free)")
    args = parser.parse_args()

    print(f"korva {korva.__version__}: the demo service")
    with database.server_url() as server:
        url = os.environ.get("KORVA_DEMO_DATABASE_URL") or database.with_database(
            server, DATABASE_NAME
        )
        if database.ensure_database(url):
            print(f"Created the database {database.database_name(url)}.")
        env = {
            "KORVA_DEMO_DATABASE_URL": database.asyncpg_url(url),
            # A new signing key per start: sessions of an earlier run do not carry over.
            "KORVA_DEMO_SECRET_KEY": os.environ.get("KORVA_DEMO_SECRET_KEY")
            or secrets.token_urlsafe(48),
        }
        # Both processes remember DPoP proofs in the database and check nonces with one secret.
        env["KORVA_DEMO_DPOP_STORE"] = "postgresql"
        env["KORVA_DEMO_DPOP_NONCE_SECRET"] = secrets.token_urlsafe(32)
        print("Starting two service processes under uvicorn, on one database...")
        with (
            serve("korva_demo.app:create_app", env, port=args.port) as running,
            serve("korva_demo.app:create_app", env) as second,
        ):
            print(f"The service answers at {running.base_url} (log: {running.log_path}),")
            print(f"its second process at {second.base_url} (log: {second.log_path}).")
            ok = walkthrough.run(running.base_url, second.base_url)
            if args.serve:
                print()
                print(curl_commands(running.base_url))
                try:
                    while running.process.poll() is None:
                        time.sleep(0.5)
                except KeyboardInterrupt:
                    print("\nStopping the service.")
        print("The service has stopped.")
    if ok and not args.serve:
        running.log_path.unlink(missing_ok=True)
        second.log_path.unlink(missing_ok=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
