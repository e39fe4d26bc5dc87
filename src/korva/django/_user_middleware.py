"""Django's authentication middleware, restoring a session's user with the request at hand."""

from __future__ import annotations

from typing import TYPE_CHECKING

from django.contrib.auth.middleware import AuthenticationMiddleware

from korva.django._sign_in import install_user
from korva.django.middleware import outage_answered

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

__all__ = ["KORVAUserMiddleware"]


class KORVAUserMiddleware(AuthenticationMiddleware):
    """Django's authentication middleware, restoring `request.user` and `await
    request.auser()` with the request at hand, so that korva's backend reads the sign-in its
    session keeps: list it in place of ``django.contrib.auth.middleware.AuthenticationMiddleware``
    (after ``SessionMiddleware``, before every middleware that reads the user). A check of the
    user that met an outage in a middleware after it is answered 503."""

    def process_request(self, request: HttpRequest) -> None:
        super().process_request(request)
        install_user(request)

    def process_response(self, request: HttpRequest, response: HttpResponse) -> HttpResponse:
        return outage_answered(request, response)
