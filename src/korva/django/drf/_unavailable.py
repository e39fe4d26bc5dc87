"""The REST framework answer to an identity store that could not be reached while a credential
was checked: 503, as korva's Django exception mapping answers `ProviderUnavailableError`.

A 401 would tell the client its credential is bad and should be dropped, when it was never
judged. The answer carries a fixed text, never the store's or the driver's words.
"""

from __future__ import annotations

import logging

from rest_framework import exceptions

from korva.core._gateway._base import outage_logged, outage_of
from korva.core.exceptions import ProviderUnavailableError
from korva.django.utils import _UNAVAILABLE_MESSAGE, _log_unavailable


class ProviderUnavailable(exceptions.APIException):
    status_code = 503
    default_detail = _UNAVAILABLE_MESSAGE
    default_code = "provider_unavailable"


def provider_unavailable(
    logger: logging.Logger, what: str, exc: ProviderUnavailableError
) -> ProviderUnavailable:
    """Log the outage met during `what` (the store's own words, no traceback) and give the
    answer to raise. An outage logged already (the middleware's check of the same credential,
    whose answer the authentication takes) is not logged again."""
    if not outage_logged(exc):
        _log_unavailable(logger, what, exc)
    return ProviderUnavailable()


def failed_check(logger: logging.Logger, what: str, exc: Exception) -> ProviderUnavailable | None:
    """The answer to raise for the error `exc` that a credential's check during `what` raised,
    past the refusals the class reads itself: the outage's 503, since the check judged nothing
    (an error nobody expected is logged once, with its traceback); None for korva's own word on
    the credential, which the class refuses as it always has."""
    outage = outage_of(exc, logger, what)
    return None if outage is None else provider_unavailable(logger, what, outage)
