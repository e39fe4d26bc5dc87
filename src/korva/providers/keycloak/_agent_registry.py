"""The agent registry over Keycloak: an agent is a confidential client of the realm with a service
account, whose ``clientId`` is "agent:" followed by a slug of its name; its type, owner, depth,
status and scope ceiling live in five client attributes. Registering an agent and changing its
status go through Keycloak's Admin interface, and so need the admin credentials of the settings.
"""

from __future__ import annotations

import json
import re
from collections.abc import Mapping
from typing import Any

from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.agent import AgentIdentity, AgentRegistration, AgentStatus, AgentType
from korva.core.types.result import ErrorCode, Result
from korva.providers.keycloak._answers import (
    check_client,
    member,
    read_client_attributes,
    reads_client,
)
from korva.providers.keycloak.client import KeycloakClient
from korva.providers.keycloak.config import KeycloakConfig

_KC_ATTR_AGENT_TYPE = "korva_agent_type"
_KC_ATTR_OWNER_USER_ID = "korva_owner_user_id"
_KC_ATTR_MAX_DEPTH = "korva_max_delegation_depth"
_KC_ATTR_STATUS = "korva_status"
_KC_ATTR_ALLOWED_SCOPES = "korva_allowed_scopes"

_AGENT_CLIENT_PREFIX = "agent:"
_DEPTH_PATTERN = re.compile(r"\s*[+-]?\d+(?:_\d+)*\s*")


def agent_client_of(introspection: Mapping[str, Any]) -> str | None:
    """The agent client an introspected token was issued to, or None for any other client.

    Agents are confidential clients with service accounts: their own tokens introspect as
    active, but they speak for the agent, never for a user."""
    for claim in ("azp", "client_id"):
        value = introspection.get(claim)
        if isinstance(value, str) and value.startswith(_AGENT_CLIENT_PREFIX):
            return value
    return None


def _first_value(value: Any) -> Any:
    """Client attributes arrive as a text or as a list of texts."""
    if isinstance(value, list):
        return value[0] if value else None
    return value


class KeycloakAgentRegistry:
    """Agent registry for a host that provides `_client` and `config`."""

    _client: KeycloakClient
    config: KeycloakConfig

    # --- registry --------------------------------------------------------------------------

    async def register_agent(self, registration: AgentRegistration) -> Result[AgentIdentity]:
        if not self._client.has_admin_credentials():
            # Agents are clients of the realm, which only an administrator can create.
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                f"Cannot register agent '{registration.name}': Keycloak agents are created "
                "through its Admin interface, and no admin credentials are configured.",
            )
        agent_id = _AGENT_CLIENT_PREFIX + self._slugify_name(registration.name)
        # Keycloak out of reach is an outage, never a name that is free or taken: a check that
        # failed would let a duplicate be created, and a create that failed refuses no name.
        try:
            if await self._client.find_client_by_client_id(agent_id):
                return Result.err_from_code(
                    ErrorCode.AGENT_ALREADY_EXISTS,
                    f"Agent '{registration.name}' already exists as Keycloak client.",
                )
            created = await self._client.add_client(self._agent_client_body(agent_id, registration))
            if created is None:
                return Result.err_from_code(
                    ErrorCode.AGENT_ALREADY_EXISTS,
                    f"Failed to create Keycloak client for agent '{registration.name}'.",
                )
            # A client read back that cannot be read was created all the same: an outage.
            return Result.ok(self._map_keycloak_client_to_agent(created))
        except ProviderUnavailableError:
            return Result.err_from_code(
                ErrorCode.PROVIDER_UNAVAILABLE,
                f"Failed to register agent '{registration.name}': Keycloak's Admin interface is "
                "unavailable.",
            )

    @staticmethod
    def _agent_client_body(agent_id: str, registration: AgentRegistration) -> dict[str, Any]:
        return {
            "clientId": agent_id,
            "name": registration.name,
            "serviceAccountsEnabled": True,
            "publicClient": False,
            "attributes": {
                _KC_ATTR_AGENT_TYPE: AgentType(registration.agent_type).value,
                _KC_ATTR_OWNER_USER_ID: registration.owner_user_id,
                _KC_ATTR_MAX_DEPTH: str(registration.max_delegation_depth),
                _KC_ATTR_STATUS: AgentStatus.ACTIVE.value,
                _KC_ATTR_ALLOWED_SCOPES: json.dumps(registration.allowed_scopes),
            },
        }

    async def get_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> AgentIdentity | None:
        """The agent client of `agent_id`, None when the realm holds no such agent.

        A look-up that failed, or found a client korva cannot read, is
        ProviderUnavailableError, never None: the delegation rules read None as "the registry
        lacks this id", which lets a caller's agent of that id act.
        """
        client_data = await self._client.find_client_by_client_id(agent_id)
        if client_data is None:
            return None
        if _KC_ATTR_AGENT_TYPE not in read_client_attributes(client_data):
            return None
        return self._map_keycloak_client_to_agent(client_data)

    async def _set_agent_status(
        self,
        agent_id: str,
        status: AgentStatus,
        enabled: bool,
        verb: str,
        refuse_revoked: bool,
    ) -> Result[None]:
        if not self._client.has_admin_credentials():
            # The status lives in the agent's client, which only an administrator can change:
            # without one nothing is asked, and the agent is not "not found".
            return Result.err_from_code(
                ErrorCode.CONFIGURATION_ERROR,
                f"Cannot {verb} agent '{agent_id}': Keycloak agents are changed through its "
                "Admin interface, and no admin credentials are configured.",
            )
        # Keycloak out of reach is an outage, never "not found": the agent stays as it was (or,
        # for an update that timed out, as Keycloak decided), and its tokens keep working.
        try:
            client_data = await self._client.find_client_by_client_id(agent_id)
            attributes = {} if client_data is None else read_client_attributes(client_data)
            # Only an agent client is an agent: an ordinary client of the realm is never
            # disabled through these operations.
            if client_data is None or _KC_ATTR_AGENT_TYPE not in attributes:
                return Result.err_from_code(
                    ErrorCode.AGENT_NOT_FOUND, f"Agent '{agent_id}' not found."
                )
            # Read whole before it is written: a status korva cannot read might be one that is
            # final. The attribute may arrive list-valued; "revoked" is final either way.
            current = self._map_keycloak_client_to_agent(client_data).status
            if refuse_revoked and current == AgentStatus.REVOKED:
                return Result.err_from_code(
                    ErrorCode.AGENT_REVOKED, f"Agent '{agent_id}' is revoked."
                )
            attributes[_KC_ATTR_STATUS] = status.value
            updated = await self._client.change_client(
                client_data.get("id", ""), {"enabled": enabled, "attributes": attributes}
            )
        except ProviderUnavailableError:
            return Result.err_from_code(
                ErrorCode.PROVIDER_UNAVAILABLE,
                f"Failed to {verb} agent '{agent_id}': Keycloak's Admin interface is unavailable.",
            )
        if not updated:
            return Result.err_from_code(
                ErrorCode.AGENT_NOT_FOUND, f"Failed to {verb} agent '{agent_id}'."
            )
        return Result.ok(None)

    async def revoke_agent(self, agent_id: str, organization_id: str | None = None) -> Result[None]:
        return await self._set_agent_status(
            agent_id, AgentStatus.REVOKED, False, "revoke", refuse_revoked=False
        )

    async def suspend_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return await self._set_agent_status(
            agent_id, AgentStatus.SUSPENDED, False, "suspend", refuse_revoked=True
        )

    async def reactivate_agent(
        self, agent_id: str, organization_id: str | None = None
    ) -> Result[None]:
        return await self._set_agent_status(
            agent_id, AgentStatus.ACTIVE, True, "reactivate", refuse_revoked=True
        )

    async def list_agents(
        self,
        organization_id: str | None = None,
        owner_user_id: str | None = None,
        agent_type: AgentType | None = None,
        include_revoked: bool = False,
    ) -> list[AgentIdentity]:
        """The agent clients matching the filters. A listing Keycloak could not answer raises
        ProviderUnavailableError: it is no claim that there are no agents. Without admin
        credentials the realm cannot be asked, which raises it too."""
        if not self._client.has_admin_credentials():
            raise ProviderUnavailableError(
                "Cannot list agents: Keycloak agents are read through its Admin interface, and "
                "no admin credentials are configured."
            )
        agents: list[AgentIdentity] = []
        for client_data in await self._client.find_clients(search=_AGENT_CLIENT_PREFIX):
            if _KC_ATTR_AGENT_TYPE not in read_client_attributes(client_data):
                continue
            agent = self._map_keycloak_client_to_agent(client_data)
            if not include_revoked and agent.status == AgentStatus.REVOKED:
                continue
            if owner_user_id and agent.owner_user_id != owner_user_id:
                continue
            if agent_type is not None and agent.agent_type != agent_type:
                continue
            agents.append(agent)
        return agents

    # --- mapping ---------------------------------------------------------------------------

    @reads_client
    def _map_keycloak_client_to_agent(self, client_data: dict[str, Any]) -> AgentIdentity:
        attributes = check_client(client_data).get("attributes") or {}

        def attribute(name: str, default: str) -> Any:
            value = _first_value(attributes.get(name))
            return default if value is None else value

        status = member(AgentStatus, attribute(_KC_ATTR_STATUS, "active"), _KC_ATTR_STATUS)
        if client_data.get("enabled") is False and status == AgentStatus.ACTIVE:
            status = AgentStatus.SUSPENDED
        return AgentIdentity(
            id=client_data["clientId"],
            name=client_data.get("name") or client_data["clientId"],
            agent_type=member(
                AgentType, attribute(_KC_ATTR_AGENT_TYPE, "worker"), _KC_ATTR_AGENT_TYPE
            ),
            owner_user_id=attribute(_KC_ATTR_OWNER_USER_ID, ""),
            operator_org_id=self.config.realm,
            status=status,
            max_delegation_depth=self._safe_parse_depth(attribute(_KC_ATTR_MAX_DEPTH, "3")),
            allowed_scopes=self._parse_allowed_scopes(attributes.get(_KC_ATTR_ALLOWED_SCOPES)),
            metadata={"keycloak_internal_id": client_data.get("id", "")},
        )

    @staticmethod
    def _parse_allowed_scopes(value: Any) -> list[str]:
        """The scope ceiling; anything unreadable is an empty ceiling (fails closed)."""
        value = _first_value(value)
        if not isinstance(value, str) or not value:
            return []
        try:
            parsed = json.loads(value)
        except (ValueError, RecursionError):
            return []
        if not isinstance(parsed, list):
            return []
        return [item for item in parsed if isinstance(item, str)]

    @staticmethod
    def _safe_parse_depth(value: Any, default: int = 3) -> int:
        """The depth attribute as a whole number clamped to 1..10; unreadable gives `default`."""
        if isinstance(value, bool):
            return default
        if isinstance(value, int | float):
            try:
                number = int(value)
            except (OverflowError, ValueError):
                return default
        elif isinstance(value, str) and _DEPTH_PATTERN.fullmatch(value):
            try:
                number = int(value)
            except ValueError:
                return default
        else:
            return default
        return max(1, min(10, number))

    @staticmethod
    def _slugify_name(name: str) -> str:
        slug = re.sub(r"[^\w\s-]", "", name.lower().strip())
        return re.sub(r"[-\s]+", "-", slug)
