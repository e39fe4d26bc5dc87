from django.contrib.auth.decorators import login_required
from django.http import JsonResponse

from korva.core.exceptions import (
    KORVAError,
    PermissionDeniedError,
    ProviderUnavailableError,
    RateLimitExceededError,
)
from korva.django.decorators import signs_out


def _state(request, django_user=True):
    user = getattr(request, "korva_user", None)
    key = getattr(request, "korva_api_key_identity", None)
    token = getattr(request, "korva_delegation_token", None)
    agent = getattr(request, "korva_agent", None)
    return {
        "user": user.id if user else None,
        "organization": getattr(request, "korva_organization_id", None),
        "api_key": key.api_key_id if key else None,
        "delegation": token.agent_id if token else None,
        "chain": getattr(request, "korva_delegation_chain", None) is not None,
        "agent": agent.id if agent else None,
    } | ({"django_user": _django_user(request)} if django_user else {})


def _django_user(request):
    user = getattr(request, "user", None)
    return user.get_username() if user is not None and user.is_authenticated else None


def whoami(request):
    return JsonResponse(_state(request))


async def awhoami(request):
    return JsonResponse(_state(request, django_user=False))


def health(request):
    return JsonResponse({"ok": True})


_RAISE = {
    "denied": PermissionDeniedError(permission="doc:read"),
    "throttled": RateLimitExceededError(wait_seconds=30),
    "plain": KORVAError("boom"),
}


def fail(request, kind):
    if kind in _RAISE:
        raise _RAISE[kind]
    if kind == "unavailable":
        # What a view meets when it asks the store itself during an outage.
        raise ProviderUnavailableError("User store unavailable")
    raise ValueError("not ours")


def login_view(request):
    from django.contrib.auth import authenticate, login

    user = authenticate(
        request,
        username=request.POST.get("username"),
        password=request.POST.get("password"),
        token=request.POST.get("token"),
        organization_id=request.POST.get("organization_id"),
    )
    if user is None:
        return JsonResponse({"ok": False}, status=401)
    login(request, user)
    body = {"ok": True, "pk": user.pk}
    if request.POST.get("perm"):
        body["allowed"] = user.has_perm(request.POST["perm"])
    return JsonResponse(body)


async def alogin_view(request):
    from django.contrib.auth import aauthenticate, alogin

    user = await aauthenticate(
        request,
        token=request.POST.get("token"),
        organization_id=request.POST.get("organization_id"),
    )
    if user is None:
        return JsonResponse({"ok": False}, status=401)
    await alogin(request, user)
    return JsonResponse({"ok": True, "pk": user.pk})


# Work a test runs while /late/ holds its request, its session loaded and its user not yet read.
LATE_WORK: list = []


def late(request):
    """Reads the user late, as deferred work or a streaming body does."""
    request.session.get("anything")  # the session is loaded now
    while LATE_WORK:
        LATE_WORK.pop()()
    return JsonResponse({"user": _django_user(request)})


@signs_out
def logout_view(request):
    from django.contrib.auth import logout

    logout(request)
    return JsonResponse({"ok": True})


@signs_out
async def alogout_view(request):
    from django.contrib.auth import alogout

    await alogout(request)
    return JsonResponse({"ok": True})


def _private(request, user):
    return JsonResponse({"user": user.get_username(), "seen_first": request.seen_first})


@login_required
def private(request):
    return _private(request, request.user)


@login_required
async def aprivate(request):
    return _private(request, await request.auser())


def can(request, perm):
    return JsonResponse({"allowed": request.user.has_perm(perm)})


async def acan(request, perm):
    user = await request.auser()
    return JsonResponse({"allowed": await user.ahas_perm(perm)})


# ------------------------------------------------------------------ protected views

from django.views import View  # noqa: E402

from korva.django import (  # noqa: E402
    APIKeyScopeRequiredMixin,
    DelegationChainRequiredMixin,
    PermissionRequiredMixin,
    RoleRequiredMixin,
    korva_login_required,
    require_agent_scope,
    require_agent_type,
    require_api_key_scope,
    require_permission,
)


@korva_login_required
@require_permission("doc:read")
def doc(request, slug):
    return JsonResponse({"slug": slug, "user": request.korva_user.id})


@require_permission("doc:read")
async def adoc(request, slug):
    return JsonResponse({"slug": slug, "user": request.korva_user.id})


@require_api_key_scope("doc:read")
def keyed(request):
    return JsonResponse({"key": request.korva_api_key_identity.api_key_id})


@require_api_key_scope("doc:read")
async def akeyed(request):
    return JsonResponse({"key": request.korva_api_key_identity.api_key_id})


@require_agent_scope("mail:read")
async def agent_inbox(request):
    # The token names the agent: an agent of the caller's catalogue has no `korva_agent`.
    return JsonResponse({"agent": request.korva_delegation_token.agent_id})


@require_agent_type("worker")
def agent_typed(request):
    return JsonResponse({"agent": request.korva_agent.id})


class EditorView(PermissionRequiredMixin, RoleRequiredMixin, View):
    required_permission = "doc:write"
    required_role = "editor"

    def get(self, request, slug):
        return JsonResponse({"slug": slug})


class MisnamedView(PermissionRequiredMixin, View):
    permission_required = "doc:write"  # Django's attribute, which korva's mixin does not read

    def get(self, request):
        return JsonResponse({"ok": True})


class AsyncMisnamedView(PermissionRequiredMixin, View):
    permission_required = "doc:write"

    async def get(self, request):
        return JsonResponse({"ok": True})


class KeyedView(APIKeyScopeRequiredMixin, View):
    required_scope = "doc:read"

    def get(self, request):
        return JsonResponse({"ok": True})


class ChainView(DelegationChainRequiredMixin, View):
    def get(self, request):
        return JsonResponse({"ok": True})


def echo(request):
    return JsonResponse(
        {
            "method": request.method,
            "body": request.body.decode(),
            "content_type": request.META.get("CONTENT_TYPE"),
            "authorization": request.META.get("HTTP_AUTHORIZATION"),
            "organization": request.META.get("HTTP_X_ORGANIZATION_ID"),
            "tenant": request.META.get("HTTP_X_TENANT"),
        }
    )


# ------------------------------------------------------------------ asynchronous class-based views

from korva.core.roles.standard import StandardRole  # noqa: E402
from korva.django import mixins  # noqa: E402


async def _async_get(self, request):
    return JsonResponse({"ok": True})


# name: (mixins, class attributes); each served as an ``async def`` class-based view.
ASYNC_VIEWS = {
    "login": ((mixins.KORVALoginRequiredMixin,), {}),
    "permission": ((mixins.PermissionRequiredMixin,), {"required_permission": "doc:read"}),
    "all-permissions": (
        (mixins.AllPermissionsRequiredMixin,),
        {"required_permissions": ["doc:read", "doc:write"]},
    ),
    "role": ((mixins.RoleRequiredMixin,), {"required_role": "editor"}),
    "any-role": ((mixins.AnyRoleRequiredMixin,), {"required_roles": ["editor", "owner"]}),
    "standard-role": (
        (mixins.StandardRoleRequiredMixin,),
        {"required_standard_role": StandardRole.ORG_MEMBER},
    ),
    "org-admin": ((mixins.OrgAdminRequiredMixin,), {}),
    "org-member": ((mixins.OrgMemberRequiredMixin,), {}),
    "platform-admin": ((mixins.PlatformAdminRequiredMixin,), {}),
    "api-key": ((mixins.APIKeyRequiredMixin,), {}),
    "api-key-scope": ((mixins.APIKeyScopeRequiredMixin,), {"required_scope": "doc:read"}),
    "agent-scope": ((mixins.AgentScopeRequiredMixin,), {"agent_scope": "mail:read"}),
    "chain": ((mixins.DelegationChainRequiredMixin,), {}),
    "stacked": (
        (mixins.PermissionRequiredMixin, mixins.RoleRequiredMixin),
        {"required_permission": "doc:write", "required_role": "editor"},
    ),
    # A view that decides with a permission hook of its own: here, doc:approve as well.
    "own-check": (
        (mixins.PermissionRequiredMixin,),
        {
            "required_permission": "doc:read",
            "_check_permissions": lambda self, request, user, permissions: (
                self._check_all_permissions(request, user, [*permissions, "doc:approve"])
            ),
        },
    ),
}


def async_view(name: str):
    bases, attributes = ASYNC_VIEWS[name]
    return type(f"Async{name.title()}View", (*bases, View), {"get": _async_get, **attributes})


# ------------------------------------------------------------------ with Django's permission mixin

from django.contrib.auth.mixins import (  # noqa: E402
    PermissionRequiredMixin as DjangoPermissionRequiredMixin,
)


def _sync_get(self, request):
    return JsonResponse({"ok": True})


# korva's mixin and its requirement; each view also requires Django's "project.view_member".
MIXED_KORVA = {
    "permission": (mixins.PermissionRequiredMixin, {"required_permission": "doc:read"}),
    "all-permissions": (
        mixins.AllPermissionsRequiredMixin,
        {"required_permissions": ["doc:read", "doc:write"]},
    ),
}
# (korva's mixin, which base comes first, the handlers' mode, Django's refusal of an anonymous
# user: its redirect to login, or 403 with `raise_exception`)
MIXED_VIEWS = [
    (korva, first, mode, answer)
    for korva in MIXED_KORVA
    for first in ("korva", "django")
    for mode in ("sync", "async")
    for answer in ("redirect", "raise")
]


def mixed_view(korva: str, first: str, mode: str, answer: str):
    mixin, attributes = MIXED_KORVA[korva]
    pair = (mixin, DjangoPermissionRequiredMixin)
    return type(
        "MixedView",
        (*(pair if first == "korva" else pair[::-1]), View),
        {
            "get": _async_get if mode == "async" else _sync_get,
            "permission_required": "project.view_member",
            "raise_exception": answer == "raise",
            **attributes,
        },
    )


# -- the user read in a thread the view starts ---------------------------------------------------

import asyncio  # noqa: E402
import threading  # noqa: E402
from concurrent.futures import ThreadPoolExecutor  # noqa: E402


def _read_user(request):
    # The request's first read of its user, in the thread it runs in.
    return {"django_user": _django_user(request), "thread": threading.get_ident()}


def _in_thread(request):
    seen = {}
    reader = threading.Thread(target=lambda: seen.update(_read_user(request)))
    reader.start()
    reader.join()
    return seen


def _in_pool(request):
    with ThreadPoolExecutor(max_workers=1) as pool:
        return pool.submit(_read_user, request).result()


def read_in_thread(request, kind):
    seen = {"thread": _in_thread, "pool": _in_pool}[kind](request)
    return JsonResponse(seen | {"view_thread": threading.get_ident()})


async def aread_in_thread(request, kind):
    if kind == "run_in_executor":
        seen = await asyncio.get_running_loop().run_in_executor(None, _read_user, request)
    else:
        seen = await asyncio.to_thread(_read_user, request)
    return JsonResponse(seen | {"view_thread": threading.get_ident()})


async def pool_owner(request):
    """Which loop owns the registered provider's connection pool: this server's, korva's own
    background loop, or none yet."""
    from korva.django import get_iam_gateway
    from korva.django.utils import _live_gateway_loop

    owner = get_iam_gateway().session_provider.owning_loop()
    if owner is asyncio.get_running_loop():
        said = "server loop"
    elif owner is not None and owner is _live_gateway_loop():
        said = "korva's background loop"
    else:
        said = repr(owner)
    return JsonResponse({"owner": said})
