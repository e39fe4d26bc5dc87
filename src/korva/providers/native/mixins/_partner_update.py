"""Checking a partner update and working out what it changes.

The checks refuse with a VALIDATION_ERROR result (None where the value passes); the diff is the
triple of column values to write, the changed fields' old values and their new values.
"""

from __future__ import annotations

import ipaddress
from typing import Any
from urllib.parse import urlparse

from korva.core.types.result import ErrorCode, Result
from korva.core.types.sso import CLEAR_PARTNER_FIELD
from korva.providers.native.mixins._partner_rows import json_text

UPDATE_LIST_MAX_ENTRIES = 100
UPDATE_ENTRY_MAX_LEN = 2048
UPDATE_METADATA_MAX_BYTES = 65536
ALLOWED_ORIGIN_SCHEMES = frozenset({"http", "https"})

# (column values to write, old values by field, new values by field)
Diff = tuple[dict[str, Any], dict[str, Any], dict[str, Any]]


def _invalid(message: str, **details: Any) -> Result[None]:
    return Result.err_from_code(ErrorCode.VALIDATION_ERROR, message, details=details or None)


# -- checks ----------------------------------------------------------------------------------


def check_list_caps(values: list[str], field: str) -> Result[None] | None:
    if len(values) > UPDATE_LIST_MAX_ENTRIES:
        return _invalid(
            f"{field} exceeds maximum of {UPDATE_LIST_MAX_ENTRIES} entries",
            field=field,
            count=len(values),
        )
    for value in values:
        if not isinstance(value, str) or len(value) > UPDATE_ENTRY_MAX_LEN:
            return _invalid(
                f"{field} entry exceeds maximum length of {UPDATE_ENTRY_MAX_LEN}", field=field
            )
    return None


def check_origin_entries(origins: list[str]) -> Result[None] | None:
    """Each origin an http/https URL with a host, no userinfo and no surrounding blanks."""
    for origin in origins:
        if not origin.strip():
            return _invalid("allowed_origins entries must not be empty")
        if origin != origin.strip():
            return _invalid(
                f"allowed_origins entry has leading/trailing whitespace: {origin!r}",
                invalid_origin=origin,
            )
        try:
            parsed = urlparse(origin)
        except ValueError:
            # The splitter refuses some network locations outright (an unclosed "[", say):
            # such an entry is no http/https origin either.
            parsed = None
        if (
            parsed is None
            or parsed.scheme.lower() not in ALLOWED_ORIGIN_SCHEMES
            or not parsed.netloc
        ):
            return _invalid(
                f"Invalid origin in allowed_origins: {origin} (must be http/https URL)",
                invalid_origin=origin,
            )
        if "@" in parsed.netloc:
            return _invalid(
                f"allowed_origins entry must not embed userinfo: {origin}",
                invalid_origin=origin,
            )
    return None


def check_cidr_entries(cidrs: list[str]) -> Result[None] | None:
    for cidr in cidrs:
        try:
            ipaddress.ip_network(cidr, strict=False)
        except ValueError:
            return _invalid(f"Invalid CIDR in allowed_source_ips: {cidr}", invalid_cidr=cidr)
    return None


def check_string_entries(values: list[str], field: str) -> Result[None] | None:
    for value in values:
        if not value.strip():
            return _invalid(f"{field} entries must not be empty", field=field)
        if value != value.strip():
            return _invalid(
                f"{field} entry has leading/trailing whitespace: {value!r}",
                field=field,
                entry=value,
            )
    return None


def check_metadata_size(metadata: dict[str, Any]) -> Result[None] | None:
    try:
        serialized = json_text(metadata)
    except (TypeError, ValueError, RecursionError) as exc:
        return _invalid(f"metadata is not JSON-serializable: {exc}")
    if len(serialized.encode("utf-8")) > UPDATE_METADATA_MAX_BYTES:
        return _invalid(
            f"metadata exceeds maximum serialized size of {UPDATE_METADATA_MAX_BYTES} bytes"
        )
    return None


# -- the diff --------------------------------------------------------------------------------


def empty_diff() -> Diff:
    return ({}, {}, {})


def record_change(
    diff: Diff, public_name: str, column: str, before_value: Any, after_value: Any
) -> None:
    update_values, before, after = diff
    before[public_name] = before_value
    after[public_name] = after_value
    update_values[column] = after_value


def replaced_json(new_value: Any) -> str | None:
    """The stored text of a list or mapping that replaces the old one (empty clears it)."""
    return json_text(new_value) if new_value else None


def tri_state_json(new_value: Any) -> str | None:
    """The stored text of an allowlist that may be cleared to "no restriction"."""
    return None if new_value is CLEAR_PARTNER_FIELD else json_text(new_value)
