import pytest

from korva.core.exceptions import ConfigurationError
from korva.core.verification import ConfigIssue, VerificationResult, VerificationSeverity


def test_fresh_result_is_valid_and_reports_passed():
    result = VerificationResult()
    assert result.is_valid and not result.has_warnings
    assert result.raise_if_invalid() is None
    assert result.format_report() == (
        "Korva Configuration Verification Report\n"
        + "=" * 42
        + "\n\nStatus: PASSED\nChecks performed: 0\nErrors: 0\nWarnings: 0\n"
    )


@pytest.mark.parametrize(
    ("issue", "text"),
    [
        (ConfigIssue("f", "m"), "f: m"),
        (ConfigIssue("f", "m", suggestion=""), "f: m"),
        (
            ConfigIssue("f", "m", suggestion="do x", env_var_hint="KORVA_X"),
            "f: m\n  Suggestion: do x\n  Environment variable: KORVA_X",
        ),
        (ConfigIssue("f", "m", env_var_hint="KORVA_X"), "f: m\n  Environment variable: KORVA_X"),
    ],
)
def test_issue_text(issue, text):
    assert str(issue) == text


def test_raise_if_invalid_lists_errors_then_warnings():
    result = VerificationResult()
    result.add_error("secret_key", "missing")
    result.add_warning("pool_size", "small")
    with pytest.raises(ConfigurationError) as info:
        result.raise_if_invalid()
    assert str(info.value).split("\n") == [
        "Korva configuration verification failed:",
        "",
        "Errors (1):",
        "  - secret_key: missing",
        "",
        "Warnings (1):",
        "  - pool_size: small",
    ]
    assert info.value.error_code == "configuration_error"
    assert info.value.details == {}


def test_warnings_only_is_valid_and_shows_section():
    result = VerificationResult()
    result.add_warning("a", "b", suggestion="c")
    result.raise_if_invalid()
    report = result.format_report()
    assert "Status: PASSED" in report
    assert "WARNINGS:\n" + "-" * 40 + "\n  [WARN] a: b\n  Suggestion: c\n" in report


def test_report_lists_passed_checks_last_without_trailing_newline():
    result = VerificationResult()
    assert result.format_report(include_passed=True).endswith("\n")
    result.add_check("secret_key_length")
    result.add_error("x", "y")
    report = result.format_report(include_passed=True)
    assert "Status: FAILED" in report and "  [ERROR] x: y\n" in report
    assert report.endswith("CHECKS PERFORMED:\n" + "-" * 40 + "\n  [OK] secret_key_length")


def test_merge_appends_and_list_membership_decides():
    a, b = VerificationResult(), VerificationResult()
    a.add_check("one")
    b.add_check("two")
    b.add_error("e", "bad")
    b.warnings.append(ConfigIssue("w", "counted as warning", VerificationSeverity.ERROR))
    a.merge(b)
    assert a.checks_performed == ["one", "two"]
    assert not a.is_valid and a.has_warnings
    assert len(b.errors) == 1 and b.checks_performed == ["two"]
    assert a.errors[0].severity is VerificationSeverity.ERROR
