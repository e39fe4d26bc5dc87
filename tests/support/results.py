"""Reading results in assertions."""

from typing import Any

from korva.core.types.result import AuthenticationResult, ErrorCode, Result


def err(result: Result[Any] | AuthenticationResult) -> tuple[ErrorCode, str]:
    """The code and message of a failed result, to compare as one pair."""
    return result.error.code, result.error.message
