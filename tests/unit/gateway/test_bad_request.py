"""What counts as a web framework's own answer to a bad request, which no wrapper of a check
takes for an outage: Django's, REST framework's and Starlette's 4xx errors, never their server
errors nor anyone else's error. Core recognises them without importing any framework."""

import logging
import subprocess
import sys

import pytest
from django.core.exceptions import (
    BadRequest,
    DisallowedHost,
    PermissionDenied,
    RequestDataTooBig,
)
from django.http import Http404
from django.http.multipartparser import MultiPartParserError
from fastapi import HTTPException as FastAPIHTTPException
from fastapi.exceptions import RequestValidationError, ResponseValidationError
from rest_framework import exceptions as drf
from starlette.exceptions import HTTPException
from support.waiting import HANG_SECONDS

from korva.core._bad_request import is_bad_request
from korva.core._gateway._base import outage_of
from korva.core.exceptions import ProviderUnavailableError

BAD_REQUESTS = [
    DisallowedHost("Invalid HTTP_HOST header"),
    RequestDataTooBig("too big"),
    BadRequest("bad"),
    PermissionDenied(),
    Http404(),
    MultiPartParserError("bad upload"),
    drf.ParseError("JSON parse error"),
    drf.UnsupportedMediaType("text/x", "Unsupported media type"),
    HTTPException(400),
    FastAPIHTTPException(404),
    RequestValidationError([]),
]
NOT_BAD_REQUESTS = [
    drf.APIException("A server error occurred."),  # 500
    HTTPException(503),
    ResponseValidationError([]),  # the application's own response
    RuntimeError("a fault"),
    ProviderUnavailableError("down"),
]


@pytest.mark.parametrize("error", BAD_REQUESTS, ids=lambda e: type(e).__name__)
def test_a_frameworks_answer_to_a_bad_request_is_raised_again_as_it_is(error):
    assert is_bad_request(error)
    with pytest.raises(type(error)) as raised:
        outage_of(error, logging.getLogger(__name__), "a check")
    assert raised.value is error


@pytest.mark.parametrize("error", NOT_BAD_REQUESTS, ids=lambda e: type(e).__name__)
def test_other_errors_are_no_bad_request(error):
    assert not is_bad_request(error)


def test_core_imports_no_framework():
    code = (
        "import sys\n"
        "import korva.core.gateway, korva.core._bad_request\n"
        "loaded = {'django', 'rest_framework', 'starlette', 'fastapi'} & set(sys.modules)\n"
        "assert not loaded, loaded\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=HANG_SECONDS)
