"""korva's backend as projects extend it: subclasses that call `super()`, and overrides wrapped by
decorators, as instrumentation wraps them."""

from __future__ import annotations

import functools

from asgiref.sync import iscoroutinefunction

from korva.django.backends import KORVABackend


def passing(method):
    """A decorator that only calls through."""
    if iscoroutinefunction(method):

        @functools.wraps(method)
        async def awrapper(*args, **kwargs):
            return await method(*args, **kwargs)

        return awrapper

    @functools.wraps(method)
    def wrapper(*args, **kwargs):
        return method(*args, **kwargs)

    return wrapper


class First(KORVABackend):
    def get_user(self, user_id):
        return super().get_user(user_id)

    async def aget_user(self, user_id):
        return await super().aget_user(user_id)


class Second(First):
    def get_user(self, user_id):
        return super().get_user(user_id)

    async def aget_user(self, user_id):
        return await super().aget_user(user_id)


class Third(Second):
    """Three levels below korva's backend."""

    def get_user(self, user_id):
        return super().get_user(user_id)

    async def aget_user(self, user_id):
        return await super().aget_user(user_id)


class Decorated(KORVABackend):
    @passing
    @passing
    def get_user(self, user_id):
        return super().get_user(user_id)

    @passing
    @passing
    async def aget_user(self, user_id):
        return await super().aget_user(user_id)
