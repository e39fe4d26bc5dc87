"""The built module, not the source tree, finds every schema version with its checksum."""

from __future__ import annotations

import json
import os
import subprocess
import sys

from support.waiting import HANG_SECONDS

import korva
from korva.providers.native.migrations import MigrationRunner

_PROBE = r"""
import json, os, re, sys
import korva
from sqlalchemy.ext.asyncio import create_async_engine
from korva.providers.native.migrations import MigrationRunner
from korva.providers.native.migrations import versions

runner = MigrationRunner(create_async_engine("postgresql+asyncpg://u@127.0.0.1:1/none"))
found = runner._load_migrations()
print(json.dumps({
    "korva_file": korva.__file__,
    "versions_file": versions.__file__,
    "versions_file_exists": os.path.exists(versions.__file__),
    "migrations": [
        [m.version, type(m).__name__, type(m).__module__, runner._compute_checksum(m)]
        for m in found
    ],
}))
"""


def test_installed_module_finds_every_version_with_its_checksum(runner: MigrationRunner) -> None:
    build_dir = os.path.dirname(os.path.abspath(korva.__file__))
    env = {k: v for k, v in os.environ.items() if k != "KORVA_DEV_SRC"}
    env["PYTHONPATH"] = build_dir
    out = subprocess.run(
        [sys.executable, "-c", _PROBE],
        env=env,
        capture_output=True,
        text=True,
        timeout=HANG_SECONDS,
        cwd="/",
        check=True,
    )
    report = json.loads(out.stdout.strip().splitlines()[-1])
    # Served from the extension module's own table: no source tree, no versions directory.
    assert report["korva_file"].endswith(".so")
    assert not report["versions_file_exists"]
    migrations = report["migrations"]
    expected = [
        (1, "V001InitialSchema", "v001_initial_schema"),
        (2, "V002ApiKeyEncryptedStorage", "v002_api_key_encrypted_storage"),
        (3, "V003FixAlgoColumn", "v003_fix_algo_column"),
        (4, "V004AgentsTable", "v004_agents_table"),
        (5, "V005UsernameEmailUniquePerOrg", "v005_username_email_unique_per_org"),
        (6, "V006OrganizationMetadata", "v006_organization_metadata"),
        (7, "V007SSOPartnersTable", "v007_sso_partners_table"),
        (8, "V008SSOPartnerSecurityFields", "v008_sso_partner_security_fields"),
        (9, "V009AuditEventsTable", "v009_audit_events_table"),
        (10, "V010DropSSOPartnerOrgFk", "v010_drop_sso_partner_org_fk"),
        (11, "V011ApiKeyPoPBinding", "v011_api_key_pop_binding"),
        (12, "V012UserOrganizationRole", "v012_user_organization_role"),
        (13, "V013AuditActorWidth", "v013_audit_actor_width"),
        (14, "V014ApiKeyDigest", "v014_api_key_digest"),
        (15, "V015DPoPReplayTable", "v015_dpop_replay_table"),
        (16, "V016LookupIndexes", "v016_lookup_indexes"),
    ]
    assert [(v, cls, mod.rpartition(".")[2]) for v, cls, mod, _ in migrations] == expected
    assert all(
        mod.startswith("korva.providers.native.migrations.versions.") for _, _, mod, _ in migrations
    )
    checksums = [c for *_, c in migrations]
    assert all(len(c) == 64 and c == c.lower() and int(c, 16) >= 0 for c in checksums)
    assert len(set(checksums)) == len(checksums)
    # the embedded source is the class text itself: same checksums as this process computes
    assert checksums == [runner._compute_checksum(m) for m in runner._load_migrations()]
