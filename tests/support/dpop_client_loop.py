"""The nonce handling of an RFC 9449 client, for driving DPoP-protected routes over HTTP: it keeps
the latest `DPoP-Nonce` of any answer for its next proof and, challenged with use_dpop_nonce,
retries the request once.

    client = NonceKeepingClient(holder, "http://testserver/key", key, {"X-API-Key": key})
    client.run(lambda headers: http.get("/key", headers=headers), requests=5)   # or `arun`
    client.statuses   # [401, 200, 200, 200, 200, 200]: one challenge, then one exchange each
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable
from typing import Any

from korva.client.dpop import DPoPClient

CHALLENGE = 'DPoP error="use_dpop_nonce"'


class NonceKeepingClient:
    def __init__(
        self, holder: DPoPClient, url: str, credential: str, headers: dict[str, str]
    ) -> None:
        self.holder, self.url, self.credential, self.headers = holder, url, credential, headers
        self.nonce: str | None = None
        self.statuses: list[int] = []  # one per HTTP exchange

    def request_headers(self, nonce: str | None = None) -> dict[str, str]:
        """The headers of the next request: a fresh proof with `nonce`, else the latest kept."""
        proof = self.holder.create_proof("GET", self.url, self.credential, nonce or self.nonce)
        return {**self.headers, "DPoP": proof}

    def take(self, response: Any) -> bool:
        """Read one answer; true when it is a nonce challenge to retry."""
        self.statuses.append(response.status_code)
        if response.headers.get("DPoP-Nonce"):
            self.nonce = response.headers["DPoP-Nonce"]
        return response.status_code == 401 and response.headers.get("WWW-Authenticate") == CHALLENGE

    def run(self, send: Callable[[dict[str, str]], Any], requests: int) -> None:
        for _ in range(requests):
            if self.take(send(self.request_headers())):
                self.take(send(self.request_headers()))

    async def arun(self, send: Callable[[dict[str, str]], Awaitable[Any]], requests: int) -> None:
        for _ in range(requests):
            if self.take(await send(self.request_headers())):
                self.take(await send(self.request_headers()))


def one_exchange_each(requests: int) -> list[int]:
    """What such a client sees when answers carry the next nonce: a challenge at first only."""
    return [401] + [200] * requests
