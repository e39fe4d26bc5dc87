"""Django's own `auth.get_user(request)` and `auth.aget_user(request)`, handing korva's backend
the request they are given.

Django hands a backend's `get_user` only the account's id, while the sign-in to check is in the
request's session. The request is an argument of Django's functions, so korva's application
replaces them, when it is ready, by wrappers that make it known to the backend
(`korva.django._sign_in.restoring`) before calling the function they wrap. Whoever calls them
then restores a korva user as `korva.django.get_user` does: Django's authentication middleware,
third-party code (django-allauth restores the user of each stored session it lists so), a
project's own lazy user.

A function a project put in Django's place before korva's application was ready is wrapped as
it is, so it still runs. A module that imported Django's function (or the project's) by name
before then is given the wrapper of what it holds; those imported later get the wrappers from
`django.contrib.auth`. A wrapper that already holds korva's (a project's own, made with
`functools.wraps`, carries its mark) is left as it is.
"""

from __future__ import annotations

import functools
import sys
import types
from collections.abc import Callable
from typing import Any

from korva.core.exceptions import ProviderUnavailableError
from korva.django._sign_in import note_outage, restoring

__all__ = ["install"]

# Mark of korva's wrappers (copied onto a wrapper made around one with `functools.wraps`).
_MARK = "__korva_restores_with_request__"


def _sync(function: Callable[[Any], Any]) -> Callable[[Any], Any]:
    @functools.wraps(function)
    def get_user(request: Any) -> Any:
        try:
            with restoring(request):
                return function(request)
        except ProviderUnavailableError as exc:
            note_outage(request, exc)
            raise

    setattr(get_user, _MARK, True)
    return get_user


def _async(function: Callable[[Any], Any]) -> Callable[[Any], Any]:
    @functools.wraps(function)
    async def aget_user(request: Any) -> Any:
        try:
            with restoring(request):
                return await function(request)
        except ProviderUnavailableError as exc:
            note_outage(request, exc)
            raise

    setattr(aget_user, _MARK, True)
    return aget_user


def _chain(function: Any) -> list[Any]:
    """The function and those it wraps (`__wrapped__`, as `functools.wraps` keeps them)."""
    found: list[Any] = []
    while callable(function) and not any(function is f for f in found):
        found.append(function)
        function = getattr(function, "__wrapped__", None)
    return found


def install() -> None:
    """Put korva's wrappers in place of Django's `get_user` and `aget_user`, in
    `django.contrib.auth` and in every module loaded so far that holds them by a name of its
    own. Done once: what is in place already carries korva's mark."""
    from django.contrib import auth

    replacements: dict[int, tuple[Any, Any]] = {}
    for name, wrap in (("get_user", _sync), ("aget_user", _async)):
        current = getattr(auth, name)
        if getattr(current, _MARK, False):
            continue
        for function in _chain(current):
            replacements[id(function)] = (function, wrap(function))
        setattr(auth, name, replacements[id(current)][1])
    if not replacements:
        return
    for module in list(sys.modules.values()):
        if module is auth or not isinstance(module, types.ModuleType):
            continue
        namespace = vars(module)
        for attribute, value in list(namespace.items()):
            found = replacements.get(id(value))
            if found is not None and found[0] is value:
                namespace[attribute] = found[1]
