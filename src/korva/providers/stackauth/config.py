"""Settings of the Stack Auth provider."""

from __future__ import annotations

from enum import Enum

from pydantic import BaseModel, Field

_DEFAULT_BASE_URL = "http://localhost:8102"


class StackAuthAccessType(str, Enum):  # noqa: UP042 - members must compare equal to their text
    """How a request calls the Stack Auth REST interface (the X-Stack-Access-Type header)."""

    CLIENT = "client"
    SERVER = "server"
    ADMIN = "admin"


class StackAuthConfig(BaseModel):
    """Server address, project, keys and time-out; the last four fields serve only the agent
    provider's PostgreSQL agent store."""

    base_url: str = Field(
        default=_DEFAULT_BASE_URL,
        description="Base URL of the Stack Auth REST interface, without /api/v1",
    )
    project_id: str = Field(description="Stack Auth project identifier")
    publishable_client_key: str = Field(
        description="Publishable client key of the project, used for client access"
    )
    secret_server_key: str | None = Field(
        default=None, repr=False, description="Secret server key, used for server-to-server access"
    )
    super_secret_admin_key: str | None = Field(
        default=None,
        repr=False,
        description="Super secret admin key, used for administrative access",
    )
    timeout: int = Field(default=30, description="HTTP request time-out in seconds")
    database_url: str | None = Field(
        default=None,
        repr=False,
        description="PostgreSQL URL (postgresql+asyncpg) of the agent store; "
        "required by StackAuthAgentProvider",
    )
    secret_key: str | None = Field(
        default=None,
        repr=False,
        description="Key that signs delegation JWTs; required by StackAuthAgentProvider and "
        "shared by every service that validates the same delegation tokens",
    )
    db_schema: str | None = Field(
        default="korva",
        description="Deprecated, without effect: the agent store always uses the schema korva",
    )
    auto_create_tables: bool = Field(
        default=False,
        description="Whether StackAuthAgentProvider runs the database migrations on start-up",
    )

    @classmethod
    def from_env(
        cls,
        base_url: str = _DEFAULT_BASE_URL,
        project_id: str = "",
        publishable_client_key: str = "",
        secret_server_key: str | None = None,
        super_secret_admin_key: str | None = None,
        timeout: int = 30,
        database_url: str | None = None,
        secret_key: str | None = None,
        db_schema: str | None = "korva",
        auto_create_tables: bool = False,
    ) -> StackAuthConfig:
        """Build the record from the arguments alone (no environment is read)."""
        return cls(
            base_url=base_url,
            project_id=project_id,
            publishable_client_key=publishable_client_key,
            secret_server_key=secret_server_key,
            super_secret_admin_key=super_secret_admin_key,
            timeout=timeout,
            database_url=database_url,
            secret_key=secret_key,
            db_schema=db_schema,
            auto_create_tables=auto_create_tables,
        )
