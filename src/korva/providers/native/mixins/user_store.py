"""The native provider's user store: users, passwords, roles, permissions, external identities
and organization context, kept in the provider's PostgreSQL schema.

Roles, role assignments and permissions are global to the schema; users belong to one
organization. Every operation that touches the database first awaits ``_ensure_tables()`` and then
works in one session of its own; operations that combine others call them through ``self`` so that
a subclass's overrides apply. Password hashing and verification run in worker threads.

The store comes in parts, one module each: the user records and their look-ups
(`_user_records`), passwords (`_user_passwords`), external identities (`_user_identities`), and
roles and permissions (`_role_store`).
"""

import logging

from korva.providers.native.mixins import _user_creation
from korva.providers.native.mixins._role_store import RoleStore
from korva.providers.native.mixins._user_identities import UserIdentities
from korva.providers.native.mixins._user_passwords import UserPasswords
from korva.providers.native.utils import utcnow_naive

# The store's logger: every part logs under this module's name.
logger = logging.getLogger(__name__)

# The creation helpers, under the names this module has always given them.
_handle_user_creation_integrity_error = _user_creation.raise_creation_conflict
_generate_username_if_missing = _user_creation.generate_username_if_missing
# The store's clock: the current UTC time without a time zone, as the schema stores it.
_utcnow_naive = utcnow_naive


class NativeUserStoreMixin(UserPasswords, UserIdentities, RoleStore):
    """User store of the native provider; composed after ``NativeBaseMixin``."""


PostgreSQLUserStoreMixin = NativeUserStoreMixin
