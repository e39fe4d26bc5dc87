"""Secret stores for the administration tools: AWS Secrets Manager, HashiCorp Vault (KV v2),
Google Cloud Secret Manager and, for development, plain files.

A secret reference ("aws-secretsmanager://", "vault://", "gcp-secretmanager://", "file://") picks
the store and names the secret; each operation parses it afresh and uses a new backend. The cloud
client libraries are imported only when an operation of their backend runs.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import re
import tempfile
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any
from urllib.parse import parse_qs, urlparse

logger = logging.getLogger(__name__)

__all__ = [
    "AWSSecretsManagerBackend",
    "FileBackend",
    "GCPSecretManagerBackend",
    "SecretAccessDeniedError",
    "SecretManagerBackend",
    "SecretManagerError",
    "SecretMetadata",
    "SecretNotFoundError",
    "VaultBackend",
    "delete_secret",
    "get_secret",
    "parse_secret_url",
    "store_secret",
]


class SecretManagerError(Exception):
    """Any failure of a secret store."""


class SecretNotFoundError(SecretManagerError):
    """The named secret does not exist."""


class SecretAccessDeniedError(SecretManagerError):
    """The store refused access, or authentication with it failed."""


@dataclass
class SecretMetadata:
    """What a store reports after a write; never the value."""

    name: str
    version: str | None = None
    created_at: str | None = None


class SecretManagerBackend(ABC):
    """One secret store."""

    @abstractmethod
    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata: ...

    @abstractmethod
    async def get_secret(self, name: str) -> str: ...

    @abstractmethod
    async def delete_secret(self, name: str) -> bool: ...


# --------------------------------------------------------------------------------------------
# Files (development only)

_DEV_ENVIRONMENTS = frozenset({"development", "dev", "local", "test", "testing", "ci"})


class FileBackend(SecretManagerBackend):
    """Plain-text secret files (mode 0600) whose path is the secret name."""

    def __init__(self, allow_insecure: bool = False) -> None:
        self.allow_insecure = allow_insecure

    def _check_environment_guard(self) -> None:
        env = os.environ.get("ENV")
        if env is None:
            env = os.environ.get("ENVIRONMENT", "production")
        env = env.lower()
        if env in _DEV_ENVIRONMENTS:
            return
        if self.allow_insecure:
            logger.warning(
                "SECURITY: using the file:// secret backend in '%s' environment because the "
                "insecure-file override is enabled. The secret is stored in PLAIN TEXT (chmod 600). "
                "Migrate to a real secret manager (aws-secretsmanager://, vault://, "
                "gcp-secretmanager://) as soon as one is available.",
                env,
            )
            return
        raise SecretManagerError(
            f"FileBackend is not allowed in '{env}' environment. Use a proper secret manager "
            "(AWS Secrets Manager, HashiCorp Vault, or GCP Secret Manager) for non-development "
            "environments. If your infra has no secret manager yet, deliberately override with "
            "--allow-insecure-file-secret (or KORVA_ALLOW_INSECURE_FILE_SECRET=true)."
        )

    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata:
        self._check_environment_guard()
        logger.warning(
            "FileBackend is for DEVELOPMENT ONLY. Do NOT use in production. "
            "Secret will be stored in plain text."
        )
        try:
            directory = os.path.dirname(name)
            if directory:
                await asyncio.to_thread(os.makedirs, directory, exist_ok=True)
            await asyncio.to_thread(self._write_file, name, value)
            return SecretMetadata(name=name, version="1")
        except Exception as exc:
            raise SecretManagerError(f"Failed to store secret to file: {exc}") from exc

    def _write_file(self, name: str, value: str) -> None:
        # Write a private temporary file beside the target and rename it over the target: readers
        # see the old value or the new one, never a partial file, and a failed write keeps the old
        # value. mkstemp creates the file with mode 0600, so the value is never readable by others.
        directory = os.path.dirname(name) or "."
        fd, tmp_path = tempfile.mkstemp(
            prefix=f".{os.path.basename(name)}.", suffix=".tmp", dir=directory
        )
        try:
            with os.fdopen(fd, "w") as fh:
                fh.write(value)
                fh.flush()
                os.fsync(fh.fileno())
            os.chmod(tmp_path, 0o600)
            os.replace(tmp_path, name)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp_path)
            raise

    def _read_file(self, name: str) -> str:
        with open(name) as fh:
            return fh.read()

    async def get_secret(self, name: str) -> str:
        self._check_environment_guard()
        try:
            return await asyncio.to_thread(self._read_file, name)
        except FileNotFoundError as exc:
            raise SecretNotFoundError(f"Secret file not found: {name}") from exc
        except PermissionError as exc:
            raise SecretAccessDeniedError(f"Permission denied: {name}") from exc
        except Exception as exc:
            raise SecretManagerError(f"Failed to read secret from file: {exc}") from exc

    async def delete_secret(self, name: str) -> bool:
        self._check_environment_guard()
        try:
            await asyncio.to_thread(os.remove, name)
            return True
        except FileNotFoundError:
            return False
        except Exception as exc:
            raise SecretManagerError(f"Failed to delete secret file: {exc}") from exc


# --------------------------------------------------------------------------------------------
# AWS Secrets Manager


def _aws_error_code(exc: BaseException) -> str | None:
    """The service's error code of a botocore ClientError (modelled exceptions included)."""
    response = getattr(exc, "response", None)
    if isinstance(response, dict):
        error = response.get("Error")
        if isinstance(error, dict):
            code = error.get("Code")
            if isinstance(code, str):
                return code
    return None


class AWSSecretsManagerBackend(SecretManagerBackend):
    """Text secrets in AWS Secrets Manager through boto3; one new client per operation."""

    def __init__(self, region: str | None = None) -> None:
        self.region = region

    def _get_client(self) -> Any:
        try:
            import boto3
        except ImportError as exc:
            raise SecretManagerError(
                "boto3 is required for AWS Secrets Manager. Install with: pip install boto3"
            ) from exc
        return boto3.client("secretsmanager", region_name=self.region)

    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata:
        client = self._get_client()
        try:
            params: dict[str, Any] = {"Name": name, "SecretString": value}
            if kms_key:
                params["KmsKeyId"] = kms_key
            response = client.create_secret(**params)
            return SecretMetadata(name=name, version=response.get("VersionId"), created_at=None)
        except Exception as exc:
            if _aws_error_code(exc) != "ResourceExistsException":
                raise SecretManagerError(f"Failed to store secret in AWS: {exc}") from exc
        # The secret exists: write a new version (the KMS key is fixed at creation).
        response = client.put_secret_value(SecretId=name, SecretString=value)
        return SecretMetadata(name=name, version=response.get("VersionId"), created_at=None)

    async def get_secret(self, name: str) -> str:
        client = self._get_client()
        try:
            response = client.get_secret_value(SecretId=name)
            return response["SecretString"]
        except Exception as exc:
            # Classified by the service's error code: the client models no AccessDeniedException
            # class, so looking one up on client.exceptions would fail.
            code = _aws_error_code(exc)
            if code == "ResourceNotFoundException":
                raise SecretNotFoundError(f"Secret not found: {name}") from exc
            if code == "AccessDeniedException":
                raise SecretAccessDeniedError(f"Access denied to secret: {name}") from exc
            raise SecretManagerError(f"Failed to get secret from AWS: {exc}") from exc

    async def delete_secret(self, name: str) -> bool:
        client = self._get_client()
        try:
            client.delete_secret(SecretId=name, ForceDeleteWithoutRecovery=True)
            return True
        except Exception as exc:
            if _aws_error_code(exc) == "ResourceNotFoundException":
                return False
            raise SecretManagerError(f"Failed to delete secret from AWS: {exc}") from exc


# --------------------------------------------------------------------------------------------
# HashiCorp Vault (KV version 2)


def _vault_missing(exc: BaseException) -> bool:
    """Whether a failure means the secret does not exist.

    Vault answers a missing path with 404 and an empty error list, which hvac raises as
    InvalidPath reading "None, on get <url>", so the class decides. The text test stays as a
    fallback, applied to Vault's own words only: hvac appends the request URL (port and secret
    path included) and the HTTP library's transport errors quote it too, so a "404" there would
    turn a refusal or a dropped connection into "not found".
    """
    try:
        from hvac.exceptions import InvalidPath, VaultError
        from requests import RequestException
    except ImportError:  # pragma: no cover - hvac is present whenever a client was made
        return False
    if isinstance(exc, InvalidPath):
        return True
    if isinstance(exc, RequestException):
        return False
    text = str(exc.args[0]) if isinstance(exc, VaultError) and exc.args else str(exc)
    return "404" in text or "not found" in text.lower()


class VaultBackend(SecretManagerBackend):
    """KV version 2 secrets through hvac; the value lives in the single data field "key"."""

    def __init__(
        self, url: str | None = None, token: str | None = None, mount_point: str = "secret"
    ) -> None:
        self.url = url or os.environ.get("VAULT_ADDR")
        self.token = token or os.environ.get("VAULT_TOKEN")
        self.mount_point = mount_point

    def _get_client(self) -> Any:
        try:
            import hvac
        except ImportError as exc:
            raise SecretManagerError(
                "hvac is required for HashiCorp Vault. Install with: pip install hvac"
            ) from exc
        if not self.url:
            raise SecretManagerError(
                "Vault URL not configured. Set VAULT_ADDR environment variable."
            )
        client = hvac.Client(url=self.url, token=self.token)
        if not client.is_authenticated():
            raise SecretAccessDeniedError("Vault authentication failed. Check VAULT_TOKEN.")
        return client

    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata:
        client = self._get_client()
        try:
            response = client.secrets.kv.v2.create_or_update_secret(
                path=name, secret={"key": value}, mount_point=self.mount_point
            )
            data = response["data"]
            return SecretMetadata(
                name=name, version=str(data["version"]), created_at=data["created_time"]
            )
        except Exception as exc:
            raise SecretManagerError(f"Failed to store secret in Vault: {exc}") from exc

    async def get_secret(self, name: str) -> str:
        client = self._get_client()
        try:
            response = client.secrets.kv.v2.read_secret_version(
                path=name, mount_point=self.mount_point, raise_on_deleted_version=True
            )
            return response["data"]["data"]["key"]
        except Exception as exc:
            if _vault_missing(exc):
                raise SecretNotFoundError(f"Secret not found: {name}") from exc
            raise SecretManagerError(f"Failed to get secret from Vault: {exc}") from exc

    async def delete_secret(self, name: str) -> bool:
        client = self._get_client()
        try:
            client.secrets.kv.v2.delete_metadata_and_all_versions(
                path=name, mount_point=self.mount_point
            )
            return True
        except Exception as exc:
            if _vault_missing(exc):
                return False
            raise SecretManagerError(f"Failed to delete secret from Vault: {exc}") from exc


# --------------------------------------------------------------------------------------------
# Google Cloud Secret Manager


def _gcp_kind(exc: BaseException) -> str | None:
    """ "missing", "denied" or None.

    google-api-core's classes decide first: over REST the texts read "404 ... not found" without
    the status words. The status words stay as a fallback, tested on the service's message alone
    where there is one, since the full text quotes the request URL with the secret's name.
    """
    text = str(exc)
    try:
        from google.api_core import exceptions as gexc
    except ImportError:  # pragma: no cover - present whenever a client was made
        pass
    else:
        if isinstance(exc, gexc.NotFound):
            return "missing"
        if isinstance(exc, gexc.Forbidden):  # PermissionDenied is a subclass
            return "denied"
        if isinstance(exc, gexc.GoogleAPICallError):
            # Over REST the message begins "<METHOD> <url>: "; the service's words follow.
            text = re.sub(r"^[A-Z]+ \S+: ", "", str(exc.message), count=1)
    if "NOT_FOUND" in text:
        return "missing"
    if "PERMISSION_DENIED" in text:
        return "denied"
    return None


class GCPSecretManagerBackend(SecretManagerBackend):
    """Text secrets in Google Cloud Secret Manager; one new client per operation."""

    def __init__(self, project_id: str | None = None) -> None:
        self.project_id = project_id

    def _get_client(self) -> Any:
        try:
            from google.cloud import secretmanager
        except ImportError as exc:
            raise SecretManagerError(
                "google-cloud-secret-manager is required for GCP. "
                "Install with: pip install google-cloud-secret-manager"
            ) from exc
        return secretmanager.SecretManagerServiceClient()

    async def store_secret(
        self, name: str, value: str, kms_key: str | None = None
    ) -> SecretMetadata:
        client = self._get_client()
        project = f"projects/{self.project_id}"
        try:
            client.create_secret(
                request={
                    "parent": project,
                    "secret_id": name,
                    "secret": {"replication": {"automatic": {}}},
                }
            )
        except Exception:
            # Usually "already exists"; anything else shows up in adding the version below.
            logger.debug("create_secret failed for %s; adding a version anyway", name)
        try:
            version = client.add_secret_version(
                request={
                    "parent": f"{project}/secrets/{name}",
                    "payload": {"data": value.encode("utf-8")},
                }
            )
            if not version.name:
                raise SecretManagerError("the new version carries no resource name")
            return SecretMetadata(name=name, version=version.name.rsplit("/", 1)[-1])
        except Exception as exc:
            raise SecretManagerError(f"Failed to store secret in GCP: {exc}") from exc

    async def get_secret(self, name: str) -> str:
        client = self._get_client()
        latest = f"projects/{self.project_id}/secrets/{name}/versions/latest"
        try:
            response = client.access_secret_version(request={"name": latest})
            return response.payload.data.decode("utf-8")
        except Exception as exc:
            kind = _gcp_kind(exc)
            if kind == "missing":
                raise SecretNotFoundError(f"Secret not found: {name}") from exc
            if kind == "denied":
                raise SecretAccessDeniedError(f"Access denied to secret: {name}") from exc
            raise SecretManagerError(f"Failed to get secret from GCP: {exc}") from exc

    async def delete_secret(self, name: str) -> bool:
        client = self._get_client()
        try:
            client.delete_secret(request={"name": f"projects/{self.project_id}/secrets/{name}"})
            return True
        except Exception as exc:
            if _gcp_kind(exc) == "missing":
                return False
            raise SecretManagerError(f"Failed to delete secret from GCP: {exc}") from exc


# --------------------------------------------------------------------------------------------
# Secret references


def parse_secret_url(
    url: str, allow_insecure_file: bool = False
) -> tuple[SecretManagerBackend, str]:
    """Split a secret reference into a new backend and the secret name; contacts no store."""
    parsed = urlparse(url)
    scheme = parsed.scheme
    if scheme == "aws-secretsmanager":
        region: str | None = None
        if parsed.query:
            region = parse_qs(parsed.query).get("region", [None])[0]
        return AWSSecretsManagerBackend(region=region), parsed.netloc + parsed.path
    if scheme == "vault":
        mount_point = "secret"
        if parsed.query:
            mount_point = parse_qs(parsed.query).get("mount_point", ["secret"])[0]
        return VaultBackend(mount_point=mount_point), parsed.netloc + parsed.path
    if scheme == "gcp-secretmanager":
        parts = (parsed.netloc + parsed.path).split("/", 1)
        if len(parts) != 2:
            raise ValueError(
                f"Invalid GCP secret URL: {url}. Expected: gcp-secretmanager://project-id/secret-name"
            )
        return GCPSecretManagerBackend(project_id=parts[0]), parts[1]
    if scheme == "file":
        if not allow_insecure_file:
            logger.warning("Using FileBackend - this is for DEVELOPMENT ONLY!")
        return FileBackend(allow_insecure=allow_insecure_file), parsed.path
    raise ValueError(
        f"Unsupported secret URL scheme: {scheme}. "
        "Supported: aws-secretsmanager://, vault://, gcp-secretmanager://, file://"
    )


def _check_destination(url: str, allow_insecure_file: bool = False) -> None:
    """Make the checks that storing under ``url`` makes before it writes, writing nothing: the
    file backend's environment guard, or a cloud backend's client (its library, and for Vault
    the address and the authentication, which asks the server). Raises what storing would."""
    backend, _ = parse_secret_url(url, allow_insecure_file=True)
    if isinstance(backend, FileBackend):
        FileBackend(allow_insecure=allow_insecure_file)._check_environment_guard()
    elif isinstance(backend, AWSSecretsManagerBackend | VaultBackend | GCPSecretManagerBackend):
        backend._get_client()


async def store_secret(
    url: str, value: str, kms_key: str | None = None, allow_insecure_file: bool = False
) -> SecretMetadata:
    """Store ``value`` under the secret that ``url`` names."""
    backend, name = parse_secret_url(url, allow_insecure_file=allow_insecure_file)
    return await backend.store_secret(name, value, kms_key)


async def get_secret(url: str, allow_insecure_file: bool = False) -> str:
    """Read the secret that ``url`` names."""
    backend, name = parse_secret_url(url, allow_insecure_file=allow_insecure_file)
    return await backend.get_secret(name)


async def delete_secret(url: str, allow_insecure_file: bool = False) -> bool:
    """Delete the secret that ``url`` names; False when it did not exist."""
    backend, name = parse_secret_url(url, allow_insecure_file=allow_insecure_file)
    return await backend.delete_secret(name)
