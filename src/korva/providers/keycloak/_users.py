"""The Admin REST calls about users: their records, sessions and realm roles."""

from __future__ import annotations

import logging
from typing import Any, cast

from korva.providers.keycloak._admin import AdminRequestsMixin
from korva.providers.keycloak._http import (
    NO_BODY,
    failed,
    list_of_objects,
    logger,
    path_segment,
)

_USER_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the user"
_ROLES_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the user's roles"
_USERS_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the users"
_ROLE_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the role"
_ROLES_CHANGE_FAILED = "Keycloak's Admin interface could not be asked to change the user's roles"
_SESSIONS_LOOKUP_FAILED = "Keycloak's Admin interface could not be asked for the user's sessions"
_SESSION_END_FAILED = "Keycloak's Admin interface could not be asked to end the session"
_SESSIONS_END_FAILED = "Keycloak's Admin interface could not be asked to end the user's sessions"


class UserAdminMixin(AdminRequestsMixin):
    """Users, their sessions and their realm roles."""

    # --- users -----------------------------------------------------------------------------

    async def get_user_by_id(self, user_id: str) -> dict[str, Any] | None:
        return await self._user_by_id(user_id, None)

    async def find_user_by_id(self, user_id: str) -> dict[str, Any] | None:
        """The user of `user_id`, None when the realm has none (a 404); ProviderUnavailableError
        when the Admin interface could not be asked (any other failed status, a failed admin
        token request, no connection, a timeout, an answer that is no user). Without admin
        credentials the realm is not asked: None.
        """
        return await self._user_by_id(user_id, _USER_LOOKUP_FAILED)

    async def _user_by_id(self, user_id: str, unavailable: str | None) -> dict[str, Any] | None:
        return await self._named_object("users", user_id, "user", unavailable)

    async def _named_object(
        self, collection: str, name: str, what: str, unavailable: str | None
    ) -> dict[str, Any] | None:
        """The object `name` of the Admin REST `collection` (a user, a role), read as
        `_admin_get` reads it; given `unavailable`, an answer that is no object raises."""
        segment = path_segment(name)
        if segment is None:
            return None
        found = await self._admin_get(
            f"{self.config.admin_api_url}/{collection}/{segment}",
            NO_BODY,
            not_found=f"{what.capitalize()} not found: %s",
            subject=name,
            unavailable=unavailable,
        )
        if found is NO_BODY:
            return None
        if unavailable is not None and not isinstance(found, dict):
            logger.error("Keycloak answered a %s read with no %s", what, what)
            return failed(None, unavailable)
        return cast("dict[str, Any] | None", found)

    async def get_user_by_email(self, email: str) -> dict[str, Any] | None:
        return await self._user_by_email(email, None)

    async def find_user_by_email(self, email: str) -> dict[str, Any] | None:
        """The first user of an exact search by `email`, None when the search finds none (or
        answers 404); ProviderUnavailableError when the Admin interface could not be asked, as
        for `find_user_by_id`.
        """
        return await self._user_by_email(email, _USER_LOOKUP_FAILED)

    async def _user_by_email(self, email: str, unavailable: str | None) -> dict[str, Any] | None:
        users = await self._admin_get(
            f"{self.config.admin_api_url}/users",
            NO_BODY,
            params={"email": email, "exact": "true"},
            unavailable=unavailable,
        )
        if users is NO_BODY:
            return None
        if unavailable is not None and not (
            isinstance(users, list) and (not users or isinstance(users[0], dict))
        ):
            logger.error("Keycloak answered a user search with no list of users")
            return failed(None, unavailable)
        return cast("dict[str, Any] | None", users[0] if users else None)

    async def list_users(self, offset: int = 0, limit: int = 100) -> list[dict[str, Any]]:
        return await self._users(offset, limit, None)

    async def find_users(self, offset: int = 0, limit: int = 100) -> list[dict[str, Any]]:
        """A page of the realm's users, none when the realm has none (or answers 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        list of users). Without admin credentials the realm is not asked: none.
        """
        return await self._users(offset, limit, _USERS_LOOKUP_FAILED)

    async def _users(
        self, offset: int, limit: int, unavailable: str | None
    ) -> list[dict[str, Any]]:
        users = await self._admin_get(
            f"{self.config.admin_api_url}/users",
            [],
            params={"first": offset, "max": limit},
            unavailable=unavailable,
        )
        if unavailable is not None and not list_of_objects(users):
            logger.error("Keycloak answered a user listing with no list of users")
            return cast("list[dict[str, Any]]", failed([], unavailable))
        return cast("list[dict[str, Any]]", users)

    # --- user sessions ---------------------------------------------------------------------

    async def find_user_sessions(self, user_id: str) -> list[dict[str, Any]]:
        """The user's sessions as Keycloak lists them, none for a user the realm lacks (a 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        list of sessions). Without admin credentials the realm is not asked: none.
        """
        segment = path_segment(user_id)
        if segment is None:
            return []
        sessions = await self._admin_get(
            f"{self.config.admin_api_url}/users/{segment}/sessions",
            [],
            unavailable=_SESSIONS_LOOKUP_FAILED,
        )
        if not list_of_objects(sessions):
            logger.error("Keycloak answered a session listing with no list of sessions")
            return cast("list[dict[str, Any]]", failed([], _SESSIONS_LOOKUP_FAILED))
        return cast("list[dict[str, Any]]", sessions)

    async def end_session(
        self, session_id: str, offline: bool = False, *, may_be_missing: bool = False
    ) -> bool:
        """End one session of the realm, and so every token issued in it: True once Keycloak
        answered that it removed it, False when the realm has no such session (a 404, an ended
        one too, logged as an error unless it `may_be_missing`); ProviderUnavailableError when
        the Admin interface could not be asked (any other failed status, a failed admin token
        request, no connection, a timeout: the session may have ended or not). Without admin
        credentials: False.

        An `offline` session (of a token asked with `offline_access`) is ended only by the
        removal that names it offline; the regular session of the same id is another one.
        """
        segment = path_segment(session_id)
        if segment is None:
            return False
        return await self._admin_send(
            "DELETE",
            f"{self.config.admin_api_url}/sessions/{segment}",
            None,
            "Keycloak session removal failed: %d - %s",
            unavailable=_SESSION_END_FAILED,
            params={"isOffline": "true"} if offline else None,
            missing_level=logging.DEBUG if may_be_missing else logging.ERROR,
        )

    async def end_user_sessions(self, user_id: str) -> bool:
        """Sign the user out of every session (Keycloak's admin logout of the user): True once
        Keycloak answered that it did, False for a user the realm lacks (a 404);
        ProviderUnavailableError otherwise, as for `end_session`. Without admin credentials:
        False.
        """
        segment = path_segment(user_id)
        if segment is None:
            return False
        return await self._admin_send(
            "POST",
            f"{self.config.admin_api_url}/users/{segment}/logout",
            None,
            "Keycloak user logout failed: %d - %s",
            unavailable=_SESSIONS_END_FAILED,
        )

    # --- realm roles -----------------------------------------------------------------------

    async def get_user_roles(self, user_id: str) -> list[dict[str, Any]]:
        return await self._user_roles(user_id, None)

    async def find_user_roles(self, user_id: str) -> list[dict[str, Any]]:
        """The user's effective realm roles (mapped to the user, through groups and composite
        roles: those Keycloak puts in its tokens), none for a user the realm lacks (a 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        list of roles). Without admin credentials the realm is not asked: none.
        """
        return await self._user_roles(user_id, _ROLES_LOOKUP_FAILED, "/composite")

    async def _user_roles(
        self, user_id: str, unavailable: str | None, which: str = ""
    ) -> list[dict[str, Any]]:
        segment = path_segment(user_id)
        if segment is None:
            return []
        url = f"{self.config.admin_api_url}/users/{segment}/role-mappings/realm{which}"
        roles = await self._admin_get(url, [], unavailable=unavailable)
        if unavailable is not None and not list_of_objects(roles):
            logger.error("Keycloak answered a role mapping read with no list of roles")
            return cast("list[dict[str, Any]]", failed([], unavailable))
        return cast("list[dict[str, Any]]", roles)

    async def get_realm_role(self, role_name: str) -> dict[str, Any] | None:
        return await self._realm_role(role_name, None)

    async def find_realm_role(self, role_name: str) -> dict[str, Any] | None:
        """The realm role of `role_name`, None when the realm has none (a 404);
        ProviderUnavailableError when the Admin interface could not be asked (any other failed
        status, a failed admin token request, no connection, a timeout, an answer that is no
        role). Without admin credentials the realm is not asked: None.
        """
        return await self._realm_role(role_name, _ROLE_LOOKUP_FAILED)

    async def _realm_role(self, role_name: str, unavailable: str | None) -> dict[str, Any] | None:
        return await self._named_object("roles", role_name, "role", unavailable)

    async def assign_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        return await self._change_realm_roles(
            "POST", user_id, role_representations, "Keycloak role assignment failed: %d - %s"
        )

    async def remove_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        return await self._change_realm_roles(
            "DELETE", user_id, role_representations, "Keycloak role removal failed: %d - %s"
        )

    async def grant_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        """`assign_realm_role` for a caller that must tell an outage from a refusal: False only
        when the realm has no such user or role (a 404); ProviderUnavailableError when the Admin
        interface could not be asked (any other failed status, a failed admin token request, no
        connection, a timeout). Without admin credentials: False.
        """
        return await self._change_realm_roles(
            "POST",
            user_id,
            role_representations,
            "Keycloak role assignment failed: %d - %s",
            _ROLES_CHANGE_FAILED,
        )

    async def revoke_realm_role(
        self, user_id: str, role_representations: list[dict[str, Any]]
    ) -> bool:
        """`remove_realm_role` for a caller that must tell an outage from a refusal, as for
        `grant_realm_role`."""
        return await self._change_realm_roles(
            "DELETE",
            user_id,
            role_representations,
            "Keycloak role removal failed: %d - %s",
            _ROLES_CHANGE_FAILED,
        )

    async def _change_realm_roles(
        self,
        method: str,
        user_id: str,
        role_representations: list[dict[str, Any]],
        failure_message: str,
        unavailable: str | None = None,
    ) -> bool:
        segment = path_segment(user_id)
        if segment is None:
            return False
        url = f"{self.config.admin_api_url}/users/{segment}/role-mappings/realm"
        return await self._admin_send(
            method, url, role_representations, failure_message, unavailable=unavailable
        )
