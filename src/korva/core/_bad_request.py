"""The web framework's own answer to a bad request, met while korva checked a credential.

Django refuses a request's Host (`DisallowedHost`) when korva's DPoP check builds the proof's
URL; a body over the size limit, a malformed upload, a REST framework `ParseError`, a Starlette
`HTTPException` with a 4xx status are the same kind: the framework's answer to the client, which
it gives itself (Django's 400, logged on its ``django.security`` loggers). Such an error is
neither an outage nor korva's word on the credential, so no wrapper of a check may turn it into
a 503, a refusal or an anonymous request: they raise it again as it is.

Core imports no framework: a class is looked up only in modules already loaded, and an error of
a framework that was never imported cannot exist.
"""

from __future__ import annotations

import sys

__all__ = ["is_bad_request", "let_bad_request_through"]

# (module, class, whether its instance is a bad request only with a 4xx `status_code`)
_BAD_REQUEST_ERRORS = (
    # Django answers these itself: 400, 400, 403, 404 and 400.
    ("django.core.exceptions", "SuspiciousOperation", False),
    ("django.core.exceptions", "BadRequest", False),
    ("django.core.exceptions", "PermissionDenied", False),
    ("django.http.response", "Http404", False),
    ("django.http.multipartparser", "MultiPartParserError", False),
    ("rest_framework.exceptions", "APIException", True),
    ("starlette.exceptions", "HTTPException", True),
    ("fastapi.exceptions", "RequestValidationError", False),
    ("fastapi.exceptions", "WebSocketRequestValidationError", False),
)


def is_bad_request(exc: BaseException) -> bool:
    """Whether `exc` is Django's, REST framework's, Starlette's or FastAPI's own answer to a bad
    request (a 4xx it gives itself)."""
    for module, name, by_status in _BAD_REQUEST_ERRORS:
        kind = getattr(sys.modules.get(module), name, None)
        if not isinstance(kind, type) or not isinstance(exc, kind):
            continue
        if not by_status:
            return True
        status = getattr(exc, "status_code", None)
        return isinstance(status, int) and 400 <= status < 500
    return False


def let_bad_request_through(exc: BaseException) -> None:
    """Raise `exc` again, as it is, when it is the framework's answer to a bad request
    (`is_bad_request`); otherwise return."""
    if is_bad_request(exc):
        raise exc
