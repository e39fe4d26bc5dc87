"""Findings of deployment-time configuration checks, as a report or as one exception."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import StrEnum

__all__ = ["ConfigIssue", "VerificationResult", "VerificationSeverity"]

_RULE = "-" * 40


class VerificationSeverity(StrEnum):
    ERROR = "error"
    WARNING = "warning"


@dataclass
class ConfigIssue:
    field: str
    message: str
    severity: VerificationSeverity = VerificationSeverity.ERROR
    suggestion: str | None = None
    env_var_hint: str | None = None

    def __str__(self) -> str:
        lines = [f"{self.field}: {self.message}"]
        if self.suggestion:
            lines.append(f"  Suggestion: {self.suggestion}")
        if self.env_var_hint:
            lines.append(f"  Environment variable: {self.env_var_hint}")
        return "\n".join(lines)


@dataclass
class VerificationResult:
    errors: list[ConfigIssue] = field(default_factory=list)
    warnings: list[ConfigIssue] = field(default_factory=list)
    checks_performed: list[str] = field(default_factory=list)

    @property
    def is_valid(self) -> bool:
        return not self.errors

    @property
    def has_warnings(self) -> bool:
        return bool(self.warnings)

    def add_error(
        self,
        field: str,
        message: str,
        suggestion: str | None = None,
        env_var_hint: str | None = None,
    ) -> None:
        self.errors.append(
            ConfigIssue(
                field=field,
                message=message,
                severity=VerificationSeverity.ERROR,
                suggestion=suggestion,
                env_var_hint=env_var_hint,
            )
        )

    def add_warning(
        self,
        field: str,
        message: str,
        suggestion: str | None = None,
        env_var_hint: str | None = None,
    ) -> None:
        self.warnings.append(
            ConfigIssue(
                field=field,
                message=message,
                severity=VerificationSeverity.WARNING,
                suggestion=suggestion,
                env_var_hint=env_var_hint,
            )
        )

    def add_check(self, check_name: str) -> None:
        self.checks_performed.append(check_name)

    def merge(self, other: VerificationResult) -> None:
        self.errors.extend(other.errors)
        self.warnings.extend(other.warnings)
        self.checks_performed.extend(other.checks_performed)

    def raise_if_invalid(self) -> None:
        if self.is_valid:
            return None
        from korva.core.exceptions import ConfigurationError

        lines = ["Korva configuration verification failed:", "", f"Errors ({len(self.errors)}):"]
        lines.extend(f"  - {issue}" for issue in self.errors)
        if self.warnings:
            lines.extend(["", f"Warnings ({len(self.warnings)}):"])
            lines.extend(f"  - {issue}" for issue in self.warnings)
        raise ConfigurationError("\n".join(lines))

    def format_report(self, include_passed: bool = False) -> str:
        lines = [
            "Korva Configuration Verification Report",
            "=" * 42,
            "",
            "Status: PASSED" if self.is_valid else "Status: FAILED",
            f"Checks performed: {len(self.checks_performed)}",
            f"Errors: {len(self.errors)}",
            f"Warnings: {len(self.warnings)}",
            "",
        ]
        if self.errors:
            lines.extend(["ERRORS:", _RULE])
            lines.extend(f"  [ERROR] {issue}" for issue in self.errors)
            lines.append("")
        if self.warnings:
            lines.extend(["WARNINGS:", _RULE])
            lines.extend(f"  [WARN] {issue}" for issue in self.warnings)
            lines.append("")
        if include_passed and self.checks_performed:
            lines.extend(["CHECKS PERFORMED:", _RULE])
            lines.extend(f"  [OK] {name}" for name in self.checks_performed)
        return "\n".join(lines)
