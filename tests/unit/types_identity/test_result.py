import dataclasses

import pytest

from korva.core.types.result import Error, ErrorCode, Result


class TestErrorCode:
    def test_members_in_order(self):
        names = [m.name for m in ErrorCode]
        assert len(names) == 54
        assert names[:5] == [
            "NO_AUTH_PROVIDER",
            "NO_USER_STORE",
            "NO_SESSION_PROVIDER",
            "CONFIGURATION_ERROR",
            "AUTHENTICATION_FAILED",
        ]
        assert names[24:28] == [
            "INVALID_DPOP_PROOF",
            "DPOP_NONCE_REQUIRED",
            "DPOP_KEY_MISMATCH",
            "DPOP_REQUIRED",
        ]
        assert names[-3:] == ["INTERNAL_ERROR", "VALIDATION_ERROR", "INVALID_STATE"]
        assert len({m.value for m in ErrorCode}) == 54

    def test_values_are_lower_case_names_except_dpop_nonce(self):
        odd = {m.name: m.value for m in ErrorCode if m.value != m.name.lower()}
        assert odd == {"DPOP_NONCE_REQUIRED": "use_dpop_nonce"}

    def test_lookup_and_string_forms(self):
        assert ErrorCode.MFA_REQUIRED == "mfa_required"
        assert ErrorCode("use_dpop_nonce") is ErrorCode.DPOP_NONCE_REQUIRED
        with pytest.raises(ValueError):
            ErrorCode("dpop_nonce_required")
        assert ErrorCode["INVALID_TOKEN"] is ErrorCode.INVALID_TOKEN
        assert str(ErrorCode.INVALID_TOKEN) == "ErrorCode.INVALID_TOKEN"
        assert f"{ErrorCode.INVALID_TOKEN}" == "ErrorCode.INVALID_TOKEN"
        assert ErrorCode.INVALID_TOKEN.value == "invalid_token"
        assert {"invalid_token": 1}[ErrorCode.INVALID_TOKEN] == 1


class TestError:
    def test_from_code_falls_back_to_value(self):
        for message in (None, ""):
            e = Error.from_code(ErrorCode.USER_NOT_FOUND, message)
            assert (e.message, e.details, e.cause) == ("user_not_found", {}, None)
        assert Error.from_code(ErrorCode.NO_AUTH_PROVIDER).message == "no_auth_provider"
        assert Error.from_code(ErrorCode.USER_NOT_FOUND, "gone").message == "gone"

    def test_from_exception(self):
        exc = RuntimeError()
        e = Error.from_exception(exc)
        assert (e.code, e.message, e.details) == (ErrorCode.INTERNAL_ERROR, "", {})
        assert e.cause is exc
        e = Error.from_exception(KeyError("k"), ErrorCode.PROVIDER_ERROR)
        assert (e.code, e.message) == (ErrorCode.PROVIDER_ERROR, "'k'")

    def test_a_database_error_keeps_its_text_with_the_cause(self):
        from sqlalchemy.exc import DataError

        class DriverError(Exception):  # a driver's exception, by the package it comes from
            __module__ = "asyncpg.exceptions"

        for exc in (
            DataError("INSERT INTO korva.users ... VALUES ($1)", {}, ValueError("too long")),
            DriverError("value too long for type character varying(100)"),
        ):
            e = Error.from_exception(exc, ErrorCode.INTERNAL_ERROR)
            assert e.message == "Database operation failed" and e.cause is exc
            assert Result.err_from_exception(exc).error.message == "Database operation failed"

    @pytest.mark.parametrize("factory", [Error.from_code, Error.from_exception])
    def test_details_identity(self, factory):
        first = ValueError("x") if factory is Error.from_exception else ErrorCode.INVALID_STATE
        empty: dict = {}
        assert factory(first, details=empty).details is not empty
        full = {"a": 1}
        e = factory(first, details=full)
        assert e.details is full
        full["b"] = 2
        assert e.details == {"a": 1, "b": 2}

    def test_subclass_factories_return_subclass(self):
        class MyError(Error):
            pass

        assert type(MyError.from_code(ErrorCode.INVALID_STATE)) is MyError
        assert type(MyError.from_exception(ValueError())) is MyError

    def test_frozen_equal_unhashable_unvalidated(self):
        cause = ValueError("c")
        a = Error(ErrorCode.INVALID_TOKEN, "m", {"k": 1}, cause)
        b = Error(ErrorCode.INVALID_TOKEN, "m", {"k": 1}, cause)
        assert a == b
        assert a != ("invalid_token", "m", {"k": 1}, cause)
        with pytest.raises(TypeError):
            hash(a)
        with pytest.raises(dataclasses.FrozenInstanceError):
            a.message = "other"
        assert Error("plain", "m").code == "plain"
        with pytest.raises(AttributeError):
            Error.from_code("plain")


def _failure(message="User not found"):
    return Result.err_from_code(ErrorCode.USER_NOT_FOUND, message)


class TestResult:
    def test_empty_and_ok_none_are_equal_successes(self):
        for r in (Result(), Result.ok(None)):
            assert r.is_ok is True and r.is_err is False
            assert r.value is None and r.unwrap() is None and r.unwrap_or(5) is None
        assert Result() == Result.ok(None)
        assert Result.ok([1]) == Result.ok([1])

    def test_both_fields_set_is_failure(self):
        r = Result(1, Error(ErrorCode.INVALID_STATE, "bad"))
        assert r.is_err is True and r.is_ok is False
        with pytest.raises(ValueError, match="^Cannot get value from error Result: bad$"):
            _ = r.value
        assert r.unwrap_or(7) == 7

    def test_failure_texts(self):
        r = _failure()
        expected = "Cannot get value from error Result: User not found"
        for read in (lambda: r.value, r.unwrap):
            with pytest.raises(ValueError) as info:
                read()
            assert str(info.value) == expected
        assert r.error.details == {} and r.error.cause is None
        assert _failure("").error.message == ""

    def test_error_on_success(self):
        with pytest.raises(ValueError) as info:
            _ = Result.ok(1).error
        assert str(info.value) == "Cannot get error from success Result"

    def test_err_from_exception(self):
        exc = OSError("disk")
        r = Result.err_from_exception(exc, ErrorCode.PROVIDER_ERROR, {"x": 1})
        assert r.error == Error(ErrorCode.PROVIDER_ERROR, "disk", {"x": 1}, exc)

    def test_unwrap_or_else(self):
        assert Result.ok(3).unwrap_or_else(lambda e: pytest.fail("called")) == 3
        seen = []
        r = _failure()
        assert r.unwrap_or_else(lambda e: seen.append(e) or "d") == "d"
        assert seen == [r.error]

    def test_map(self):
        r = _failure()
        mapped = r.map(lambda v: pytest.fail("called"))
        assert mapped is not r and mapped.error is r.error
        ok = Result.ok(2).map(lambda v: v * 10)
        assert ok == Result.ok(20)

    def test_map_err(self):
        ok = Result.ok([1])
        same = ok.map_err(lambda e: pytest.fail("called"))
        assert same is not ok and same == ok and same._value is ok._value
        new = Error.from_code(ErrorCode.INTERNAL_ERROR)
        assert _failure().map_err(lambda e: new).error is new

    def test_and_then_and_or_else(self):
        r = _failure()
        chained = r.and_then(lambda v: pytest.fail("called"))
        assert chained.error is r.error
        assert Result.ok(1).and_then(lambda v: "not a result") == "not a result"
        ok = Result.ok(1)
        assert ok.or_else(lambda e: pytest.fail("called")) is ok
        assert r.or_else(lambda e: 42) == 42

    def test_callbacks_propagate(self):
        def boom(_):
            raise LookupError("boom")

        for call in (
            lambda: Result.ok(1).map(boom),
            lambda: Result.ok(1).and_then(boom),
            lambda: _failure().map_err(boom),
            lambda: _failure().or_else(boom),
            lambda: _failure().unwrap_or_else(boom),
        ):
            with pytest.raises(LookupError):
                call()

    def test_subclass_constructors_and_plain_combinators(self):
        class Sub(Result):
            pass

        assert type(Sub.ok(1)) is Sub
        assert type(Sub.err_from_code(ErrorCode.INVALID_STATE, "m")) is Sub
        assert type(Sub.ok(1).map(str)) is Result
        s = Sub.ok(1)
        assert s.or_else(lambda e: None) is s

    def test_truthy_and_unhashable(self):
        for r in (Result.ok(None), _failure()):
            assert bool(r) is True
            with pytest.raises(TypeError):
                hash(r)

    def test_state_follows_reassignment(self):
        r = Result.ok(1)
        r._error = Error(ErrorCode.INVALID_STATE, "late")
        assert r.is_err


class TestFailureNeverSuccess:
    @pytest.mark.parametrize(
        "make",
        [
            lambda: Result.err(None),
            lambda: _failure().map_err(lambda e: None),
        ],
        ids=["err-None", "map_err-None"],
    )
    def test_missing_error_is_refused(self, make):
        with pytest.raises(TypeError):
            make()

    @pytest.mark.parametrize(
        "make",
        [
            lambda: Result.err(Error(ErrorCode.INVALID_TOKEN, "m")),
            lambda: Result.err_from_code(ErrorCode.INVALID_TOKEN, ""),
            lambda: Result.err_from_exception(ValueError()),
        ],
    )
    def test_failure_constructors_yield_failures(self, make):
        assert make().is_err is True
