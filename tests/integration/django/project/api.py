"""REST framework views of the test project."""

from rest_framework.decorators import api_view
from rest_framework.response import Response
from rest_framework.throttling import UserRateThrottle
from rest_framework.views import APIView

from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.agent import AgentType
from korva.django.agent_decorators import require_agent_scope
from korva.django.decorators import korva_login_required, require_api_key_scope
from korva.django.drf import (
    HasAgentScope,
    HasAgentType,
    HasAllPermissions,
    HasAPIKeyScope,
    HasPermission,
    IsKORVAAuthenticated,
    KORVAAgentAuthentication,
    KORVAAPIKeyAuthentication,
    KORVAAuthentication,
)
from korva.django.mixins import (
    AgentScopeRequiredMixin,
    APIKeyScopeRequiredMixin,
    KORVALoginRequiredMixin,
)


class Documents(APIView):
    authentication_classes = [KORVAAuthentication, KORVAAPIKeyAuthentication]
    permission_classes = [IsKORVAAuthenticated, HasPermission]
    required_permission = "doc:read"

    def get(self, request):
        return Response({"user": request.user.id, "email": request.user.email})


class AllDocuments(APIView):
    authentication_classes = [KORVAAuthentication]
    permission_classes = [HasAllPermissions]
    required_permissions = ["doc:read", "doc:write"]

    def get(self, request):
        return Response({"user": request.user.id})


class Reports(APIView):
    authentication_classes = [KORVAAPIKeyAuthentication]
    permission_classes = [HasAPIKeyScope.with_scope("report:read")]

    def get(self, request):
        return Response({"key": request.korva_api_key_identity.api_key_id})


class Inbox(APIView):
    authentication_classes = [KORVAAgentAuthentication]
    permission_classes = [HasAgentScope.with_scope("mail:read")]

    def get(self, request):
        return Response({"agent": request.user.id, "acting_for": request.user.acting_for})


class Typed(APIView):
    authentication_classes = [KORVAAgentAuthentication]
    permission_classes = [HasAgentType.with_type(AgentType.WORKER)]

    def get(self, request):
        return Response({"agent": request.user.id})


class Throttled(APIView):
    authentication_classes = [
        KORVAAuthentication,
        KORVAAPIKeyAuthentication,
        KORVAAgentAuthentication,
    ]
    permission_classes = []
    throttle_classes = [UserRateThrottle]

    def get(self, request):
        return Response({"pk": request.user.pk, "id": request.user.id})


# -- credentials that only korva's middleware checks: the view reads what it left --------------


class MiddlewareKey(APIView):
    """An API key scope, the key checked by `KORVAAPIKeyMiddleware` alone."""

    authentication_classes = [KORVAAuthentication]
    permission_classes = [HasAPIKeyScope.with_scope("report:read")]

    def get(self, request):
        return Response({"key": request.korva_api_key_identity.api_key_id})


class MiddlewareSession(APIView):
    """A signed-in user, the session checked by `KORVAAuthenticationMiddleware` alone."""

    authentication_classes = [KORVAAPIKeyAuthentication]
    permission_classes = [IsKORVAAuthenticated]

    def get(self, request):
        return Response({"user": request.korva_user.id})


class MiddlewareAgent(APIView):
    """An agent scope without the agent authentication class."""

    authentication_classes = [KORVAAuthentication]
    permission_classes = [HasAgentScope.with_scope("mail:read")]

    def get(self, request):
        return Response({"agent": request.korva_agent.id})


# -- korva's decorators and mixins on REST framework views ---------------------------------------


@api_view(["GET"])
@korva_login_required
def decorated_session(request):
    return Response({"user": request.korva_user.id})


@api_view(["GET"])
@require_api_key_scope("report:read")
def decorated_key(request):
    return Response({"key": request.korva_api_key_identity.api_key_id})


@api_view(["GET"])
@require_agent_scope("mail:read")
def decorated_agent(request):
    return Response({"agent": request.korva_delegation_token.agent_id})


class MixedSession(KORVALoginRequiredMixin, APIView):
    def get(self, request):
        return Response({"user": request.korva_user.id})


class MixedKey(APIKeyScopeRequiredMixin, APIView):
    required_scope = "report:read"

    def get(self, request):
        return Response({"key": request.korva_api_key_identity.api_key_id})


class MixedAgent(AgentScopeRequiredMixin, APIView):
    agent_scope = "mail:read"

    def get(self, request):
        return Response({"agent": request.korva_delegation_token.agent_id})


# -- outages a view meets itself ------------------------------------------------------------------


class Failing(APIView):
    """A view that asks the store itself and meets an outage."""

    authentication_classes = []
    permission_classes = []

    def get(self, request):
        raise ProviderUnavailableError("User store unavailable")


class SignIn(APIView):
    """A password sign-in through Django's `authenticate()` (korva's backend)."""

    authentication_classes = []
    permission_classes = []

    def post(self, request):
        from django.contrib.auth import authenticate

        user = authenticate(
            request._request,
            username=request.data.get("username"),
            password=request.data.get("password"),
            organization_id=request.data.get("organization_id"),
        )
        if user is None:
            return Response({"ok": False}, status=401)
        return Response({"ok": True})
