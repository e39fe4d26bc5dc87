"""create_access_token / decode_access_token over the engine's JWS core."""

import base64
import json
from datetime import UTC, datetime, timedelta

import pytest

from korva import _engine
from korva.providers.native import utils
from korva.providers.native.utils import (
    ALLOWED_JWT_ALGORITHMS,
    create_access_token,
    decode_access_token,
)

SECRET = "s" * 64
JoseError = _engine.JoseError


def segments(token):
    def part(i):
        raw = token.split(".")[i]
        return json.loads(base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)))

    return part(0), part(1)


def test_functions_are_plain_rebindable_module_attributes(monkeypatch):
    assert ALLOWED_JWT_ALGORITHMS == ["HS256", "HS384", "HS512"]
    monkeypatch.setattr(utils, "create_access_token", lambda *a, **k: "stub")
    assert utils.create_access_token({}, SECRET) == "stub"


def test_create_adds_exp_and_leaves_data_alone():
    data = {"sub": "user-1", "org": "o", "exp": 1}
    token = create_access_token(data, SECRET)
    assert data == {"sub": "user-1", "org": "o", "exp": 1}
    header, payload = segments(token)
    assert header["alg"] == "HS256"
    assert set(payload) == {"sub", "org", "exp"}
    ahead = payload["exp"] - datetime.now(UTC).timestamp()
    assert 14 * 60 < ahead <= 15 * 60


@pytest.mark.parametrize(
    "delta, minutes", [(None, 15), (timedelta(0), 15), (timedelta(hours=1), 60)]
)
def test_expiry(delta, minutes):
    _, payload = segments(create_access_token({"sub": "u"}, SECRET, expires_delta=delta))
    ahead = payload["exp"] - datetime.now(UTC).timestamp()
    assert (minutes - 1) * 60 < ahead <= minutes * 60


@pytest.mark.parametrize("alg", ["HS256", "HS384", "HS512"])
def test_round_trip_each_algorithm(alg):
    token = create_access_token({"sub": "u", "jti": "s1"}, SECRET, algorithm=alg)
    assert segments(token)[0]["alg"] == alg
    payload = decode_access_token(token, SECRET)
    assert payload["sub"] == "u" and payload["jti"] == "s1"
    assert isinstance(payload["exp"], int)


def test_expired_wrong_key_and_restricted_list():
    expired = create_access_token({"sub": "u"}, SECRET, expires_delta=timedelta(seconds=-1))
    with pytest.raises(JoseError):
        decode_access_token(expired, SECRET)
    token = create_access_token({"sub": "u"}, SECRET)
    with pytest.raises(JoseError):
        decode_access_token(token, "another-secret")
    with pytest.raises(JoseError):
        decode_access_token(token, SECRET, algorithms=["HS512"])


def test_exp_and_sub_required():
    no_sub = create_access_token({"org": "o"}, SECRET)
    with pytest.raises(JoseError):
        decode_access_token(no_sub, SECRET)
    no_exp = _engine.jwt_encode({"sub": "u"}, SECRET)
    with pytest.raises(JoseError):
        decode_access_token(no_exp, SECRET)


def test_unexpected_audience_refused():
    token = create_access_token({"sub": "u", "aud": "someone"}, SECRET)
    with pytest.raises(JoseError):
        decode_access_token(token, SECRET)


def test_unsigned_token_refused():
    def b64(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()

    exp = int((datetime.now(UTC) + timedelta(minutes=5)).timestamp())
    token = f"{b64({'alg': 'none', 'typ': 'JWT'})}.{b64({'sub': 'u', 'exp': exp})}."
    with pytest.raises(JoseError):
        decode_access_token(token, SECRET)


@pytest.mark.parametrize(
    "algorithms, message",
    [
        (["HS256", "none"], "The 'none' algorithm is not allowed for security reasons"),
        (["NoNe"], "The 'none' algorithm is not allowed for security reasons"),
        (["RS256", "none"], "The 'none' algorithm is not allowed for security reasons"),
        (
            ["RS256"],
            "Algorithm 'RS256' is not in the allowed list: ['HS256', 'HS384', 'HS512']",
        ),
        (
            ["hs256"],
            "Algorithm 'hs256' is not in the allowed list: ['HS256', 'HS384', 'HS512']",
        ),
    ],
)
def test_algorithm_list_checks_run_before_the_token(algorithms, message):
    token = create_access_token({"sub": "u"}, SECRET)
    with pytest.raises(ValueError) as info:
        decode_access_token(token, SECRET, algorithms=algorithms)
    assert str(info.value) == message
    assert not isinstance(info.value, JoseError)


def test_allowed_list_read_at_each_call(monkeypatch):
    monkeypatch.setattr(utils, "ALLOWED_JWT_ALGORITHMS", ["HS512"])
    token = create_access_token({"sub": "u"}, SECRET, algorithm="HS256")
    with pytest.raises(JoseError):
        decode_access_token(token, SECRET)


def test_unknown_signing_algorithm_is_the_engine_error():
    with pytest.raises(JoseError):
        create_access_token({"sub": "u"}, SECRET, algorithm="HS999")
