"""The README's production set-up, run as written with ENV=production: with an encryption key made
by the README's command on korva alone, and with third-party integrations turned off as its
comment offers instead, the provider starts and signs users in."""

from __future__ import annotations

import re
import secrets
import uuid

import pytest
from support.key_hints import run_command
from support.native import private_database
from support.readme import code_block, inline_command

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput

PASSWORD = "Correct-Horse-Battery-9"
# The set-up's line with the key, and the alternative its comment names.
KEY_LINE = re.compile(r"^( *)encryption_key=.*# or (\w+=\w+)$", re.M)


@pytest.fixture
def production(monkeypatch: pytest.MonkeyPatch) -> pytest.MonkeyPatch:
    monkeypatch.setenv("ENV", "production")
    monkeypatch.delenv("ENVIRONMENT", raising=False)
    return monkeypatch


@pytest.mark.parametrize("form", ["encryption key", "third-party integrations off"])
async def test_the_readmes_production_set_up_starts(form, production, pg_url, tmp_path):
    setup = code_block("python", "NativeConfig(")
    assert KEY_LINE.search(setup), setup
    if form == "third-party integrations off":
        setup = KEY_LINE.sub(r"\1\2,", setup)
    else:
        command = inline_command("generate_key")
        production.setenv("KORVA_ENCRYPTION_KEY", run_command(command, tmp_path))

    with private_database(pg_url) as url:
        production.setenv("DATABASE_URL", url)
        production.setenv("KORVA_SECRET_KEY", secrets.token_urlsafe(32))
        namespace: dict[str, object] = {}
        exec(compile(setup, "README.md", "exec"), namespace)
        native = namespace["native_provider"]
        try:
            await native.initialize()
            gateway = IAMGateway.from_fullstack_provider(native)
            email = f"prod-{uuid.uuid4().hex[:8]}@example.com"
            created = await gateway.create_user_with_password(
                UserCreateInput(email=email), PASSWORD, "default"
            )
            assert created.is_ok, created.error
            credentials = PasswordCredentials(email=email, password=PASSWORD)
            signed_in = await gateway.authenticate(credentials, "default")
            assert signed_in.is_ok, signed_in.error
            if form == "encryption key":
                # The key encrypts what it is there for.
                stored = await native.store_integration(
                    created.value.id, "github", "gho-token", "default", "octocat"
                )
                decrypted = await native.get_decrypted_auth_string(stored.id, "default")
                assert decrypted == "gho-token"
        finally:
            await native.close()
