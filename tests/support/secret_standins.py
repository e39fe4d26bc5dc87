"""Stand-ins for Vault's KV version 2 interface and Google Secret Manager's REST interface,
written from what those services answer."""

from __future__ import annotations

import base64
import re
import threading
from datetime import UTC, datetime

from support.standin_http import LoggedRequest, Reply

VAULT_TOKEN = "s.test-root-token"


class VaultKV:
    """Token lookup-self, data write/read and metadata delete; Vault's error bodies."""

    def __init__(self) -> None:
        self.secrets: dict[tuple[str, str], list[dict[str, object]]] = {}
        self.lock = threading.Lock()

    def __call__(self, req: LoggedRequest) -> Reply:
        if req.headers.get("x-vault-token") != VAULT_TOKEN:
            return Reply(403, {"errors": ["permission denied"]})
        if req.path == "/v1/auth/token/lookup-self" and req.method == "GET":
            return Reply(200, {"data": {"id": "accessor", "policies": ["root"], "ttl": 0}})
        m = re.fullmatch(r"/v1/([^/]+)/(data|metadata)/(.+)", req.path)
        if not m:
            return Reply(404, {"errors": []})
        mount, kind, path = m.groups()
        key = (mount, path)
        with self.lock:
            versions = self.secrets.get(key)
            if kind == "data" and req.method in ("POST", "PUT"):
                versions = self.secrets.setdefault(key, [])
                created = datetime.now(UTC).isoformat().replace("+00:00", "Z")
                versions.append({"data": req.json()["data"], "created_time": created})
                meta = {"version": len(versions), "created_time": created, "deletion_time": ""}
                return Reply(200, {"data": meta})
            if kind == "data" and req.method == "GET":
                if not versions:
                    return Reply(404, {"errors": []})
                latest = versions[-1]
                meta = {"version": len(versions), "created_time": latest["created_time"]}
                return Reply(200, {"data": {"data": latest["data"], "metadata": meta}})
            if kind == "metadata" and req.method == "DELETE":
                if not versions:
                    return Reply(404, {"errors": []})
                del self.secrets[key]
                return Reply(204)
        return Reply(405, {"errors": ["unsupported operation"]})


def gcp_error(code: int, status: str, message: str) -> Reply:
    return Reply(code, {"error": {"code": code, "message": message, "status": status}})


class GoogleSecretManager:
    """create, addVersion, access (latest) and delete; Google's JSON error body. The client adds
    `$alt=json;enum-encoding=int` to the query, so routes match on the path only."""

    def __init__(self) -> None:
        self.secrets: dict[tuple[str, str], list[bytes]] = {}
        self.lock = threading.Lock()

    def __call__(self, req: LoggedRequest) -> Reply:
        with self.lock:
            if m := re.fullmatch(r"/v1/projects/([^/]+)/secrets", req.path):
                if req.method != "POST":
                    return gcp_error(405, "UNIMPLEMENTED", "method not served")
                key = (m.group(1), req.query["secretId"][0])
                if key in self.secrets:
                    return gcp_error(
                        409,
                        "ALREADY_EXISTS",
                        f"Secret [projects/{key[0]}/secrets/{key[1]}] already exists.",
                    )
                self.secrets[key] = []
                return Reply(200, {"name": f"projects/{key[0]}/secrets/{key[1]}", **req.json()})
            if m := re.fullmatch(r"/v1/projects/([^/]+)/secrets/([^/:]+):addVersion", req.path):
                key = (m.group(1), m.group(2))
                if key not in self.secrets:
                    return gcp_error(404, "NOT_FOUND", f"Secret [{key[1]}] not found.")
                self.secrets[key].append(base64.b64decode(req.json()["payload"]["data"]))
                n = len(self.secrets[key])
                # The service names versions by project number, not id.
                name = f"projects/123456789/secrets/{key[1]}/versions/{n}"
                return Reply(200, {"name": name, "state": 1})
            if m := re.fullmatch(
                r"/v1/projects/([^/]+)/secrets/([^/:]+)/versions/latest:access", req.path
            ):
                versions = self.secrets.get((m.group(1), m.group(2)))
                if not versions:
                    return gcp_error(
                        404,
                        "NOT_FOUND",
                        f"Secret [projects/123456789/secrets/{m.group(2)}] not found or has no versions.",
                    )
                name = f"projects/123456789/secrets/{m.group(2)}/versions/{len(versions)}"
                data = base64.b64encode(versions[-1]).decode()
                return Reply(200, {"name": name, "payload": {"data": data}})
            if m := re.fullmatch(r"/v1/projects/([^/]+)/secrets/([^/:]+)", req.path):
                if req.method != "DELETE":
                    return gcp_error(405, "UNIMPLEMENTED", "method not served")
                if self.secrets.pop((m.group(1), m.group(2)), None) is None:
                    return gcp_error(404, "NOT_FOUND", f"Secret [{m.group(2)}] not found.")
                return Reply(200, {})
        return gcp_error(404, "NOT_FOUND", "no such route")
