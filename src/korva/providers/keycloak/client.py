"""Asynchronous HTTP client of one Keycloak server: token introspection, userinfo, the master
realm's admin token and the realm's Admin REST interface.

The calls of one event loop share one HTTP client (kept-alive connections, the TLS context loaded
once) until `aclose`, and the admin calls share one admin token until shortly before it expires; an
admin call whose kept token Keycloak refuses (401) is sent once more with a fresh one. Nothing else
is kept or retried. HTTP statuses and transport failures are logged and answered with None, False or
an empty list; any other exception (a body that is not JSON) reaches the caller. The exceptions are
the reads a request is judged by, the listings, and the writes of agents, roles and sessions
(`find_active_token`, `find_user_by_id`, `find_user_by_email`, `find_user_roles`, `find_users`,
`find_realm_role`, `grant_realm_role`, `revoke_realm_role`, `find_client_by_client_id`,
`find_clients`, `add_client`, `change_client`, `find_user_sessions`, `end_session`,
`end_user_sessions`): there a failure is `ProviderUnavailableError`, so that it never reads as an
inactive token, a user, role, client or session the realm lacks, an empty realm, a taken name or a
change refused. An error answer is logged by its status and its error code, never its body.
"""

from __future__ import annotations

import httpx

from korva.providers.keycloak._clients import ClientAdminMixin
from korva.providers.keycloak._http import introspection_form
from korva.providers.keycloak._tokens import TokenEndpointsMixin
from korva.providers.keycloak._users import UserAdminMixin

__all__ = ["KeycloakClient", "introspection_form"]

_HEALTH_CHECK_TIMEOUT = 5.0


class KeycloakClient(TokenEndpointsMixin, UserAdminMixin, ClientAdminMixin):
    """Thin request wrapper over one realm; holds its settings, its HTTP clients and the admin
    token. Close it (`aclose`) with whatever owns it.

    Its calls live by concern in the modules of this package: the token endpoints, the admin
    token, and the Admin REST calls about users and about clients."""

    async def health_check(self) -> bool:
        """Whether the realm's discovery document answers 200 (within a fixed 5 seconds)."""
        try:
            async with self._http() as http:
                response = await http.get(
                    self.config.openid_configuration_url, timeout=_HEALTH_CHECK_TIMEOUT
                )
                return response.status_code == 200
        except httpx.RequestError:
            return False
