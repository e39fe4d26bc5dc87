"""Channels: a websocket wrapped in korva's `KORVAAuthMiddlewareStack` is signed in as HTTP is,
on the real session store, in synchronous and asynchronous consumers, after a password or a
token sign-in through korva and after one through Django's `ModelBackend`; once its korva
session has ended, it is anonymous and the session is flushed."""

from __future__ import annotations

import asyncio

import pytest
from channels.generic.websocket import AsyncWebsocketConsumer, WebsocketConsumer
from channels.testing.websocket import WebsocketCommunicator
from django.contrib.auth import get_user_model
from django.contrib.sessions.backends.db import SessionStore
from django.test import Client
from support.django_sign_ins import a_user, client_signed_in, sign_in_form
from support.waiting import HANG_SECONDS

from korva.django.channels import KORVAAuthMiddlewareStack
from korva.django.utils import run_sync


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


CONSUMERS = {"sync": Whoami, "async": AWhoami}


def seen_on_websocket(consumer: str, cookie: str) -> str:
    """The name of the user the consumer sees on a websocket with the session cookie."""
    application = KORVAAuthMiddlewareStack(CONSUMERS[consumer].as_asgi())

    async def connect() -> str:
        communicator = WebsocketCommunicator(
            application, "/ws/", headers=[(b"cookie", f"sessionid={cookie}".encode())]
        )
        connected, _ = await communicator.connect(timeout=HANG_SECONDS)
        assert connected
        try:
            return await communicator.receive_from(timeout=HANG_SECONDS)
        finally:
            await communicator.disconnect(timeout=HANG_SECONDS)

    return asyncio.run(connect())


@pytest.mark.parametrize("world", ["memory"], indirect=True)
@pytest.mark.parametrize("consumer", list(CONSUMERS))
@pytest.mark.parametrize("sign_in", ["password", "token"])
def test_a_websocket_is_signed_in_as_http_is(world, consumer, sign_in):
    user, token = a_user(world)
    client = client_signed_in(sign_in_form(world, user, token, sign_in))
    cookie = client.cookies["sessionid"].value
    name = client.get("/whoami/").json()["django_user"]
    assert name is not None
    assert seen_on_websocket(consumer, cookie) == name

    assert run_sync(world.provider.revoke_all_sessions(user.id, world.org)) > 0
    assert seen_on_websocket(consumer, cookie) == ""
    assert not SessionStore(cookie).exists(cookie)  # flushed


@pytest.mark.parametrize("world", ["memory"], indirect=True)
@pytest.mark.parametrize("consumer", list(CONSUMERS))
def test_a_model_backend_account_is_signed_in_beside_korvas(world, consumer):
    get_user_model().objects.create_user("ada", "ada@example.com", "local password")
    client = Client()
    assert client.login(username="ada", password="local password")
    assert seen_on_websocket(consumer, client.cookies["sessionid"].value) == "ada"
