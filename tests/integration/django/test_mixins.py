"""The class-based view mixins: tables of gates, their hooks, and stacking."""

from __future__ import annotations

import json

import pytest
from django.contrib.auth.mixins import PermissionRequiredMixin as DjangoPermissionRequiredMixin
from django.core.exceptions import ImproperlyConfigured
from django.http import JsonResponse
from django.test import Client, RequestFactory
from django.views import View
from support.gateway_fakes import ORG, spy

from korva.core.exceptions import ConfigurationError
from korva.core.types.user import User
from korva.django import mixins
from korva.django.conf import set_iam_gateway
from korva.django.utils import run_sync

from .test_decorators import Chain, Key, Token


def person(**fields) -> User:
    return User(id="user-1", organization_id="org-own", **fields)


def view_of(mixin: type | tuple[type, ...], **attrs) -> type:
    def get(self, request, *args, **kwargs):
        return JsonResponse({"args": list(args), "kwargs": kwargs})

    bases = mixin if isinstance(mixin, tuple) else (mixin,)
    return type("Guarded", (*bases, View), {"get": get, **attrs})


def call(view_class: type, **attributes):
    request = RequestFactory().get("/")
    for name, value in attributes.items():
        setattr(request, name, value)
    response = view_class.as_view()(request, 7, slug="s")
    return response.status_code, json.loads(response.content), response


USER_MIXINS = [
    mixins.KORVALoginRequiredMixin,
    mixins.PermissionRequiredMixin,
    mixins.AllPermissionsRequiredMixin,
    mixins.RoleRequiredMixin,
    mixins.AnyRoleRequiredMixin,
    mixins.StandardRoleRequiredMixin,
    mixins.OrgAdminRequiredMixin,
    mixins.OrgMemberRequiredMixin,
    mixins.PlatformAdminRequiredMixin,
]


@pytest.mark.parametrize("mixin", USER_MIXINS)
def test_unauthenticated(gateway, audit, mixin):
    status, body, response = call(view_of(mixin))
    assert (status, body["error"]) == (401, "authentication_required")
    assert response["WWW-Authenticate"] == 'Bearer realm="api"'
    assert audit.events == []


@pytest.mark.parametrize(
    ("mixin", "attrs", "user", "message", "label"),
    [
        (mixins.PermissionRequiredMixin, {}, person(), None, None),
        (
            mixins.PermissionRequiredMixin,
            {"required_permission": "u:r"},
            person(permissions=["u:r"]),
            None,
            None,
        ),
        (
            mixins.PermissionRequiredMixin,
            {"required_permission": "u:r"},
            person(),
            "Permission required: u:r",
            "u:r",
        ),
        (
            mixins.PermissionRequiredMixin,
            {"get_required_permissions": lambda self: ["a", "b"]},
            person(permissions=["b"]),
            None,
            None,
        ),
        (
            mixins.PermissionRequiredMixin,
            {"get_required_permissions": lambda self: ["a", "b"]},
            person(),
            "Permission required: a, b",
            "any(a|b)",
        ),
        (
            mixins.AllPermissionsRequiredMixin,
            {"required_permissions": ["u:r", "u:w"]},
            person(permissions=["u:r"]),
            "Permission required: u:r, u:w",
            "u:w",
        ),
        (
            mixins.AllPermissionsRequiredMixin,
            {"required_permissions": ["u:r", "u:w"]},
            person(),
            "Permission required: u:r, u:w",
            "u:r",
        ),
        (
            mixins.AllPermissionsRequiredMixin,
            {"required_permission": "u:r"},
            person(),
            "Permission required: u:r",
            "u:r",
        ),
        (mixins.RoleRequiredMixin, {}, person(), None, None),
        (
            mixins.RoleRequiredMixin,
            {"required_role": "admin"},
            person(roles=["Admin"]),
            "Role 'admin' required",
            "role:admin",
        ),
        (
            mixins.AnyRoleRequiredMixin,
            {"required_roles": ["admin", "mod"]},
            person(),
            "One of roles ['admin', 'mod'] required",
            "role:any(admin|mod)",
        ),
        (
            mixins.AnyRoleRequiredMixin,
            {"required_roles": ["admin", "mod"]},
            person(roles=["mod"]),
            None,
            None,
        ),
        (mixins.OrgAdminRequiredMixin, {}, person(roles=["platform_admin"]), None, None),
        (
            mixins.OrgAdminRequiredMixin,
            {},
            person(roles=["member"]),
            "Standard role 'org_admin' required",
            "role:org_admin",
        ),
        (mixins.OrgMemberRequiredMixin, {}, person(roles=["org_admin"]), None, None),
        (
            mixins.OrgMemberRequiredMixin,
            {"respect_role_hierarchy": False},
            person(roles=["org_admin"]),
            "Standard role 'org_member' required",
            "role:org_member",
        ),
    ],
)
def test_user_mixins(gateway, audit, mixin, attrs, user, message, label):
    status, body, _ = call(view_of(mixin, **attrs), korva_user=user)
    if message is None:
        assert status == 200 and body == {"args": [7], "kwargs": {"slug": "s"}}
        assert audit.events == []
        return
    assert (status, body) == (403, {"error": "permission_denied", "message": message})
    event = audit.only()
    assert (event.user_id, event.details["permission"], event.organization_id) == (
        "user-1",
        label,
        None,
    )


@pytest.mark.parametrize("answer", [True, False, "raise"])
def test_permission_falls_back_to_the_gateway(gateway, provider, audit, answer):
    if answer == "raise":
        check = spy(provider, "check_permission", raises=ValueError("down"))
    else:
        check = spy(provider, "check_permission", returns=answer)
    view = view_of(mixins.PermissionRequiredMixin, required_permission="u:r")
    status, _, _ = call(view, korva_user=person(), korva_organization_id=ORG)
    # A check that failed judged nothing: the outage's 503, no refusal.
    assert status == {True: 200, False: 403, "raise": 503}[answer]
    assert check.calls == [(("user-1", "u:r", ORG, None), {})]
    if answer is False:
        assert audit.only().organization_id == ORG
    else:
        assert audit.events == []
    # Without an organization the gateway is not asked.
    assert call(view, korva_user=person(), korva_organization_id="")[0] == 403
    assert len(check.calls) == 1


def test_a_permission_needs_a_registered_gateway():
    set_iam_gateway(None)  # type: ignore[arg-type]
    view = view_of(mixins.PermissionRequiredMixin, required_permission="u:r")
    with pytest.raises(ConfigurationError):
        call(view, korva_user=person(permissions=["u:r"]))
    assert call(view_of(mixins.PermissionRequiredMixin), korva_user=person())[0] == 200


@pytest.mark.parametrize("path", ["/misnamed/", "/amisnamed/"])
def test_a_requirement_under_djangos_name_is_refused_at_the_first_request(gateway, provider, path):
    """A view that names its permission under Django's attribute would admit every signed-in
    user; it fails loudly instead, sync and async alike, signed in or not."""
    user = provider.add_user(ORG, "reader@example.com")
    token = run_sync(provider.create_session(user, ORG)).access_token
    signed_in = {"Authorization": f"Bearer {token}", "X-Organization-ID": ORG}
    for headers in ({}, signed_in):
        with pytest.raises(ImproperlyConfigured, match="name it in required_permission"):
            Client().get(path, headers=headers)
    assert Client(raise_request_exception=False).get(path, headers=signed_in).status_code == 500


class _Allowed:
    is_authenticated = True

    def has_perms(self, perms):
        return True


@pytest.mark.parametrize(
    ("bases", "attrs", "refusal"),
    [
        ((mixins.PermissionRequiredMixin,), {"permission_required": "u:r"}, "required_permission"),
        (
            (mixins.AllPermissionsRequiredMixin,),
            {"permission_required": ["u:r", "u:w"]},
            "name them in required_permissions",
        ),
        # korva's requirement is set too: it is the one korva checks.
        (
            (mixins.PermissionRequiredMixin,),
            {"permission_required": "u:w", "required_permission": "u:r"},
            None,
        ),
        (
            (mixins.AllPermissionsRequiredMixin,),
            {"permission_required": "u:w", "required_permission": "u:r"},
            None,
        ),
        # Django's own mixin reads the attribute.
        (
            (mixins.PermissionRequiredMixin, DjangoPermissionRequiredMixin),
            {"permission_required": "u:w"},
            None,
        ),
        ((mixins.PermissionRequiredMixin,), {"permission_required": ""}, None),
        ((mixins.RoleRequiredMixin,), {"permission_required": "u:w"}, None),
    ],
)
def test_djangos_attribute_name(gateway, bases, attrs, refusal):
    def get(self, request, *args, **kwargs):
        return JsonResponse({})

    view = type("Guarded", (*bases, View), {"get": get, **attrs})
    if refusal is not None:
        with pytest.raises(ImproperlyConfigured, match=refusal):
            call(view, korva_user=person())
        return
    assert call(view, korva_user=person(permissions=["u:r"]), user=_Allowed())[0] == 200


class _Refused(_Allowed):
    def has_perms(self, perms):
        return False


@pytest.mark.parametrize("djangos_first", [False, True])
def test_one_refusal_hook_answers_for_both_mixins(gateway, audit, djangos_first):
    """A view of korva's and Django's permission mixins that overrides `handle_no_permission`
    hears korva's refusal with the request, Django's without."""

    def handle_no_permission(self, request=None):
        return JsonResponse({"korva": request is not None}, status=418)

    bases = (mixins.PermissionRequiredMixin, DjangoPermissionRequiredMixin)
    view = view_of(
        bases[::-1] if djangos_first else bases,
        required_permission="u:r",
        permission_required="u:w",
        handle_no_permission=handle_no_permission,
    )
    assert call(view, korva_user=person(), user=_Allowed())[:2] == (418, {"korva": True})
    refused = call(view, korva_user=person(permissions=["u:r"]), user=_Refused())
    assert refused[:2] == (418, {"korva": False})
    assert [event.details["permission"] for event in audit.events] == ["u:r"]


def test_hooks_change_the_answer_not_the_audit(gateway, audit):
    view = view_of(
        mixins.StandardRoleRequiredMixin,
        get_required_standard_role=lambda self: next(self._roles),
        handle_no_authentication=lambda self, request: JsonResponse({"who": "?"}, status=418),
    )
    from korva.core.roles.standard import StandardRole

    view._roles = iter([StandardRole.PLATFORM_ADMIN, None])
    status, body, _ = call(view, korva_user=person())
    assert (status, body["message"]) == (403, "Standard role 'unknown' required")
    assert audit.only().details["permission"] == "role:platform_admin"
    assert call(view)[0] == 418


def test_stacked_mixins_run_every_check(gateway, audit):
    """A view listing a permission mixin and a role mixin runs both."""
    view = view_of(
        mixins.PermissionRequiredMixin,
        required_permission="doc:write",
        required_role="editor",
    )
    stacked = type(
        "Stacked",
        (mixins.PermissionRequiredMixin, mixins.RoleRequiredMixin, View),
        {
            "required_permission": "doc:write",
            "required_role": "editor",
            "get": view.get,
        },
    )
    assert call(stacked, korva_user=person(permissions=["doc:write"]))[1]["message"] == (
        "Role 'editor' required"
    )
    assert call(stacked, korva_user=person(roles=["editor"]))[1]["message"] == (
        "Permission required: doc:write"
    )
    both = person(roles=["editor"], permissions=["doc:write"])
    assert call(stacked, korva_user=both)[0] == 200


# ------------------------------------------------------------------ keys and agents


@pytest.mark.parametrize("mixin", [mixins.APIKeyRequiredMixin, mixins.APIKeyScopeRequiredMixin])
def test_api_key_required(gateway, mixin):
    status, body, response = call(view_of(mixin), korva_user=person())
    assert (status, body) == (
        401,
        {"error": "authentication_required", "message": "API key required"},
    )
    assert response["WWW-Authenticate"] == 'APIKey realm="api"'
    assert call(view_of(mixin), korva_api_key_identity=Key([]))[0] == 200


@pytest.mark.parametrize(
    ("scopes", "user_id", "status"),
    [(["doc:*"], None, 200), (["doc:write"], None, 403), (["doc:write"], "user-9", 403)],
)
def test_api_key_scope(gateway, audit, scopes, user_id, status):
    view = view_of(mixins.APIKeyScopeRequiredMixin, required_scope="doc:read")
    got, body, _ = call(view, korva_api_key_identity=Key(scopes, user_id))
    assert got == status
    if status == 403:
        assert body["message"] == "API key scope 'doc:read' required"
        event = audit.only()
        assert (event.user_id, event.details["permission"], event.organization_id) == (
            user_id or "api_key:key-1",
            "scope:doc:read",
            "org-key",
        )


@pytest.mark.parametrize(
    ("agent_scope", "effective", "status"),
    [
        ("docs:read", ["docs:read"], 200),
        ("docs:read", ["*"], 200),
        ("docs:read", ["docs:*"], 403),
        ("docs:read", ["docs:write"], 403),
        ("", ["docs:read"], 403),
    ],
)
def test_agent_scope(gateway, audit, agent_scope, effective, status):
    view = view_of(mixins.AgentScopeRequiredMixin, agent_scope=agent_scope)
    got, body, response = call(view, korva_delegation_token=Token(effective))
    assert got == status
    if status == 403:
        assert body == {
            "error": "agent_permission_denied",
            "message": f"Scope '{agent_scope}' required",
        }
    assert audit.events == []
    status, body, response = call(view)
    assert (status, body["message"]) == (401, "Delegation token required")
    assert "WWW-Authenticate" not in response


def test_delegation_chain(gateway):
    view = view_of(mixins.DelegationChainRequiredMixin)
    assert call(view, korva_delegation_chain=Chain([]))[0] == 200
    status, body, response = call(view)
    assert (status, body["message"], "WWW-Authenticate" in response) == (
        401,
        "Delegation chain required",
        False,
    )
