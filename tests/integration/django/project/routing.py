"""The project's Channels routing: a websocket that tells the user it was opened by, behind
korva's stack (`application`, served with Django's HTTP views), and behind Channels' own stack
(`channels_own`, and `channels_own_nested` deeper in korva's lifespan application and a router,
which the system check is to name)."""

from channels.auth import AuthMiddlewareStack
from channels.generic.websocket import AsyncWebsocketConsumer, WebsocketConsumer
from channels.routing import ProtocolTypeRouter, URLRouter
from channels.security.websocket import AllowedHostsOriginValidator
from django.urls import path

from korva.django.asgi import get_asgi_application, with_lifespan
from korva.django.channels import KORVAAuthMiddlewareStack


def _name(scope) -> str:
    user = scope["user"]
    return user.get_username() if user.is_authenticated else ""


class Whoami(WebsocketConsumer):
    def connect(self):
        self.accept()
        self.send(text_data=_name(self.scope))


class AWhoami(AsyncWebsocketConsumer):
    async def connect(self):
        await self.accept()
        await self.send(text_data=_name(self.scope))


websockets = [path("ws/whoami/", Whoami.as_asgi()), path("ws/awhoami/", AWhoami.as_asgi())]

application = ProtocolTypeRouter(
    {
        "http": get_asgi_application(),
        "websocket": AllowedHostsOriginValidator(KORVAAuthMiddlewareStack(URLRouter(websockets))),
    }
)

channels_own = ProtocolTypeRouter(
    {"websocket": AllowedHostsOriginValidator(AuthMiddlewareStack(URLRouter(websockets)))}
)

channels_own_nested = with_lifespan(
    ProtocolTypeRouter(
        {
            "http": get_asgi_application(),
            "websocket": URLRouter([path("", AuthMiddlewareStack(URLRouter(websockets)))]),
        }
    )
)
