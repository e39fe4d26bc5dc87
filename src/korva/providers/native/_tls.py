"""TLS for the service's driver as libpq reads it: ``sslmode=require``, ``verify-ca`` and
``verify-full``.

asyncpg makes a TLS context of its own for these modes, which reads them otherwise than libpq (the
migration runner's driver, and so `korva db`'s). The service's connections take korva's context
instead, made at each connection as libpq makes its own:

- the root certificate is ``sslrootcert``, else ``PGSSLROOTCERT``, else
  ``~/.postgresql/root.crt``. When that file exists the server's chain is checked against it, in
  every one of these modes; when it does not, ``require`` checks nothing (asyncpg would fail on a
  ``sslrootcert`` that is missing) and the two ``verify`` modes are refused with
  ConfigurationError. ``system`` stands for the system's authorities, with ``verify-full``
  only (libpq refuses it with a weaker mode). A revocation list (``sslcrl``, ``PGSSLCRL``,
  ``~/.postgresql/root.crl``) is read with a root certificate, a client certificate and key
  when given or in their default places, and the protocol versions;
- ``verify-full`` checks the server's name by libpq's rule, during the handshake (before any
  password is sent). Python's own check matches an IP address only against the certificate's
  iPAddress names, where libpq also takes the CN of a certificate without a subject alternative
  name of the host's kind:

  - the host is compared with each dNSName (ignoring ASCII case, ``*.`` standing for one leading
    label) and each iPAddress (as an address) of the certificate, in their order;
  - a dNSName holding a NUL, or an iPAddress of neither 4 nor 16 bytes, met before a name that
    matched refuses the certificate;
  - only when the certificate has no subject alternative name of the host's kind (an iPAddress
    for an IP address, a dNSName for a name), and none matched, is its first CN compared the same
    way (a NUL in it refuses the certificate).
"""

from __future__ import annotations

import ipaddress
import os
import ssl
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from korva.core.exceptions import ConfigurationError

__all__ = ["VERIFYING_MODES", "name_matches", "tls_context", "verify_full_context"]

# The modes whose context korva makes: those that may check the server's certificate.
VERIFYING_MODES = frozenset({"require", "verify-ca", "verify-full"})

_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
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


def _fold(text: str) -> str:
    # libpq folds ASCII letters only.
    return text.translate(_ASCII_LOWER)


def _name_matches(name: str, host: str) -> bool:
    """libpq's comparison of a certificate's name with the host: equal ignoring ASCII case, or
    a ``*.`` pattern whose rest ends the host, the wildcard standing for one label."""
    if _fold(name) == _fold(host):
        return True
    if len(name) < 3 or not name.startswith("*.") or len(name) > len(host):
        return False
    if _fold(name[1:]) != _fold(host[len(host) - len(name) + 1 :]):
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
        if kind == "DNS":
            if "\x00" in value:
                return False  # libpq refuses the certificate, whatever names follow
            if _name_matches(value, host):
                return True
        elif kind == "IP Address":
            named = _address(value.strip())
            if named is None:
                return False  # neither 4 nor 16 bytes: libpq refuses the certificate
            if named == address:
                return True
    if not check_cn:
        return False
    common_names = [
        value for rdn in cert.get("subject", ()) for key, value in rdn if key == "commonName"
    ]
    # libpq reads the first CN alone.
    if not common_names or "\x00" in common_names[0]:
        return False
    return _name_matches(common_names[0], host)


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
            error.verify_message = "the certificate does not name the host by libpq's rule"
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


def _root(options: Mapping[str, str]) -> str | Path | None:
    return options.get("sslrootcert") or os.environ.get("PGSSLROOTCERT") or _default("root.crt")


def _loaded_root(context: ssl.SSLContext, mode: str, options: Mapping[str, str]) -> bool:
    """Load the root certificate libpq would read for `mode` into `context`; whether there is
    one. Raises ConfigurationError where libpq would refuse to connect."""
    root = _root(options)
    if root == "system":  # libpq's name for the system's trusted authorities
        if mode != "verify-full":
            raise ConfigurationError(
                f"sslrootcert=system asks for sslmode=verify-full, and the database URL's "
                f"sslmode is {mode}: write sslmode=verify-full"
            )
        context.load_default_certs(ssl.Purpose.SERVER_AUTH)
        return True
    if root is None or not os.path.exists(root):
        if mode == "require":
            return False  # libpq checks the chain only when the file exists
        raise ConfigurationError(
            f"The database URL asks for sslmode={mode}, and its root certificate (sslrootcert, "
            "PGSSLROOTCERT or ~/.postgresql/root.crt) does not exist: give sslrootcert the "
            "file of the authority that signs the server's certificate"
        )
    try:
        context.load_verify_locations(cafile=root)
    except (OSError, ssl.SSLError):
        raise ConfigurationError(
            f"The database URL asks for sslmode={mode}, and its root certificate (sslrootcert, "
            "PGSSLROOTCERT or ~/.postgresql/root.crt) cannot be read"
        ) from None
    return True


def _load_client_certificate(context: ssl.SSLContext, options: Mapping[str, str]) -> None:
    key = options.get("sslkey") or os.environ.get("PGSSLKEY")
    if not key:
        default_key = _default("postgresql.key")
        key = str(default_key) if default_key is not None and default_key.exists() else None
    password = options.get("sslpassword", "")
    cert: str | Path | None = options.get("sslcert") or os.environ.get("PGSSLCERT")
    if not cert:
        cert = _default("postgresql.crt")
        if cert is None or not cert.is_file():
            return
    try:
        context.load_cert_chain(cert, keyfile=key, password=lambda: password)
    except (OSError, ssl.SSLError):
        raise ConfigurationError(
            "The database URL's client certificate (sslcert, PGSSLCERT or "
            "~/.postgresql/postgresql.crt) or its key (sslkey, PGSSLKEY) cannot be read"
        ) from None


def tls_context(mode: str, options: Mapping[str, str]) -> ssl.SSLContext:
    """The TLS context of a connection made with sslmode `mode` (``require``, ``verify-ca`` or
    ``verify-full``) and the other TLS options of `options` (the URL's, libpq's environment
    standing for those it does not give), as libpq reads them (see the module text). Raises
    ConfigurationError for a root certificate libpq would refuse, or a file that cannot be
    read."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    # The host is checked by libpq's rule at the end of the handshake, not by Python's.
    context.check_hostname = False
    if _loaded_root(context, mode, options):
        context.verify_mode = ssl.CERT_REQUIRED
        crl = options.get("sslcrl") or os.environ.get("PGSSLCRL")
        crl_path = Path(crl) if crl else _default("root.crl")
        if crl_path is not None and (crl or crl_path.is_file()):
            try:
                context.load_verify_locations(cafile=crl_path)
            except (OSError, ssl.SSLError):
                raise ConfigurationError(
                    "The database URL's certificate revocation list (sslcrl, PGSSLCRL or "
                    "~/.postgresql/root.crl) cannot be read"
                ) from None
            context.verify_flags |= ssl.VERIFY_CRL_CHECK_CHAIN
    else:
        context.verify_mode = ssl.CERT_NONE
    if mode == "verify-full":
        context.sslobject_class = _LibpqNamedPeer
    _load_client_certificate(context, options)
    minimum = options.get("ssl_min_protocol_version") or os.environ.get("PGSSLMINPROTOCOLVERSION")
    context.minimum_version = _version("ssl_min_protocol_version", minimum or "TLSv1.2")
    maximum = options.get("ssl_max_protocol_version") or os.environ.get("PGSSLMAXPROTOCOLVERSION")
    if maximum:
        context.maximum_version = _version("ssl_max_protocol_version", maximum)
    if ssl.HAS_ALPN:
        context.set_alpn_protocols(["postgresql"])
    return context


def verify_full_context(query: Mapping[str, str]) -> ssl.SSLContext:
    """`tls_context` for ``sslmode=verify-full``."""
    return tls_context("verify-full", query)
