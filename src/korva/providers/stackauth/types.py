"""Request bodies of the Stack Auth user endpoints, keyed in the server's camelCase."""

from __future__ import annotations

from typing import TypedDict


class StackAuthUserCreateRequest(TypedDict, total=False):
    primaryEmail: str
    displayName: str
    primaryEmailVerified: bool
    password: str


class StackAuthUserUpdateRequest(TypedDict, total=False):
    primaryEmail: str
    displayName: str
    primaryEmailVerified: bool
