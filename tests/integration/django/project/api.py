"""REST framework views of the test project."""

from rest_framework.response import Response
from rest_framework.throttling import UserRateThrottle
from rest_framework.views import APIView

from korva.core.types.agent import AgentType
from korva.django.drf import (
    HasAgentScope,
    HasAgentType,
    HasAPIKeyScope,
    HasPermission,
    IsKORVAAuthenticated,
    KORVAAgentAuthentication,
    KORVAAPIKeyAuthentication,
    KORVAAuthentication,
)


class Documents(APIView):
    authentication_classes = [KORVAAuthentication, KORVAAPIKeyAuthentication]
    permission_classes = [IsKORVAAuthenticated, HasPermission]
    required_permission = "doc:read"

    def get(self, request):
        return Response({"user": request.user.id, "email": request.user.email})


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
