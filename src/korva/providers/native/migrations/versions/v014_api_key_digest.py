"""Version 14: API keys found by an exact digest, and e-mail look-ups without regard to case.

A stored key is a salted slow hash, which cannot be searched for: validation used to verify every
active key sharing the presented key's 8-character preview, so a wrong key with a real preview
cost slow hashing for each of them. The SHA-256 digest of the whole key (and of the key a
rotation replaced) finds the one row by an indexed equality. Keys stored before this version get
their digest on their next successful validation.

A release older than this one rotates a key without writing its digest, so a row would keep the
replaced key's digest and its new key would be found nowhere while both releases serve one
database. A trigger drops a digest that a change of its hash leaves behind: such a row is found
by its preview again and gets its digest on the next successful validation.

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
_GUARD_FUNCTION = "api_keys_digest_guard"
_GUARD_TRIGGER = "api_keys_digest_guard"
_GUARD_SQL = f"""
CREATE OR REPLACE FUNCTION {_GUARD_FUNCTION}() RETURNS trigger AS $$
BEGIN
    IF NEW.key_hash IS DISTINCT FROM OLD.key_hash
       AND NEW.key_digest IS NOT DISTINCT FROM OLD.key_digest THEN
        NEW.key_digest := NULL;
    END IF;
    IF NEW.previous_key_hash IS DISTINCT FROM OLD.previous_key_hash
       AND NEW.previous_key_digest IS NOT DISTINCT FROM OLD.previous_key_digest THEN
        NEW.previous_key_digest := NULL;
    END IF;
    RETURN NEW;
END
$$ LANGUAGE plpgsql
"""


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
            ops.execute(text(_GUARD_SQL))
            ops.execute(text(f"DROP TRIGGER IF EXISTS {_GUARD_TRIGGER} ON api_keys"))
            ops.execute(
                text(
                    f"CREATE TRIGGER {_GUARD_TRIGGER} BEFORE UPDATE ON api_keys "
                    f"FOR EACH ROW EXECUTE FUNCTION {_GUARD_FUNCTION}()"
                )
            )
        if self._table_exists(inspector, "users") and not self._index_exists(
            inspector, "users", _EMAIL_INDEX
        ):
            ops.create_index(_EMAIL_INDEX, "users", ["organization_id", text("lower(email)")])

    def downgrade(self, ops: Operations, inspector: Inspector) -> None:
        if self._index_exists(inspector, "users", _EMAIL_INDEX):
            ops.drop_index(_EMAIL_INDEX, table_name="users")
        if self._table_exists(inspector, "api_keys"):
            ops.execute(text(f"DROP TRIGGER IF EXISTS {_GUARD_TRIGGER} ON api_keys"))
        ops.execute(text(f"DROP FUNCTION IF EXISTS {_GUARD_FUNCTION}()"))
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
