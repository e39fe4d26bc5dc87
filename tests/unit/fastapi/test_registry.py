import logging

import pytest
from fastapi import FastAPI, Request
from fastapi.testclient import TestClient
from support.gateway_fakes import ORG
from support.waiting import HANG_SECONDS

import korva
import korva.fastapi as pkg
from korva.core.exceptions import ConfigurationError
from korva.fastapi import dependencies as deps
from korva.fastapi import dpop as dpop_mod
from korva.fastapi import exception_handlers as handlers


def test_registration_lifecycle(gateway):
    with pytest.raises(ConfigurationError) as info:
        deps.get_iam_gateway()
    assert str(info.value) == (
        "IAMGateway not configured. Call set_iam_gateway() during app startup."
    )
    deps.set_iam_gateway(gateway, default_organization_id=ORG)
    assert deps.get_iam_gateway() is gateway
    assert deps.get_default_organization_id() == ORG
    # A new registration without a default drops the earlier default.
    deps.set_iam_gateway(gateway)
    assert deps.get_default_organization_id() is None
    with pytest.raises(ConfigurationError, match="^organization_id is required. Either pass"):
        deps._resolve_organization_id(None)
    deps.reset_global_state()
    with pytest.raises(ConfigurationError):
        deps.get_iam_gateway()


def test_resolve_organization_keeps_empty_text(gateway):
    deps.set_iam_gateway(gateway, default_organization_id=ORG)
    assert deps._resolve_organization_id("") == ""
    assert deps._resolve_organization_id(None) == ORG
    assert deps._resolve_organization_id("other") == "other"


@pytest.mark.parametrize(
    ("header", "token"),
    [
        ("Bearer abc", "abc"),
        ("bearer AbC", "AbC"),
        ("DPoP abc", "abc"),
        ("DPOP abc", "abc"),
        ("  Bearer \t  abc  ", "abc"),
        ("Basic abc", None),
        ("Bearer", None),
        ("Bearer a b", None),
        ("", None),
        (None, None),
    ],
)
def test_token_extraction(header, token):
    assert deps._extract_token_from_header(header) == token
    assert dpop_mod._extract_dpop_token_from_header(header) == token


@pytest.mark.parametrize(
    ("header", "is_dpop"),
    [("DPoP abc", True), ("dpop abc", True), ("Bearer abc", False), ("DPoP", False), (None, False)],
)
def test_dpop_scheme(header, is_dpop):
    assert dpop_mod._is_dpop_scheme(header) is is_dpop


@pytest.mark.parametrize(
    ("value", "key"), [(None, None), ("", None), ("   ", None), (" k ", " k ")]
)
def test_api_key_extraction(value, key):
    assert deps._extract_api_key_from_header(value) == key


def test_request_state_never_falls_back_to_registration(gateway):
    deps.set_iam_gateway(gateway, default_organization_id=ORG)
    app = FastAPI()
    seen = {}

    @app.get("/")
    async def endpoint(request: Request):
        seen["org"] = deps.get_org_id_from_request(request)
        try:
            deps.get_gateway_from_request(request)
        except ConfigurationError as exc:
            seen["error"] = str(exc)
        request.app.state.iam_gateway = None  # set to none counts as absent
        try:
            deps.get_gateway_from_request(request)
        except ConfigurationError:
            seen["none_refused"] = True
        request.app.state.iam_gateway = gateway
        request.app.state.default_organization_id = "app-org"
        seen["same"] = deps.get_gateway_from_request(request) is gateway
        seen["app_org"] = deps.get_org_id_from_request(request)
        return {}

    TestClient(app).get("/")
    assert seen == {
        "org": None,
        "error": "IAMGateway not configured in app.state. Set app.state.iam_gateway during "
        "startup.",
        "none_refused": True,
        "same": True,
        "app_org": "app-org",
    }


def test_package_exports():
    assert len(pkg.__all__) == 36 and len(set(pkg.__all__)) == 36
    assert pkg.__all__[:4] == [
        "get_iam_gateway",
        "set_iam_gateway",
        "get_default_organization_id",
        "add_exception_handlers",
    ]
    assert pkg.__all__[-4:] == [
        "require_master_key",
        "require_client_key",
        "require_user_key",
        "require_service_key",
    ]
    namespace: dict = {}
    exec("from korva.fastapi import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(pkg.__all__)
    for name in pkg.__all__:
        source = (
            handlers
            if name == "add_exception_handlers"
            else dpop_mod
            if name.endswith("_with_dpop")
            else deps
        )
        assert getattr(pkg, name) is getattr(source, name), name
    for private in ("IAMDependencies", "reset_global_state", "get_gateway_from_request"):
        with pytest.raises(ImportError):
            exec(f"from korva.fastapi import {private}", {})
    assert not hasattr(korva, "fastapi") or korva.fastapi is pkg
    for module in (deps, dpop_mod, handlers):
        assert not hasattr(module, "__all__")
    assert deps.logger.name == "korva.fastapi.dependencies"
    assert logging.getLogger("korva.fastapi.exception_handlers") is handlers.logger


def test_fastapi_is_loaded_only_by_the_integration():
    import subprocess
    import sys

    code = (
        "import sys, korva\n"
        "assert 'fastapi' not in sys.modules and 'korva.fastapi' not in sys.modules\n"
        "sys.modules['fastapi'] = None  # as if it were not installed\n"
        "try:\n"
        "    import korva.fastapi\n"
        "except ImportError as exc:\n"
        "    assert exc.name == 'fastapi', exc\n"
        "else:\n"
        "    raise AssertionError('imported without FastAPI')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=HANG_SECONDS)
