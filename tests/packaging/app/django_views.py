"""A small Django view guarded by korva, as a user of the installed package writes it.
Type-checked by the packaging tests; never run."""

from __future__ import annotations

from django.http import HttpRequest, HttpResponse, JsonResponse

from korva import StandardRole, User
from korva.django import (
    KORVABackend,
    get_iam_gateway,
    korva_login_required,
    require_standard_role,
    run_sync,
)
from korva.django.utils import RequestAttributesMixin


@korva_login_required
@require_standard_role(StandardRole.ORG_MEMBER)
def profile(request: HttpRequest) -> HttpResponse:
    # The authentication middleware put the user on the request.
    user: User | None = RequestAttributesMixin.get_korva_user(request)
    if user is None:
        return JsonResponse({"error": "not signed in"}, status=401)
    gateway = get_iam_gateway()
    permissions = run_sync(gateway.get_user_permissions(user.id, user.organization_id))
    return JsonResponse({"id": user.id, "permissions": permissions.unwrap_or([])})


# The backend a project names in AUTHENTICATION_BACKENDS, served lazily by the package.
BACKENDS: tuple[type, ...] = (KORVABackend,)
