from django.contrib.auth.models import AbstractUser
from django.db import models


class Member(AbstractUser):
    """The project's user model, with a link column for the identity's id."""

    korva_id = models.CharField(max_length=255, null=True, blank=True, unique=True)
