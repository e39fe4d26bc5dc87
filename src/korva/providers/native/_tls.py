"""``sslmode=verify-full`` for the service's driver, checked by libpq's rule.

Python's own host name check matches an IP address only against the certificate's iPAddress
names; libpq (the migration runner's driver) also takes the certificate's Common Name when the
certificate has no subject alternative name of the host's kind. A certificate naming a server's
address in its CN alone is accepted by one and refused by the other. The service's connections
are checked by libpq's rule instead, during the handshake (before any password is sent):

- the host is compared with each dNSName (case-insensitively, ``*.`` standing for one leading
  label) and each iPAddress (as an address) of the certificate;
- only when the certificate has no subject alternative name of the host's kind (an iPAddress
  for an IP address, a dNSName for a name), and none matched, is its CN compared the same way.

The context is made as asyncpg makes it for that mode: the root certificate (``sslrootcert``,
else ``PGSSLROOTCERT``, else ``~/.postgresql/root.crt``, which must exist; ``system`` for the
system's authorities, as libpq reads it), a revocation list and
a client certificate when given or in their default places, and the protocol versions.
"""

from __future__ import annotations

import ipaddress
import os
import ssl
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from korva.core.exceptions import ConfigurationError

__all__ = ["name_matches", "verify_full_context"]

_TLS_VERSIONS = {
    "TLSv1": ssl.TLSVersion.TLSv1,
    "TLSv1.1": ssl.TLSVersion.TLSv1_1,
    "TLSv1.2": ssl.TLSVersion.TLSv1_2,
    "TLSv1.3": ssl.TLSVersion.TLSv1_3,
}


def _address(text: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


def _name_matches(name: str, host: str) -> bool:
    """libpq's comparison of a certificate's name with the host: equal ignoring case, or a
    ``*.`` pattern whose rest ends the host, the wildcard standing for one label."""
    if "\x00" in name:
        return False
    if name.lower() == host.lower():
        return True
    if len(name) < 3 or not name.startswith("*.") or len(name) > len(host):
        return False
    if name[1:].lower() != host[len(host) - len(name) + 1 :].lower():
        return False
    return "." not in host[: len(host) - len(name)]


def name_matches(cert: Mapping[str, Any], host: str) -> bool:
    """Whether the certificate `cert` (as ``SSLObject.getpeercert()`` gives it) names `host`,
    by libpq's rule (see the module text)."""
    address = _address(host)
    host_kind = "IP Address" if address is not None else "DNS"
    check_cn = True
    for kind, value in cert.get("subjectAltName", ()):
        if kind == host_kind:
            check_cn = False
        if kind == "DNS" and _name_matches(value, host):
            return True
        if kind == "IP Address" and address is not None and _address(value.strip()) == address:
            return True
    if not check_cn:
        return False
    common_names = [
        value for rdn in cert.get("subject", ()) for key, value in rdn if key == "commonName"
    ]
    # libpq reads one CN; a certificate with several is ambiguous and named by none of them.
    return len(common_names) == 1 and _name_matches(common_names[0], host)


class _LibpqNamedPeer(ssl.SSLObject):
    """An SSL object whose handshake ends with libpq's host name check."""

    def do_handshake(self) -> None:
        super().do_handshake()
        host = self.server_hostname
        cert = self.getpeercert()
        if host is None or not cert or not name_matches(cert, host):
            error = ssl.SSLCertVerificationError(
                f"server certificate does not match host name {host!r}"
            )
            error.verify_message = "the certificate names neither the host nor its address"
            raise error


def _default(name: str) -> Path | None:
    try:
        return Path.home() / ".postgresql" / name
    except RuntimeError:
        return None


def _version(name: str, text: str) -> ssl.TLSVersion:
    try:
        return _TLS_VERSIONS[text]
    except KeyError:
        raise ConfigurationError(
            f"database_url option {name} must be one of {', '.join(_TLS_VERSIONS)}"
        ) from None


def verify_full_context(query: Mapping[str, str]) -> ssl.SSLContext:
    """The TLS context of a connection made with ``sslmode=verify-full`` and the other TLS
    options of `query` (the URL's). Raises ConfigurationError when its root certificate cannot
    be read."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The host is checked by libpq's rule at the end of the handshake, not by Python's.
    context.check_hostname = False
    context.verify_mode = ssl.CERT_REQUIRED
    context.sslobject_class = _LibpqNamedPeer
    root = query.get("sslrootcert") or os.environ.get("PGSSLROOTCERT") or _default("root.crt")
    try:
        if root == "system":  # libpq's name for the system's trusted authorities
            context.load_default_certs(ssl.Purpose.SERVER_AUTH)
        else:
            context.load_verify_locations(cafile=root)
    except (OSError, TypeError, ssl.SSLError):
        raise ConfigurationError(
            "The database URL asks for sslmode=verify-full, and its root certificate "
            "(sslrootcert, PGSSLROOTCERT or ~/.postgresql/root.crt) cannot be read"
        ) from None
    crl = query.get("sslcrl") or os.environ.get("PGSSLCRL")
    crl_path = Path(crl) if crl else _default("root.crl")
    if crl_path is not None and (crl or crl_path.is_file()):
        context.load_verify_locations(cafile=crl_path)
        context.verify_flags |= ssl.VERIFY_CRL_CHECK_CHAIN
    key = query.get("sslkey") or os.environ.get("PGSSLKEY")
    if not key:
        default_key = _default("postgresql.key")
        key = str(default_key) if default_key is not None and default_key.exists() else None
    password = query.get("sslpassword", "")
    cert = query.get("sslcert") or os.environ.get("PGSSLCERT")
    if cert:
        context.load_cert_chain(cert, keyfile=key, password=lambda: password)
    else:
        default_cert = _default("postgresql.crt")
        if default_cert is not None and default_cert.is_file():
            context.load_cert_chain(default_cert, keyfile=key, password=lambda: password)
    minimum = query.get("ssl_min_protocol_version") or os.environ.get("PGSSLMINPROTOCOLVERSION")
    context.minimum_version = _version("ssl_min_protocol_version", minimum or "TLSv1.2")
    maximum = query.get("ssl_max_protocol_version") or os.environ.get("PGSSLMAXPROTOCOLVERSION")
    if maximum:
        context.maximum_version = _version("ssl_max_protocol_version", maximum)
    if ssl.HAS_ALPN:
        context.set_alpn_protocols(["postgresql"])
    return context
