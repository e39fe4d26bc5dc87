"""The repaired wheel carries the shared libraries the engine links, needs nothing else from the
system but what its manylinux tag promises, and runs the engine from its own copies."""

from __future__ import annotations

import io
import json
import re
import shlex
import subprocess
import zipfile
from importlib import resources
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from support.packaging import clean_env
from support.readme import inline_command

from korva.providers.native.crypto import AesGcmEncryption, VersionedFernet

# The engine's own links: OpenSSL's libcrypto, libargon2 and libxcrypt (for bcrypt).
VENDORED = ("libcrypto", "libargon2", "libcrypt")


def _needed(data: bytes) -> set[str]:
    elf = ELFFile(io.BytesIO(data))
    return {
        str(tag.needed)  # type: ignore[attr-defined]
        for section in elf.iter_sections()
        if isinstance(section, DynamicSection)
        for tag in section.iter_tags()
        if tag.entry.d_tag == "DT_NEEDED"
    }


def _policy_libraries(wheel: Path) -> set[str]:
    tag = re.search(r"-(manylinux_\d+_\d+)_x86_64\.whl$", wheel.name)
    assert tag, f"{wheel.name} carries no manylinux tag"
    policies = json.loads(
        (resources.files("auditwheel.policy") / "manylinux-policy.json").read_text()
    )
    (policy,) = [p for p in policies if p["name"] == tag.group(1)]
    return set(policy["lib_whitelist"])


def test_repaired_wheel_needs_only_the_policys_libraries(wheel):
    allowed = _policy_libraries(wheel)
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (module,) = [n for n in names if re.fullmatch(r"korva\.cpython-313-[^/]+\.so", n)]
        vendored = {
            n.rpartition("/")[2]: archive.read(n)
            for n in names
            if n.startswith("korva.libs/") and not n.endswith("/")
        }
        needed = _needed(archive.read(module))

    # Each of the engine's libraries is a copy inside the wheel, under its own hashed name.
    for library in VENDORED:
        copies = [n for n in vendored if re.fullmatch(rf"{library}-[0-9a-f]{{8}}\.so[.\d]*", n)]
        assert len(copies) == 1, (library, sorted(vendored))
        assert copies[0] in needed, (copies[0], needed)
    assert needed - set(vendored) <= allowed, needed - set(vendored) - allowed
    for name, data in vendored.items():
        assert _needed(data) - set(vendored) <= allowed, name


ENGINE_CALLS = """\
import os
import korva._engine as engine
from korva._engine import AesGcm, EcPrivateKey

bcrypt = engine.bcrypt_hash(b"hunter2", 4)
assert bcrypt.startswith("$2b$04$") and engine.bcrypt_verify(b"hunter2", bcrypt)
argon = engine.argon2id_hash(b"hunter2", 1, 8192, 1)
assert argon.startswith("$argon2id$") and engine.argon2_verify(argon, b"hunter2")
key = EcPrivateKey.generate("P-256")
token = engine.jwt_encode({"sub": "u-1"}, key, "ES256")
assert engine.jwt_decode(token, key.public_key(), ["ES256"])["sub"] == "u-1"
box = AesGcm(os.urandom(32))
assert box.open(engine.crypto_urlsafe_b64decode(box.seal("secret"))) == "secret"

# The module runs on the wheel's own copies of its libraries.
import korva
libs = os.path.join(os.path.dirname(korva.__file__), "korva.libs")
mapped = {line.split()[-1] for line in open("/proc/self/maps") if "korva.libs" in line}
print(os.environ["LD_LIBRARY_PATH"] == "", sorted(os.path.basename(p).split("-")[0] for p in mapped))
assert all(os.path.dirname(p) == libs for p in mapped), mapped
"""


def test_installed_wheel_runs_each_library_without_a_library_path(fresh_venv):
    done = subprocess.run(
        [str(fresh_venv), "-c", ENGINE_CALLS],
        capture_output=True,
        text=True,
        env=clean_env(),
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.split("\n")[0] == "True ['libargon2', 'libcrypt', 'libcrypto']"


def test_the_readmes_encryption_key_command_runs_on_the_wheel_alone(fresh_venv):
    # No extra brings the cryptography package: korva makes the key itself.
    absent = subprocess.run(
        [str(fresh_venv), "-c", "import cryptography"],
        capture_output=True,
        text=True,
        env=clean_env(),
        timeout=120,
    )
    assert "No module named 'cryptography'" in absent.stderr
    python, *args = shlex.split(inline_command("generate_key"))
    assert python == "python"
    done = subprocess.run(
        [str(fresh_venv), *args], capture_output=True, text=True, env=clean_env(), timeout=120
    )
    assert done.returncode == 0, done.stderr
    key = done.stdout.strip()
    VersionedFernet.from_single_key(key)
    AesGcmEncryption({1: key}, 1)
