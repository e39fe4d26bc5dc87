"""A PgBouncer of the test's own in front of the session's PostgreSQL server: Debian's `pgbouncer`
(scripts/setup installs it), started on a free port of 127.0.0.1 and stopped when the block ends.

    with pgbouncer(pg_url, pool_mode="transaction", users={"app": "secret"}) as bouncer:
        url = bouncer.url("app", "secret", database)       # libpq URL through the pooler

Set up as an operator would: clients authenticate with the passwords of its auth file, and
`ignore_startup_parameters = options, search_path`, without which it refuses the startup
parameters that korva's connections send. With `tls` it asks every client for TLS, with a
certificate for 127.0.0.1 signed by a certificate authority of its own (`ca_file`): named as its
subject alternative name and CN, or otherwise as `tls_names` says (see `write_tls_files`).
"""

from __future__ import annotations

import datetime
import ipaddress
import os
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote, urlsplit, urlunsplit

from support.processes import running
from support.waiting import HANG_SECONDS

__all__ = ["PgBouncer", "pgbouncer", "pgbouncer_binary", "write_tls_files"]


def pgbouncer_binary() -> str:
    found = shutil.which("pgbouncer") or next(
        (p for p in ("/usr/sbin/pgbouncer", "/usr/bin/pgbouncer") if os.access(p, os.X_OK)), None
    )
    if found is None:
        raise RuntimeError("pgbouncer is not installed (scripts/setup installs it as root)")
    return found


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def write_tls_files(directory: Path, names: str = "san") -> Path:
    """A CA and a server certificate signed by it; returns the CA's file. `names`: "san" names
    127.0.0.1 in its subject alternative names and its CN, "cn" in its CN alone, "cn-other"
    names 127.0.0.2 in its CN alone, "two-cn" 127.0.0.1 in a first CN and 127.0.0.2 in a second,
    "nul-san" 127.0.0.1 in its CN and its subject alternative names, after a DNS name holding a
    NUL."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.UTC)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "korva test CA")])
    ca = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=True,
                crl_sign=True,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    common_names = {"cn-other": ["127.0.0.2"], "two-cn": ["127.0.0.1", "127.0.0.2"]}.get(
        names, ["127.0.0.1"]
    )
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn) for cn in common_names])
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
    )
    address = x509.IPAddress(ipaddress.ip_address("127.0.0.1"))
    alternative = {"san": [address], "nul-san": [x509.DNSName("db\x00.example"), address]}
    if names in alternative:
        builder = builder.add_extension(
            x509.SubjectAlternativeName(alternative[names]), critical=False
        )
    cert = builder.sign(ca_key, hashes.SHA256())
    pem = serialization.Encoding.PEM
    (directory / "ca.pem").write_bytes(ca.public_bytes(pem))
    (directory / "server.pem").write_bytes(cert.public_bytes(pem))
    (directory / "server.key").write_bytes(
        key.private_bytes(
            pem, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
        )
    )
    return directory / "ca.pem"


@dataclass(frozen=True)
class PgBouncer:
    port: int
    directory: Path
    ca_file: Path | None

    def url(self, user: str, password: str, database: str, query: str = "") -> str:
        """The libpq URL of `database` through the pooler, for `user`."""
        auth = f"{quote(user, safe='')}:{quote(password, safe='')}"
        return f"postgresql://{auth}@127.0.0.1:{self.port}/{database}{query}"

    def log(self) -> str:
        path = self.directory / "pgbouncer.log"
        return path.read_text(errors="replace") if path.exists() else ""


def _quoted(value: str) -> str:
    return '"' + value.replace('"', '""') + '"'


@contextmanager
def pgbouncer(
    server_url: str,
    *,
    users: Mapping[str, str],
    pool_mode: str = "transaction",
    pool_size: int = 4,
    tls: bool = False,
    tls_names: str = "san",
    unix_socket_dir: str = "",
) -> Iterator[PgBouncer]:
    """PgBouncer in `pool_mode` before the server of `server_url` (a libpq URL), for `users`
    (name: password, also used to log in to the server). Every database of the server is
    reachable through it under its own name, and through a Unix socket in `unix_socket_dir`
    when one is given (its port is the TCP one)."""
    server = urlsplit(server_url)
    directory = Path(tempfile.mkdtemp(prefix="korva-pgbouncer-"))
    port = _free_port()
    ca_file = write_tls_files(directory, tls_names) if tls else None
    (directory / "userlist.txt").write_text(
        "".join(f"{_quoted(name)} {_quoted(password)}\n" for name, password in users.items())
    )
    settings = [
        "[databases]",
        f"* = host={server.hostname or '127.0.0.1'} port={server.port or 5432}",
        "[pgbouncer]",
        "listen_addr = 127.0.0.1",
        f"listen_port = {port}",
        f"unix_socket_dir = {unix_socket_dir}",
        "auth_type = plain",
        f"auth_file = {directory / 'userlist.txt'}",
        f"pool_mode = {pool_mode}",
        f"default_pool_size = {pool_size}",
        "max_client_conn = 500",
        "ignore_startup_parameters = options, search_path",
        f"logfile = {directory / 'pgbouncer.log'}",
        "server_reset_query = DISCARD ALL",
    ]
    if tls:
        settings += [
            "client_tls_sslmode = require",
            f"client_tls_key_file = {directory / 'server.key'}",
            f"client_tls_cert_file = {directory / 'server.pem'}",
        ]
    config = directory / "pgbouncer.ini"
    config.write_text("\n".join(settings) + "\n")
    command = [pgbouncer_binary(), str(config)]
    if os.geteuid() == 0:  # it refuses to run as root
        command[1:1] = ["-u", "postgres"]
        shutil.chown(directory, "postgres")
        for path in directory.iterdir():
            shutil.chown(path, "postgres")
    try:
        # Its log goes to its file: a pipe nobody reads would fill and stop it.
        with running(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as process:
            # Started once its port accepts, however long that takes (a hang fails).
            deadline = time.monotonic() + HANG_SECONDS
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        break
                except OSError:
                    if process.poll() is not None or time.monotonic() > deadline:
                        log = (directory / "pgbouncer.log").read_text(errors="replace")
                        raise RuntimeError(f"pgbouncer did not start:\n{log[-2000:]}") from None
                    time.sleep(0.05)
            yield PgBouncer(port, directory, ca_file)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def with_database(url: str, name: str) -> str:
    return urlunsplit(urlsplit(url)._replace(path=f"/{name}"))
