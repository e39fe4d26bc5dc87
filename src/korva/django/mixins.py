"""Mixins that guard Django class-based views; list them before `View` among the bases.

The user-based mixins continue with the cooperative ``super().dispatch()``, so a view that lists
several of them runs every check, in the order of its method resolution order.

A request whose credential korva's middleware could not check (the store could not answer) gets
the outage's 503 where it lacks the credential, not the view's refusal; so does a permission the
store could not check (a permission hook raises `ProviderUnavailableError` for it).

A view whose handlers are coroutines (Django's ``view_is_async``) is served in its own mode:
`dispatch` then returns a coroutine, refusals included, and the gateway is awaited, never
bridged (the synchronous bridge refuses to run inside the event loop).
"""

from __future__ import annotations

import functools
import inspect
import logging
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from django.http import JsonResponse
from django.utils.decorators import classonlymethod

from korva.core.exceptions import ProviderUnavailableError
from korva.django._audit import api_key_actor_id, api_key_organization_id, emit_permission_denied
from korva.django.conf import get_iam_gateway
from korva.django.utils import (
    _AGENT,
    _API_KEY,
    _SESSION,
    _agranted,
    _granted,
    _outage_response,
    _unavailable_response,
    _unchecked,
)

if TYPE_CHECKING:
    from django.http import HttpRequest, HttpResponse

    from korva.core.roles.standard import StandardRole
    from korva.core.types.user import User

logger = logging.getLogger(__name__)


def _get_organization_id(request: HttpRequest) -> str | None:
    return getattr(request, "korva_organization_id", None)


def _forbidden(message: str) -> JsonResponse:
    return JsonResponse({"error": "permission_denied", "message": message}, status=403)


def _is_async(view: Any) -> bool:
    return bool(getattr(view, "view_is_async", False))


async def _resolved(response: HttpResponse) -> HttpResponse:
    return response


def _answer(view: Any, response: HttpResponse) -> Any:
    """A refusal in the form the view's mode expects: awaitable for an asynchronous view."""
    return _resolved(response) if _is_async(view) else response


def _outage(exc: ProviderUnavailableError) -> HttpResponse:
    """The answer to permissions the store could not check: the outage's 503, neither the
    view's refusal nor a permission-denied event."""
    return _outage_response(logger, "Korva permission check", exc)


def _missing(view: Any, request: HttpRequest, kind: str, refuse: Callable[[], HttpResponse]) -> Any:
    """The answer to a request without the credential of `kind`: the view's refusal, or the
    outage's 503 when korva's middleware could not check the one it carried (the store could not
    answer); a refusal hook is never asked about a credential that was not judged."""
    response = _unavailable_response() if _unchecked(request, kind) else refuse()
    return _answer(view, response)


class KORVALoginRequiredMixin:
    """Requires an authenticated user (`korva_user`)."""

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        if getattr(request, "korva_user", None) is None:
            return _missing(self, request, _SESSION, lambda: self.handle_no_authentication(request))
        return super().dispatch(request, *args, **kwargs)  # type: ignore[misc]

    def handle_no_authentication(self, _request: HttpRequest) -> HttpResponse:
        response = JsonResponse(
            {"error": "authentication_required", "message": "Authentication required"},
            status=401,
        )
        response["WWW-Authenticate"] = 'Bearer realm="api"'
        return response


class PermissionRequiredMixin(KORVALoginRequiredMixin):
    """Requires permissions of the user: any one of them, or all with `check_all_permissions`.

    Django's own permission mixin may be another base, in either order: each check refuses in
    its own way (Django's answer is its 403 or its redirect to login). Both call their refusal
    hook `handle_no_permission`, Django's without the request; a view of both bases that
    overrides it takes `request=None` and, given none, answers for Django. An override that
    takes no request at all (Django's own signature) answers korva's refusals too.
    """

    required_permission: str | None = None
    check_all_permissions: bool = False
    _denied_permission: str | None = None
    # The request korva refuses while a hook written Django's way (no request) answers it.
    _korva_refusing: HttpRequest | None = None

    @classonlymethod
    def as_view(cls: Any, **initkwargs: Any) -> Any:
        view = super().as_view(**initkwargs)  # type: ignore[misc]
        if not cls.view_is_async or not _django_checks(cls)[0]:
            return view

        # Django's access mixins run first, synchronously: off the loop.
        @functools.wraps(view)
        async def guarded(request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
            return await _off_the_loop(lambda: view(request, *args, **kwargs))

        return guarded

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        _refuse_django_requirement(self)
        user = getattr(request, "korva_user", None)
        if user is None:
            return _missing(self, request, _SESSION, lambda: self.handle_no_authentication(request))
        permissions = self.get_required_permissions()
        if _is_async(self):
            return self._async_dispatch(request, user, permissions, args, kwargs)
        if permissions:
            try:
                granted = self._check_permissions(request, user, permissions)
            except ProviderUnavailableError as exc:
                return _outage(exc)
            if not granted:
                return self._refuse(request, user, permissions)
        return super().dispatch(request, *args, **kwargs)

    async def _async_dispatch(
        self,
        request: HttpRequest,
        user: User,
        permissions: list[str],
        args: tuple[Any, ...],
        kwargs: dict[str, Any],
    ) -> HttpResponse:
        try:
            granted = not permissions or await self._async_granted(request, user, permissions)
        except ProviderUnavailableError as exc:
            return _outage(exc)
        if not granted:
            if _callable_with(_own_refusal_hook(self), request):
                return self._refuse(request, user, permissions)
            # A hook written Django's way may read Django's session user: off the loop.
            return await _off_the_loop(lambda: self._refuse(request, user, permissions))
        proceed = super().dispatch
        if _django_checks(type(self))[1]:
            # Django's access mixins follow, synchronous: off the loop.
            return await _off_the_loop(lambda: proceed(request, *args, **kwargs))
        return await proceed(request, *args, **kwargs)

    async def _async_granted(
        self, request: HttpRequest, user: User, permissions: list[str]
    ) -> bool:
        # A view that decides permissions with hooks of its own is asked through them, in a
        # worker thread where they may reach the gateway synchronously; otherwise the gateway is
        # awaited on this loop.
        if any(
            getattr(type(self), hook) is not getattr(PermissionRequiredMixin, hook)
            for hook in _PERMISSION_HOOKS
        ):
            from asgiref.sync import sync_to_async

            check = sync_to_async(self._check_permissions, thread_sensitive=False)
            return bool(await check(request, user, permissions))
        return await self._async_check_permissions(request, user, permissions)

    def _refuse(self, request: HttpRequest, user: User, permissions: list[str]) -> HttpResponse:
        emit_permission_denied(
            user.id, self._denied_permission_label(permissions), _get_organization_id(request)
        )
        hook = _own_refusal_hook(self)
        if _callable_with(hook, request):
            return hook(request)
        if not _callable_with(hook):
            return PermissionRequiredMixin.handle_no_permission(self, request)
        # Overridden the way Django documents its hook, with no request: korva's refusal is
        # still korva's should the override hand it on to `super()`.
        self._korva_refusing = request
        try:
            return hook()
        finally:
            self._korva_refusing = None

    def _denied_permission_label(self, permissions: list[str]) -> str:
        if self._denied_permission is not None:
            return self._denied_permission
        if len(permissions) == 1:
            return permissions[0]
        return "any(" + "|".join(permissions) + ")"

    def get_required_permissions(self) -> list[str]:
        if self.required_permission:
            return [self.required_permission]
        return []

    def _check_permissions(self, request: HttpRequest, user: User, permissions: list[str]) -> bool:
        if self.check_all_permissions:
            return self._check_all_permissions(request, user, permissions)
        return self._check_any_permission(request, user, permissions)

    @staticmethod
    def _gateway_grants(gateway: Any, user: User, permission: str, org_id: str) -> bool:
        # Raises ProviderUnavailableError when the check judged nothing: no refusal.
        return _granted(logger, gateway, user.id, permission, org_id)

    def _check_any_permission(
        self, request: HttpRequest, user: User, permissions: list[str]
    ) -> bool:
        org_id = getattr(request, "korva_organization_id", None)
        gateway = get_iam_gateway()
        for permission in permissions:
            if user.has_permission(permission):
                return True
            if not org_id:
                continue
            if self._gateway_grants(gateway, user, permission, org_id):
                return True
        return False

    def _check_all_permissions(
        self, request: HttpRequest, user: User, permissions: list[str]
    ) -> bool:
        org_id = getattr(request, "korva_organization_id", None)
        gateway = get_iam_gateway()
        for permission in permissions:
            held = user.has_permission(permission) or bool(
                org_id and self._gateway_grants(gateway, user, permission, org_id)
            )
            if not held:
                self._denied_permission = permission
                return False
        return True

    async def _async_check_permissions(
        self, request: HttpRequest, user: User, permissions: list[str]
    ) -> bool:
        """The tests of `_check_permissions` for an asynchronous view, the gateway awaited."""
        org_id = getattr(request, "korva_organization_id", None)
        gateway = get_iam_gateway()
        every = bool(self.check_all_permissions)
        for permission in permissions:
            held = user.has_permission(permission) or bool(
                org_id and await self._async_gateway_grants(gateway, user, permission, org_id)
            )
            if held and not every:
                return True  # any one suffices
            if not held and every:
                self._denied_permission = permission  # the first missing one is recorded
                return False
        return every

    @staticmethod
    async def _async_gateway_grants(gateway: Any, user: User, permission: str, org_id: str) -> bool:
        return await _agranted(logger, gateway, user.id, permission, org_id)

    def handle_no_permission(self, request: HttpRequest | None = None) -> HttpResponse:
        if request is None:
            request = self._korva_refusing
        djangos = getattr(super(), "handle_no_permission", None)
        if request is None and djangos is not None:
            # Django's permission mixin, listed after this one, refused: the answer is its own.
            return djangos()  # type: ignore[no-any-return]
        permissions = self.get_required_permissions()
        return _forbidden("Permission required: " + ", ".join(permissions))


# The synchronous permission hooks a view may override.
_PERMISSION_HOOKS = (
    "_check_permissions",
    "_check_any_permission",
    "_check_all_permissions",
    "_gateway_grants",
)


class AllPermissionsRequiredMixin(PermissionRequiredMixin):
    """Requires every permission of `required_permissions`."""

    required_permissions: list[str] = []  # noqa: RUF012 - a class-level default, never mutated
    check_all_permissions: bool = True

    def get_required_permissions(self) -> list[str]:
        if self.required_permissions:
            return list(self.required_permissions)
        return super().get_required_permissions()


def _djangos_access_mixin() -> type | None:
    """The base of Django's access mixins, once imported: a view can list them only then (and
    importing them needs Django's auth app)."""
    return getattr(sys.modules.get("django.contrib.auth.mixins"), "AccessMixin", None)


_DJANGO_CHECKS: dict[type, tuple[bool, bool]] = {}


def _django_checks(view_class: type) -> tuple[bool, bool]:
    """Whether Django's access mixins check before korva's permission mixin, and after it, in
    the order the view's bases run. Read once per view class (async views ask on every
    request); a class that lists Django's mixins was made after their module was imported."""
    known = _DJANGO_CHECKS.get(view_class)
    if known is None:
        known = _DJANGO_CHECKS[view_class] = _find_django_checks(view_class)
    return known


def _find_django_checks(view_class: type) -> tuple[bool, bool]:
    access = _djangos_access_mixin()
    before = after = False
    if access is None:
        return before, after
    passed = False
    for klass in view_class.__mro__:
        if klass is PermissionRequiredMixin:
            passed = True
        elif issubclass(klass, access) and "dispatch" in vars(klass):
            if passed:
                after = True
            else:
                before = True
    return before, after


async def _off_the_loop(call: Callable[[], Any]) -> HttpResponse:
    """Run a synchronous part of an asynchronous view's chain in a worker thread.

    Django's access mixins check synchronously (the session's user, the permission backends,
    the database), which the event loop must not do. What the part passes on, the handler's
    coroutine, is awaited here on the loop; a refusal is a response, or PermissionDenied raised.
    """
    from asgiref.sync import sync_to_async

    answer = await sync_to_async(call)()
    return await answer if inspect.isawaitable(answer) else answer


def _own_refusal_hook(view: PermissionRequiredMixin) -> Any:
    """The view's `handle_no_permission` that answers korva's refusal.

    Django's access mixin, listed before korva's, defines a hook of that name that takes no
    request and answers for Django; korva's refusal passes it by (a view's own override of it
    is the view's, whatever its signature).
    """
    access = _djangos_access_mixin()
    django_hook = vars(access).get("handle_no_permission") if access is not None else None
    for klass in type(view).__mro__:
        hook = vars(klass).get("handle_no_permission")
        if hook is not None and hook is not django_hook:
            return hook.__get__(view, type(view))
    return view.handle_no_permission  # unreachable: korva's mixin defines the hook


def _callable_with(hook: Any, *arguments: Any) -> bool:
    """Whether the bound `hook` can be called with these arguments (the request, or none); one
    whose signature cannot be read is taken to accept the request, as korva's own does."""
    try:
        inspect.signature(hook).bind(*arguments)
    except TypeError:
        return False
    except ValueError:
        return bool(arguments)
    return True


def _refuse_django_requirement(view: PermissionRequiredMixin) -> None:
    """Refuse a view that names its requirement only under Django's attribute.

    Django's own permission mixin reads `permission_required`; korva's never does, so such a view
    would admit every signed-in user. Left alone when Django's mixin is among the view's bases
    (it reads the attribute) or when korva's requirement is set too.
    """
    if not getattr(view, "permission_required", None):
        return
    from django.contrib.auth.mixins import PermissionRequiredMixin as DjangoPermissionRequired

    if isinstance(view, DjangoPermissionRequired) or view.get_required_permissions():
        return
    from django.core.exceptions import ImproperlyConfigured

    if isinstance(view, AllPermissionsRequiredMixin):
        mixin, attribute, what = "AllPermissionsRequiredMixin", "required_permissions", "them"
    else:
        mixin, attribute, what = "PermissionRequiredMixin", "required_permission", "it"
    raise ImproperlyConfigured(
        f"{type(view).__name__} sets permission_required, which korva's {mixin} does not read: "
        f"name {what} in {attribute}."
    )


def _role_denied(view: Any, request: HttpRequest, user: User, label: str) -> None:
    # Recorded before the answer hook runs, so an overridden hook cannot skip the audit.
    emit_permission_denied(user.id, label, _get_organization_id(request))


class RoleRequiredMixin(KORVALoginRequiredMixin):
    """Requires one role name, compared exactly."""

    required_role: str | None = None

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        user = getattr(request, "korva_user", None)
        if user is None:
            return _missing(self, request, _SESSION, lambda: self.handle_no_authentication(request))
        role = self.get_required_role()
        if role and not user.has_role(role):
            _role_denied(self, request, user, f"role:{role}")
            return _answer(self, self.handle_no_role(request))
        return super().dispatch(request, *args, **kwargs)

    def get_required_role(self) -> str | None:
        return self.required_role

    def handle_no_role(self, _request: HttpRequest) -> HttpResponse:
        return _forbidden(f"Role '{self.get_required_role()}' required")


class AnyRoleRequiredMixin(KORVALoginRequiredMixin):
    """Requires any one of `required_roles`, tested in order."""

    required_roles: list[str] = []  # noqa: RUF012 - a class-level default, never mutated

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        user = getattr(request, "korva_user", None)
        if user is None:
            return _missing(self, request, _SESSION, lambda: self.handle_no_authentication(request))
        roles = self.get_required_roles()
        if roles and not any(user.has_role(role) for role in roles):
            _role_denied(self, request, user, "role:any(" + "|".join(roles) + ")")
            return _answer(self, self.handle_no_role(request))
        return super().dispatch(request, *args, **kwargs)

    def get_required_roles(self) -> list[str]:
        return list(self.required_roles)

    def handle_no_role(self, _request: HttpRequest) -> HttpResponse:
        return _forbidden(f"One of roles {self.get_required_roles()!r} required")


class StandardRoleRequiredMixin(KORVALoginRequiredMixin):
    """Requires a standard role, by default admitting the roles above it too."""

    required_standard_role: StandardRole | None = None
    respect_role_hierarchy: bool = True

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        user = getattr(request, "korva_user", None)
        if user is None:
            return _missing(self, request, _SESSION, lambda: self.handle_no_authentication(request))
        role = self.get_required_standard_role()
        if role:
            check = user.has_standard_role
            if not check(role, respect_hierarchy=self.respect_role_hierarchy):
                _role_denied(self, request, user, f"role:{role.value}")
                return _answer(self, self.handle_no_standard_role(request))
        return super().dispatch(request, *args, **kwargs)

    def get_required_standard_role(self) -> StandardRole | None:
        return self.required_standard_role

    def handle_no_standard_role(self, _request: HttpRequest) -> HttpResponse:
        role = self.get_required_standard_role()
        name = role.value if role else "unknown"
        return _forbidden(f"Standard role '{name}' required")


class OrgAdminRequiredMixin(StandardRoleRequiredMixin):
    @property
    def required_standard_role(self) -> StandardRole:  # type: ignore[override]
        from korva.core.roles.standard import StandardRole

        return StandardRole.ORG_ADMIN


class OrgMemberRequiredMixin(StandardRoleRequiredMixin):
    @property
    def required_standard_role(self) -> StandardRole:  # type: ignore[override]
        from korva.core.roles.standard import StandardRole

        return StandardRole.ORG_MEMBER


class PlatformAdminRequiredMixin(StandardRoleRequiredMixin):
    @property
    def required_standard_role(self) -> StandardRole:  # type: ignore[override]
        from korva.core.roles.standard import StandardRole

        return StandardRole.PLATFORM_ADMIN


# ---------------------------------------------------------------------------- keys and agents


class APIKeyRequiredMixin:
    """Requires a validated API key (`korva_api_key_identity`)."""

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        if getattr(request, "korva_api_key_identity", None) is None:
            return _missing(self, request, _API_KEY, lambda: self.handle_no_api_key(request))
        return super().dispatch(request, *args, **kwargs)  # type: ignore[misc]

    def handle_no_api_key(self, _request: HttpRequest) -> HttpResponse:
        response = JsonResponse(
            {"error": "authentication_required", "message": "API key required"}, status=401
        )
        response["WWW-Authenticate"] = 'APIKey realm="api"'
        return response


class APIKeyScopeRequiredMixin(APIKeyRequiredMixin):
    """Requires the API key to hold `required_scope` (wildcards of the key's scopes apply)."""

    required_scope: str | None = None

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        identity = getattr(request, "korva_api_key_identity", None)
        if identity is None:
            return _missing(self, request, _API_KEY, lambda: self.handle_no_api_key(request))
        scope = self.get_required_scope()
        if scope and not identity.has_scope(scope):
            emit_permission_denied(
                api_key_actor_id(identity), f"scope:{scope}", api_key_organization_id(identity)
            )
            return _answer(self, self.handle_no_scope(request))
        return super(APIKeyRequiredMixin, self).dispatch(request, *args, **kwargs)  # type: ignore[misc]

    def get_required_scope(self) -> str | None:
        return self.required_scope

    def handle_no_scope(self, _request: HttpRequest) -> HttpResponse:
        return _forbidden(f"API key scope '{self.get_required_scope()}' required")


class AgentScopeRequiredMixin:
    """Requires `agent_scope` among the delegation chain's effective scopes, or a lone "*"."""

    agent_scope: str = ""

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        token = getattr(request, "korva_delegation_token", None)
        if token is None:
            return _missing(
                self,
                request,
                _AGENT,
                lambda: JsonResponse(
                    {"error": "delegation_token_required", "message": "Delegation token required"},
                    status=401,
                ),
            )
        effective = token.chain.effective_scopes()
        if self.agent_scope not in effective and "*" not in effective:
            return _answer(
                self,
                JsonResponse(
                    {
                        "error": "agent_permission_denied",
                        "message": f"Scope '{self.agent_scope}' required",
                    },
                    status=403,
                ),
            )
        return super().dispatch(request, *args, **kwargs)  # type: ignore[misc]


class DelegationChainRequiredMixin:
    """Requires a validated delegation chain on the request."""

    def dispatch(self, request: HttpRequest, *args: Any, **kwargs: Any) -> HttpResponse:
        if getattr(request, "korva_delegation_chain", None) is None:
            return _missing(
                self,
                request,
                _AGENT,
                lambda: JsonResponse(
                    {"error": "delegation_token_required", "message": "Delegation chain required"},
                    status=401,
                ),
            )
        return super().dispatch(request, *args, **kwargs)  # type: ignore[misc]
