"""Settings of the Keycloak integration and the endpoint addresses derived from them."""

from __future__ import annotations

from pydantic import BaseModel, Field

_LOCAL_SERVER = "http://localhost:8080"


class KeycloakConfig(BaseModel):
    """Where the Keycloak server is, the realm, the backend client and the admin credentials.

    The derived addresses are plain concatenations of the current field values.
    """

    server_url: str = Field(default=_LOCAL_SERVER, description="Base URL of the Keycloak server")
    realm: str = Field(default="korva-demo", description="Keycloak realm name")
    client_id: str = Field(description="Client ID for the backend service")
    client_secret: str | None = Field(
        default=None, description="Client secret for confidential clients"
    )
    admin_username: str | None = Field(
        default=None, description="Admin username for Admin REST API access"
    )
    admin_password: str | None = Field(
        default=None, description="Admin password for Admin REST API access"
    )
    timeout: int = Field(default=30, description="HTTP request timeout in seconds")
    verify_ssl: bool = Field(default=True, description="Whether to verify SSL certificates")

    @property
    def openid_configuration_url(self) -> str:
        return f"{self.server_url}/realms/{self.realm}/.well-known/openid-configuration"

    @property
    def token_introspection_url(self) -> str:
        return f"{self.server_url}/realms/{self.realm}/protocol/openid-connect/token/introspect"

    @property
    def userinfo_url(self) -> str:
        return f"{self.server_url}/realms/{self.realm}/protocol/openid-connect/userinfo"

    @property
    def token_url(self) -> str:
        return f"{self.server_url}/realms/{self.realm}/protocol/openid-connect/token"

    @property
    def admin_api_url(self) -> str:
        return f"{self.server_url}/admin/realms/{self.realm}"

    @classmethod
    def from_env(
        cls,
        server_url: str = _LOCAL_SERVER,
        realm: str = "korva-demo",
        client_id: str = "",
        client_secret: str | None = None,
        admin_username: str | None = None,
        admin_password: str | None = None,
        timeout: int = 30,
        verify_ssl: bool = True,
    ) -> KeycloakConfig:
        """Build from plain values (reads no environment; ``client_id`` may be left empty)."""
        return cls(
            server_url=server_url,
            realm=realm,
            client_id=client_id,
            client_secret=client_secret,
            admin_username=admin_username,
            admin_password=admin_password,
            timeout=timeout,
            verify_ssl=verify_ssl,
        )
