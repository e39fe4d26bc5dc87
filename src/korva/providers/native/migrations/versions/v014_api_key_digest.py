"""Version 14: API keys found by an exact digest, and e-mail look-ups without regard to case.

A stored key is a salted slow hash, which cannot be searched for: validation used to verify every
active key sharing the presented key's 8-character preview, so a wrong key with a real preview
cost slow hashing for each of them. The SHA-256 digest of the whole key (and of the key a
rotation replaced) finds the one row by an indexed equality. Keys stored before this version get
their digest on their next successful validation.

Sign-in and the e-mail look-ups compare lower-cased e-mails; the expression index serves them.
"""

from __future__ import annotations

from alembic.operations import Operations
from sqlalchemy import Column, String, text
from sqlalchemy.engine.reflection import Inspector

from korva.providers.native.migrations.base import BaseMigration

_DIGEST_INDEX = "ix_api_keys_key_digest"
_PREV_DIGEST_INDEX = "ix_api_keys_prev_key_digest"
_EMAIL_INDEX = "ix_users_org_email_lower"
_DIGEST_WIDTH = 64  # SHA-256 in lower-case hex


class V014ApiKeyDigest(BaseMigration):
    version = 14
    description = "Add API key digests (key_digest, previous_key_digest) and a lower(email) index"

    def upgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._table_exists(inspector, "api_keys"):
            for name in ("key_digest", "previous_key_digest"):
                if not self._column_exists(inspector, "api_keys", name):
                    ops.add_column("api_keys", Column(name, String(_DIGEST_WIDTH), nullable=True))
            if not self._index_exists(inspector, "api_keys", _DIGEST_INDEX):
                ops.create_index(_DIGEST_INDEX, "api_keys", ["key_digest"], unique=True)
            if not self._index_exists(inspector, "api_keys", _PREV_DIGEST_INDEX):
                ops.create_index(
                    _PREV_DIGEST_INDEX,
                    "api_keys",
                    ["previous_key_digest"],
                    postgresql_where="previous_key_digest IS NOT NULL",
                )
        if self._table_exists(inspector, "users") and not self._index_exists(
            inspector, "users", _EMAIL_INDEX
        ):
            ops.create_index(_EMAIL_INDEX, "users", ["organization_id", text("lower(email)")])

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._index_exists(inspector, "users", _EMAIL_INDEX):
            ops.drop_index(_EMAIL_INDEX, table_name="users")
        for index in (_PREV_DIGEST_INDEX, _DIGEST_INDEX):
            if self._index_exists(inspector, "api_keys", index):
                ops.drop_index(index, table_name="api_keys")
        for name in ("previous_key_digest", "key_digest"):
            if self._column_exists(inspector, "api_keys", name):
                ops.drop_column("api_keys", name)

    def get_downgrade_warnings(self) -> list[str]:
        return [
            "WARNING: The API key digests (key_digest, previous_key_digest) will be DROPPED.",
            "Validation then verifies every active key that shares a presented key's preview: "
            "a wrong key with a real preview costs slow hashing again.",
        ]
