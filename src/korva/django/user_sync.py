"""Mirroring of the gateway's users into the Django project's user model."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any

from korva.core._gateway._base import unexpected_outage
from korva.django.conf import get_settings

if TYPE_CHECKING:
    from korva.core.types.user import User

logger = logging.getLogger(__name__)

__all__ = ["UserSynchronizer", "get_user_synchronizer", "reset_user_synchronizer"]

_LINK_FIELDS = ("korva_id", "external_id", "iam_id", "sso_id")
_DEFAULT_CREATE_MAPPING = ("email", "username", "first_name", "last_name", "is_active")
_UPDATE_FIELDS = ("email", "first_name", "last_name", "is_active")
_CACHE_PREFIX = "korva_user_sync:"
_LOOK_UP = "the look-up of a Django user by its korva id"
# Attribute of a Django user object that memoises its link (korva id, organization id).
_LINK_MEMO = "_korva_link"


def _split_display_name(display_name: str) -> list[str]:
    return display_name.split(" ", 1)


def _link_model() -> Any:
    """The model that records which identity each Django account belongs to."""
    from django.apps import apps
    from django.core.exceptions import ImproperlyConfigured

    if not apps.is_installed("korva.django"):
        raise ImproperlyConfigured(
            "User synchronisation keeps its links in the korva.django application: add "
            "'korva.django' to INSTALLED_APPS and run migrate."
        )
    from korva.django.models import IdentityLink

    return IdentityLink


def linked_identity(django_user: Any) -> tuple[str, str | None] | None:
    """The korva identity a Django user belongs to, as (korva id, organization id).

    Read from the link korva keeps, else from a link field of the user model (its organization
    is then unknown); none for an account that belongs to no identity. Remembered on the object.
    """
    memo = getattr(django_user, _LINK_MEMO, None)
    if memo is not None:
        return memo
    if getattr(django_user, "pk", None) is None:
        return None
    link = _link_model().objects.filter(user_id=django_user.pk).first()
    identity: tuple[str, str | None] | None = None
    if link is not None:
        identity = (link.korva_user_id, link.organization_id)
    else:
        for name in _LINK_FIELDS:
            value = getattr(django_user, name, None) if hasattr(type(django_user), name) else None
            if value:
                identity = (str(value), None)
                break
    if identity is not None:
        setattr(django_user, _LINK_MEMO, identity)
    return identity


class UserSynchronizer:
    """Finds, links or creates the Django user of a gateway `User` and keeps its fields current."""

    def __init__(
        self,
        cache_seconds: int = 300,
        cache_backend: str = "default",
        field_mapping: dict[str, str] | None = None,
    ) -> None:
        self.cache_seconds = cache_seconds
        self.cache_backend = cache_backend
        self.field_mapping: dict[str, str] = dict(field_mapping) if field_mapping else {}
        self._user_model: Any = None

    @property
    def user_model(self) -> Any:
        if self._user_model is None:
            from django.contrib.auth import get_user_model

            self._user_model = get_user_model()
        return self._user_model

    # ------------------------------------------------------------------ entry points

    def sync_user(self, korva_user: User) -> Any:
        if not get_settings().USER_MODEL_SYNC:
            return None
        if self.cache_seconds > 0:
            cached = self._get_cached_user(korva_user.id)
            if cached is not None:
                # Unchanged fields, but the identity rides along: permission checks need it.
                cached._korva_user = korva_user
                return cached
        django_user = self._get_or_create_user(korva_user)
        if django_user is None:
            return None
        self._update_user_fields(django_user, korva_user)
        django_user._korva_user = korva_user
        if self.cache_seconds > 0:
            self._cache_user(korva_user.id, django_user)
        return django_user

    def invalidate_cache(self, korva_user_id: str) -> None:
        if self.cache_seconds > 0:
            self._get_cache().delete(self._get_cache_key(korva_user_id))

    # ------------------------------------------------------------------ cache

    def _get_cache(self) -> Any:
        from django.core.cache import caches

        return caches[self.cache_backend]

    def _get_cache_key(self, korva_user_id: str) -> str:
        return f"{_CACHE_PREFIX}{korva_user_id}"

    def _get_cached_user(self, korva_user_id: str) -> Any:
        cache = self._get_cache()
        key = self._get_cache_key(korva_user_id)
        pk = cache.get(key)
        if pk is None:
            return None
        model = self.user_model
        try:
            return model.objects.get(pk=pk)
        except model.DoesNotExist:
            cache.delete(key)
            return None

    def _cache_user(self, korva_user_id: str, django_user: Any) -> None:
        self._get_cache().set(
            self._get_cache_key(korva_user_id), django_user.pk, self.cache_seconds
        )

    # ------------------------------------------------------------------ lookup and linking

    def _link_fields(self) -> list[str]:
        model = self.user_model
        return [name for name in _LINK_FIELDS if hasattr(model, name)]

    def _get_or_create_user(self, korva_user: User) -> Any:
        found = self._find_by_link(korva_user)
        if found is not None:
            return found
        found = self._find_by_korva_id(korva_user.id)
        if found is not None:
            self._record_link(found, korva_user)
            return found
        if korva_user.email:
            found = self._claim_by_email(korva_user)
            if found is not None:
                return found
        if not get_settings().JIT_PROVISIONING_ENABLED:
            return None
        return self._create_user(korva_user)

    def _find_by_link(self, korva_user: User) -> Any:
        """The Django user that the recorded link gives to this identity."""
        link = _link_model().objects.filter(korva_user_id=korva_user.id).first()
        if link is None:
            return None
        found = self.user_model.objects.filter(pk=link.user_id).first()
        if found is None:
            return None
        organization_id = getattr(korva_user, "organization_id", None)
        if organization_id and organization_id != link.organization_id:
            link.organization_id = organization_id
            link.save(update_fields=["organization_id"])
        return found

    def _record_link(self, django_user: Any, korva_user: User) -> bool:
        """Record that `django_user` belongs to this identity; false when either side already
        belongs to another (the uniqueness of each side decides races)."""
        from django.db import IntegrityError, transaction

        link_model = _link_model()
        existing = link_model.objects.filter(user_id=django_user.pk).first()
        if existing is not None:
            return bool(existing.korva_user_id == korva_user.id)
        try:
            with transaction.atomic():
                link_model.objects.create(
                    user_id=django_user.pk,
                    korva_user_id=korva_user.id,
                    organization_id=getattr(korva_user, "organization_id", None),
                )
        except IntegrityError:
            return False
        return True

    def _find_by_korva_id(self, korva_id: str) -> Any:
        from django.db import DatabaseError

        model = self.user_model
        for name in self._link_fields():
            try:
                return model.objects.get(**{name: korva_id})
            except DatabaseError as exc:
                # The database did not answer: no account is known to hold this identity, and
                # none is to be claimed or created for it.
                raise unexpected_outage(exc, logger, _LOOK_UP) from exc
            except Exception:
                continue  # no single account holds it in this field
        return None

    def _may_take_over(self, django_user: Any, korva_id: str | None) -> bool:
        """Whether an e-mail match may stand for this identity.

        An e-mail address proves nothing about who owns a local account: a privileged row
        (staff, superuser) or a row already linked to an identity is never handed over.
        """
        if getattr(django_user, "is_staff", False) or getattr(django_user, "is_superuser", False):
            return False
        for name in self._link_fields():
            linked = getattr(django_user, name, None)
            if linked and (korva_id is None or str(linked) != str(korva_id)):
                return False
        return not _link_model().objects.filter(user_id=django_user.pk).exists()

    def _find_by_email(self, email: str, korva_id: str | None = None) -> Any:
        """The first row with this e-mail (ignoring case) that an identity may still claim."""
        model = self.user_model
        candidates = model.objects.filter(email__iexact=email).order_by(
            *(model._meta.ordering or ["pk"])
        )
        for candidate in candidates:
            if self._may_take_over(candidate, korva_id):
                return candidate
        return None

    def _claim_by_email(self, korva_user: User) -> Any:
        """An unclaimed, unprivileged row with the identity's e-mail, claimed for it for good."""
        email = korva_user.email
        if not email:
            return None
        # A row claimed by a concurrent sign-in in the meantime is skipped for the next one.
        for _ in range(3):
            found = self._find_by_email(email, korva_id=korva_user.id)
            if found is None:
                return None
            if self._record_link(found, korva_user):
                self._link_korva_id(found, korva_user.id)
                return found
        return None

    def _link_korva_id(self, django_user: Any, korva_id: str) -> None:
        from django.db import transaction

        for name in self._link_fields():
            try:
                setattr(django_user, name, korva_id)
                # A savepoint per attempt: a failed write must not abort the caller's transaction.
                with transaction.atomic():
                    django_user.save(update_fields=[name])
                logger.info(
                    "Linked Korva ID to Django user",
                    extra={"django_user_id": django_user.pk, "korva_id": korva_id},
                )
                return
            except Exception as exc:
                logger.warning("Failed to link Korva ID: %s", exc)

    # ------------------------------------------------------------------ creation

    def _create_user(self, korva_user: User) -> Any:
        from django.db import IntegrityError, transaction

        fields = self._map_fields(korva_user)
        if not fields.get("username"):
            fields["username"] = self._generate_username(korva_user)
        else:
            # Another identity (another organization's user) may hold the same username.
            fields["username"] = self._free_username(fields["username"])
        try:
            with transaction.atomic():
                django_user = self.user_model(**fields)
                django_user.set_unusable_password()
                django_user.save()
                if not self._record_link(django_user, korva_user):
                    # The identity was linked by a concurrent sign-in: give up this row.
                    raise IntegrityError("identity already linked")
                self._link_korva_id(django_user, korva_user.id)
                logger.info(
                    "JIT provisioned Django user from Korva",
                    extra={
                        "django_user_id": django_user.pk,
                        "korva_id": korva_user.id,
                        "email": korva_user.email,
                    },
                )
                return django_user
        except IntegrityError as exc:
            logger.warning("Failed to create Django user (integrity error): %s", exc)
            found = self._find_by_link(korva_user)
            if found is not None:
                return found
            return self._claim_by_email(korva_user)
        except Exception as exc:
            logger.exception("Failed to create Django user: %s", exc)
            return None

    def _map_fields(self, korva_user: User) -> dict[str, Any]:
        model = self.user_model
        mapping: dict[str, str] = {name: name for name in _DEFAULT_CREATE_MAPPING}
        mapping.update(self.field_mapping)
        fields: dict[str, Any] = {}
        for attribute, field_name in mapping.items():
            if not hasattr(model, field_name):
                continue
            value = getattr(korva_user, attribute, None)
            if value is not None:
                fields[field_name] = value
        display_name = getattr(korva_user, "display_name", None)
        if "first_name" not in fields and display_name:
            parts = _split_display_name(display_name)
            if hasattr(model, "first_name"):
                fields["first_name"] = parts[0]
            if len(parts) == 2 and hasattr(model, "last_name"):
                fields["last_name"] = parts[1]
        return fields

    def _generate_username(self, korva_user: User) -> str:
        if korva_user.email:
            base = korva_user.email.split("@", 1)[0]
        elif korva_user.display_name:
            base = korva_user.display_name.lower().replace(" ", "_")
        else:
            base = f"user_{korva_user.id[:8]}"
        return self._free_username(base)

    def _free_username(self, base: str) -> str:
        """`base`, or the first of base_1, base_2, ... that no Django user has."""
        candidate, counter = base, 1
        while self.user_model.objects.filter(username=candidate).exists():
            candidate = f"{base}_{counter}"
            counter += 1
        return candidate

    # ------------------------------------------------------------------ updates

    def _update_field_if_changed(
        self, django_user: Any, field_name: str, new_value: Any, updated_fields: list[str]
    ) -> None:
        if not hasattr(self.user_model, field_name):
            return
        current = getattr(django_user, field_name, None)
        if new_value is not None and new_value != current:
            setattr(django_user, field_name, new_value)
            updated_fields.append(field_name)

    def _update_display_name_fields(
        self, django_user: Any, korva_user: User, updated_fields: list[str]
    ) -> None:
        display_name = getattr(korva_user, "display_name", None)
        if not display_name or getattr(korva_user, "first_name", None):
            return
        parts = _split_display_name(display_name)
        self._update_field_if_changed(django_user, "first_name", parts[0], updated_fields)
        if len(parts) == 2:
            self._update_field_if_changed(django_user, "last_name", parts[1], updated_fields)

    def _update_user_fields(self, django_user: Any, korva_user: User) -> None:
        updated_fields: list[str] = []
        for name in _UPDATE_FIELDS:
            self._update_field_if_changed(
                django_user, name, getattr(korva_user, name, None), updated_fields
            )
        self._update_display_name_fields(django_user, korva_user, updated_fields)
        if not updated_fields:
            return
        try:
            django_user.save(update_fields=updated_fields)
            logger.debug(
                "Updated Django user fields",
                extra={"django_user_id": django_user.pk, "updated_fields": updated_fields},
            )
        except Exception as exc:
            logger.warning("Failed to update Django user: %s", exc)


_user_synchronizer: UserSynchronizer | None = None


def get_user_synchronizer() -> UserSynchronizer:
    """The process-wide synchroniser, built from the settings on first use."""
    global _user_synchronizer
    if _user_synchronizer is None:
        settings = get_settings()
        _user_synchronizer = UserSynchronizer(
            cache_seconds=settings.CACHE_USER_SECONDS, cache_backend=settings.CACHE_BACKEND
        )
    return _user_synchronizer


def reset_user_synchronizer() -> None:
    global _user_synchronizer
    _user_synchronizer = None
