"""The link between a Django account and the korva identity it belongs to."""

from __future__ import annotations

from django.conf import settings
from django.db import models

__all__ = ["IdentityLink"]


class IdentityLink(models.Model):
    """One Django account per korva identity and one identity per account, kept by korva itself
    so that it holds whatever the project's user model looks like."""

    user = models.OneToOneField(
        settings.AUTH_USER_MODEL, on_delete=models.CASCADE, related_name="+"
    )
    korva_user_id = models.CharField(max_length=255, unique=True)
    organization_id = models.CharField(max_length=255, null=True, blank=True)
    linked_at = models.DateTimeField(auto_now_add=True)

    class Meta:
        verbose_name = "korva identity link"

    def __str__(self) -> str:
        return f"{self.user_id} -> {self.korva_user_id}"
