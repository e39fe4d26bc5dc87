"""Agents for Stack Auth deployments, kept in the native PostgreSQL agent store.

Stack Auth has no agent primitive, so agent identities and delegation tokens come from the
native agent mixin. A Stack Auth access token is opaque and can only be checked by asking the
server, which a synchronous principal decoder cannot do: delegation from a Stack Auth user goes
through `create_delegation_token_from_stackauth`, which mints a short-lived principal token of
korva's own for that user; while Stack Auth cannot be asked, or answers a user korva cannot read,
it answers PROVIDER_UNAVAILABLE, never an invalid token.
"""

from __future__ import annotations

from datetime import UTC, datetime
from typing import TYPE_CHECKING

from korva._engine import jwt_encode
from korva.core.delegation_utils import decode_principal_token
from korva.core.exceptions import ProviderUnavailableError
from korva.core.types.result import ErrorCode, Result
from korva.providers.native.mixins.agent import NativeAgentMixin
from korva.providers.stackauth._answers import read_user_id

if TYPE_CHECKING:
    from korva.core.types.agent import AgentIdentity
    from korva.core.types.delegation import DelegationScope, DelegationToken, TaskContext
    from korva.providers.stackauth.client import StackAuthClient

_PRINCIPAL_TTL_SECONDS = 60

_NOT_A_KORVA_JWT = (
    "Token is not a valid Korva JWT. For StackAuth user tokens, use "
    "create_delegation_token_from_stackauth() or validate via StackAuth API before delegation."
)

_TOKEN_UNCHECKED = "Failed to check the StackAuth token: Stack Auth could not be asked."
_USER_UNREADABLE = (
    "Failed to check the StackAuth token: Stack Auth answered a user that could not be read."
)


class StackAuthAgentMixin(NativeAgentMixin):
    """Native agent operations, plus delegation that starts from a Stack Auth access token."""

    _client: StackAuthClient

    def _decode_principal_token(
        self,
        token: str,
        secret_key: str,
        principal_scope: DelegationScope | None = None,
    ) -> Result[dict]:
        decoded = decode_principal_token(token, secret_key, principal_scope=principal_scope)
        if decoded.is_ok:
            return decoded
        if decoded.error.code == ErrorCode.DELEGATION_TOKEN_EXPIRED:
            return decoded
        return Result.err_from_code(ErrorCode.DELEGATION_TOKEN_INVALID, _NOT_A_KORVA_JWT)

    async def create_delegation_token_from_stackauth(
        self,
        stackauth_access_token: str,
        agent_id: str,
        task: TaskContext,
        scope: DelegationScope,
        secret_key: str,
        *,
        agent: AgentIdentity | None = None,
    ) -> Result[DelegationToken]:
        try:
            user_data = await self._client.find_current_user(stackauth_access_token)
        except ProviderUnavailableError:
            # The token was not judged: no refusal the caller would act on.
            return Result.err_from_code(ErrorCode.PROVIDER_UNAVAILABLE, _TOKEN_UNCHECKED)
        if user_data is None:
            return Result.err_from_code(
                ErrorCode.DELEGATION_TOKEN_INVALID, "StackAuth token is invalid or expired."
            )
        try:
            user_id = read_user_id(user_data)
        except ProviderUnavailableError:
            # A user without its id, or with fields of other types: Stack Auth's fault, and
            # nothing the caller's token is refused for.
            return Result.err_from_code(ErrorCode.PROVIDER_UNAVAILABLE, _USER_UNREADABLE)
        iat = int(datetime.now(UTC).timestamp())
        principal = jwt_encode(
            {"sub": user_id, "iss": "korva", "iat": iat, "exp": iat + _PRINCIPAL_TTL_SECONDS},
            secret_key,
            "HS256",
        )
        return await self.create_delegation_token(
            principal_token=principal,
            agent_id=agent_id,
            task=task,
            scope=scope,
            secret_key=secret_key,
            agent=agent,
        )
