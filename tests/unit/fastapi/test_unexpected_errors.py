"""A credential or permission check that fails with an error that is not korva's (a provider's
bug, a fault of the system behind it) judged nothing: every FastAPI dependency raises it as
`ProviderUnavailableError`, which the handlers answer 503 without a challenge, never a 401, a
403 or the server's 500, and it is logged once, with its traceback. The framework's own answer to
a bad request, met there, is no outage: it stands."""

import logging

import pytest
from fastapi.exceptions import RequestValidationError
from starlette.exceptions import HTTPException
from support.fastapi_support import add_route, assert_outage, bearer
from support.gateway_fakes import ORG, FakeDPoPProvider

from korva.fastapi import (
    get_api_key_identity,
    get_api_key_identity_with_dpop,
    get_current_agent,
    get_current_user,
    get_current_user_with_dpop,
    require_agent_scope,
    require_api_key_scope,
    require_permission,
)
from korva.fastapi.dependencies import IAMDependencies

GATEWAY = "korva.core.gateway"
DEPENDENCIES = "korva.fastapi.dependencies"
DPOP = "korva.fastapi.dpop"

# (the dependency, the failing provider ("dpop" for the DPoP provider) and method, the
# credential it reads, who logs the fault)
CHECKS = {
    "current user": (get_current_user, "validate_session", "session", GATEWAY),
    "app's user": (IAMDependencies().get_current_user, "validate_session", "session", GATEWAY),
    "permission": (require_permission("doc:write"), "check_permission", "session", DEPENDENCIES),
    "API key": (get_api_key_identity, "validate_api_key", "api key", DEPENDENCIES),
    "key scope": (require_api_key_scope("doc:read"), "validate_api_key", "api key", DEPENDENCIES),
    "agent": (get_current_agent, "get_agent", "agent", DEPENDENCIES),
    "agent scope": (
        require_agent_scope("docs:read"),
        "validate_delegation_token",
        "agent",
        DEPENDENCIES,
    ),
    "DPoP session": (get_current_user_with_dpop, "dpop.validate_dpop_proof", "dpop", DPOP),
    "DPoP key": (get_api_key_identity_with_dpop, "validate_api_key", "api key", DPOP),
}


@pytest.fixture
def dpop():
    return FakeDPoPProvider()


@pytest.fixture
def served(app, registered, dpop):
    """The registered gateway, with a DPoP provider, in the application's state too."""
    registered._dpop_provider = dpop
    app.state.iam_gateway = registered
    app.state.default_organization_id = ORG
    return registered


async def guarded(app, client, provider, dpop, sign_in, delegate, name, error):
    """The answer of a route behind the dependency `name` whose check raises `error`."""
    dependency, method, kind, _ = CHECKS[name]
    _, token = await sign_in()
    headers = {
        "session": bearer(token),
        "api key": {"X-API-Key": "korva_" + "k" * 43},
        "agent": {"X-Delegation-Token": (await delegate())[1]},
        "dpop": {"Authorization": f"DPoP {token}", "DPoP": "a proof"},
    }[kind]
    owner, method = (
        (dpop, method.split(".")[1]) if method.startswith("dpop.") else (provider, method)
    )

    async def broken(*args, **kwargs):
        raise error

    setattr(owner, method, broken)
    add_route(app, "/guarded", dependency)
    return await client.get("/guarded", headers=headers)


def korva_lines(caplog) -> list[logging.LogRecord]:
    return [
        r for r in caplog.records if r.name.startswith("korva") and r.levelno >= logging.WARNING
    ]


@pytest.mark.parametrize("name", list(CHECKS))
async def test_a_check_that_failed_is_answered_as_an_outage(
    app, client, served, provider, dpop, sign_in, delegate, caplog, name
):
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = await guarded(
            app, client, provider, dpop, sign_in, delegate, name, RuntimeError("a fault")
        )
    assert_outage(response)
    (record,) = korva_lines(caplog)
    assert (record.name, record.levelno) == (CHECKS[name][3], logging.ERROR)
    assert record.getMessage().startswith("Unexpected error during ")
    assert isinstance(record.exc_info[1], RuntimeError)


# The framework's own answers to a bad request, and what it answers them with.
BAD_REQUESTS = {
    "HTTPException 400": (lambda: HTTPException(400, "Bad request"), 400),
    "request validation": (lambda: RequestValidationError([]), 422),
}


@pytest.mark.parametrize("name", list(CHECKS))
@pytest.mark.parametrize("bad", list(BAD_REQUESTS))
async def test_the_frameworks_answer_to_a_bad_request_stands(
    app, client, served, provider, dpop, sign_in, delegate, caplog, name, bad
):
    """Starlette's or FastAPI's error for a bad request, met in a check, is no outage: the
    framework answers it as it does anywhere else, and korva logs nothing."""
    error, status = BAD_REQUESTS[bad]
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = await guarded(app, client, provider, dpop, sign_in, delegate, name, error())
    assert response.status_code == status
    assert korva_lines(caplog) == []


async def test_a_store_out_of_reach_is_an_outage_in_one_line(
    app, client, registered, provider, caplog
):
    """A provider that lets its connection's error out: the outage, logged as any outage is, in
    one line without a traceback or the error's words."""

    async def unreachable(*args, **kwargs):
        raise ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5432)")

    provider.validate_api_key = unreachable
    add_route(app, "/guarded", get_api_key_identity)
    with caplog.at_level(logging.DEBUG, logger="korva"):
        response = await client.get("/guarded", headers={"X-API-Key": "korva_" + "k" * 43})
    assert_outage(response)
    (record,) = [r for r in caplog.records if r.name.startswith("korva")]
    assert record.levelno == logging.WARNING and record.exc_info is None
    assert "5432" not in caplog.text
