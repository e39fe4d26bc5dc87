"""The README's production set-up, run as written with ENV=production: with an encryption key made
by the README's command on korva alone, and with third-party integrations turned off as its
comment offers instead, the provider starts and signs users in, and the README's `korva verify`
passes the set-up."""

from __future__ import annotations

import os
import re
import secrets
import shlex
import uuid

import pytest
from support.cli import korva_process, streams
from support.key_hints import run_command
from support.native import private_database
from support.readme import README, code_block, inline_command

from korva.core.gateway import IAMGateway
from korva.core.types.inputs import PasswordCredentials, UserCreateInput

PASSWORD = "Correct-Horse-Battery-9"
# The set-up's line with the key, and the alternative its comment names.
KEY_LINE = re.compile(r"^( *)encryption_key=.*# or (\w+=\w+)$", re.M)
# The check the README runs before deployment, and its option for the second form.
VERIFY = re.compile(r"`(korva verify [^`]*)`")
OFF_OPTION = "--no-third-party-provider"


def verify_args(form: str) -> list[str]:
    """The README's `korva verify` command for `form`, its variables expanded as a shell would."""
    text = README.read_text()
    (command,) = VERIFY.findall(text)
    assert f"`{OFF_OPTION}`" in text
    args = [os.path.expandvars(word) for word in shlex.split(command)[1:]]
    return [*args, OFF_OPTION] if form == "third-party integrations off" else args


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

        names = ("ENV", "DATABASE_URL", "KORVA_SECRET_KEY", "KORVA_ENCRYPTION_KEY")
        env = {name: os.environ[name] for name in names if name in os.environ}
        checked = korva_process(verify_args(form), env)
        assert checked.returncode == 0, streams(checked)
        assert checked.stdout.endswith("VERIFICATION PASSED\n") and checked.stderr == ""
        assert "Warnings: 0" in checked.stdout
