"""The demo service: a FastAPI application protected by korva on the native provider.

Run it through `scripts/demo` (or `scripts/demo --serve` to keep it running). Under uvicorn it is
built by `create_app` from two environment variables that the launcher sets:

- `KORVA_DEMO_DATABASE_URL`: the PostgreSQL database of the service (asyncpg URL);
- `KORVA_DEMO_SECRET_KEY`: the key that signs session and delegation tokens.

Where the DPoP provider remembers accepted proofs: `KORVA_DEMO_DPOP_STORE` is `memory` (the
default: this process alone), `postgresql` (the service's database, shared by every process on
it) or `redis` (`KORVA_DEMO_DPOP_REDIS_URL`, by default the local server). Processes that share a
store share `KORVA_DEMO_DPOP_NONCE_SECRET` too. `KORVA_DEMO_DPOP_MAX_PROOF_AGE` and
`KORVA_DEMO_DPOP_IAT_LEEWAY` set the proof window (300 and 30 seconds by default).

Routes (JSON in, JSON out; credentials in headers only):

    GET  /health                         unprotected
    POST /auth/signup                    create a user with a password
    POST /auth/signin                    password sign-in -> session token
    GET  /me                             session token (Authorization: Bearer ...)
    GET  /team                           session token + role org_member
    GET  /admin                          session token + role org_admin
    POST /api-keys                       session token -> a personal API key (bearer or DPoP-bound)
    GET  /reports                        API key with scope reports:read (X-API-Key)
    GET  /reports/dpop                   API key bound to a DPoP key: X-API-Key + DPoP proof
    POST /agents                         session token -> an agent registered for the user
    POST /agents/{agent_id}/delegations  session token -> a delegation token for the agent
                                         ("from_session": true: one that ends with that session)
    GET  /agent/reports                  delegation token with scope reports:read
    POST /agent/reports                  delegation token with scope reports:write
"""

import logging
import os
import re
from collections.abc import AsyncIterator, Awaitable, Callable
from contextlib import asynccontextmanager
from datetime import datetime
from typing import Any, Literal

from fastapi import Depends, FastAPI, Header, HTTPException, Request
from fastapi.encoders import jsonable_encoder
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel, EmailStr, Field

from korva import (
    AgentRegistration,
    AgentType,
    ApiKeyIdentity,
    AuditEvent,
    CallbackAuditHandler,
    DelegationScope,
    DPoPConfig,
    Error,
    ErrorCode,
    IAMGateway,
    KeyBindingMode,
    ProviderUnavailableError,
    TaskContext,
    User,
    ValidationError,
)
from korva.core import AuditConfig
from korva.core.types import ApiKeyTier, PasswordCredentials, UserCreateInput
from korva.dpop.store import DPoPReplayStore
from korva.fastapi import (
    add_exception_handlers,
    get_api_key_identity_with_dpop,
    get_current_user,
    require_agent_scope,
    require_api_key_scope,
    require_org_admin,
    require_org_member,
    set_iam_gateway,
)
from korva.providers.dpop import StandaloneDPoPProvider
from korva.providers.native import NativeConfig, NativeProvider

logger = logging.getLogger(__name__)

ORGANIZATION_ID = "default"
# The scopes this service knows; members may put them on their keys and hand them to agents.
SERVICE_SCOPES = ("reports:read", "reports:write")
REPORTS = [
    {"id": "q3-revenue", "title": "Q3 revenue"},
    {"id": "churn", "title": "Customer churn"},
]
_THUMBPRINT = re.compile(r"^[A-Za-z0-9_-]{43}$")


class Settings(BaseModel):
    database_url: str = Field(repr=False)  # may carry a password
    secret_key: str = Field(repr=False)
    pool_size: int = 5
    max_overflow: int = 10
    pool_timeout: int = 30
    audit_batch_size: int = 50
    audit_flush_interval_seconds: float = 5.0
    dpop_store: Literal["memory", "postgresql", "redis"] = "memory"
    dpop_redis_url: str = Field(default="redis://127.0.0.1:6379/0", repr=False)
    dpop_nonce_secret: str | None = Field(default=None, repr=False)
    dpop_max_proof_age: int = 300
    dpop_iat_leeway: int = 30

    @classmethod
    def from_env(cls) -> "Settings":
        missing = [
            name
            for name in ("KORVA_DEMO_DATABASE_URL", "KORVA_DEMO_SECRET_KEY")
            if not os.environ.get(name)
        ]
        if missing:
            raise RuntimeError(f"set {' and '.join(missing)} (scripts/demo does it for you)")
        extra: dict[str, Any] = {}
        for name, field in (
            ("KORVA_DEMO_POOL_SIZE", "pool_size"),
            ("KORVA_DEMO_POOL_TIMEOUT", "pool_timeout"),
            ("KORVA_DEMO_AUDIT_BATCH_SIZE", "audit_batch_size"),
            ("KORVA_DEMO_AUDIT_FLUSH_SECONDS", "audit_flush_interval_seconds"),
            ("KORVA_DEMO_DPOP_STORE", "dpop_store"),
            ("KORVA_DEMO_DPOP_REDIS_URL", "dpop_redis_url"),
            ("KORVA_DEMO_DPOP_NONCE_SECRET", "dpop_nonce_secret"),
            ("KORVA_DEMO_DPOP_MAX_PROOF_AGE", "dpop_max_proof_age"),
            ("KORVA_DEMO_DPOP_IAT_LEEWAY", "dpop_iat_leeway"),
        ):
            if os.environ.get(name):
                extra[field] = os.environ[name]
        return cls(
            database_url=os.environ["KORVA_DEMO_DATABASE_URL"],
            secret_key=os.environ["KORVA_DEMO_SECRET_KEY"],
            **extra,
        )


# -- request bodies ------------------------------------------------------------------------


class SignUp(BaseModel):
    email: EmailStr
    password: str = Field(repr=False)
    first_name: str | None = None


class SignIn(BaseModel):
    email: EmailStr
    password: str = Field(repr=False)


class NewApiKey(BaseModel):
    name: str = Field(min_length=1, max_length=100)
    scopes: list[str] = Field(default_factory=list)
    # The RFC 7638 thumbprint of the client's DPoP key: the key then only works with proofs
    # signed by that key.
    dpop_jkt: str | None = None


class NewAgent(BaseModel):
    name: str = Field(min_length=1, max_length=100)
    allowed_scopes: list[str] = Field(default_factory=list)


class NewDelegation(BaseModel):
    scopes: list[str]
    purpose: str = Field(default="demo task", max_length=200)
    expires_in_seconds: int = Field(default=900, ge=60, le=3600)
    # Minted from the caller's session token: the delegation then ends with that session (a
    # sign-out, a password change). By default it is minted from a principal token of the user,
    # which outlives the session.
    from_session: bool = False


def _check_scopes(scopes: list[str]) -> None:
    unknown = sorted(set(scopes) - set(SERVICE_SCOPES))
    if unknown:
        raise HTTPException(422, f"unknown scopes {unknown}; this service knows {SERVICE_SCOPES}")


def _error(status: int, message: str) -> JSONResponse:
    return JSONResponse({"detail": message}, status_code=status)


def _raise_outage(error: Error) -> None:
    """Raise a failure that says the store could not answer, for korva's exception handlers to
    answer as the outage it is (503): never as a wrong password or a refused input."""
    if error.code != ErrorCode.PROVIDER_UNAVAILABLE:
        return
    if isinstance(error.cause, ProviderUnavailableError):
        raise error.cause
    raise ProviderUnavailableError(error.message)


def _user_view(user: User) -> dict[str, Any]:
    return {"id": user.id, "email": user.email, "roles": sorted(user.roles)}


def _iso(moment: datetime | None) -> str | None:
    return moment.isoformat() if moment is not None else None


def _dpop_store(settings: Settings, provider: NativeProvider) -> DPoPReplayStore | None:
    if settings.dpop_store == "postgresql":
        from korva.providers.native.dpop_store import PostgreSQLDPoPStore

        return PostgreSQLDPoPStore(provider)
    if settings.dpop_store == "redis":
        from korva.dpop.redis_store import RedisDPoPStore

        return RedisDPoPStore(url=settings.dpop_redis_url)
    return None  # the provider's own, in this process


# -- the application -----------------------------------------------------------------------

Hook = Callable[[FastAPI], Awaitable[None]]


def create_app(
    settings: Settings | None = None,
    *,
    audit_callback: Callable[[AuditEvent], None] | None = None,
    on_started: Hook | None = None,
    on_stopping: Hook | None = None,
) -> FastAPI:
    """The demo service. `audit_callback` sees every audit event the gateway emits (next to
    the database trail); the hooks run after start-up and before shutdown."""
    settings = settings or Settings.from_env()
    config = NativeConfig(
        database_url=settings.database_url,
        secret_key=settings.secret_key,
        pool_size=settings.pool_size,
        max_overflow=settings.max_overflow,
        pool_timeout=settings.pool_timeout,
        audit_batch_size=settings.audit_batch_size,
        audit_flush_interval_seconds=settings.audit_flush_interval_seconds,
        # This service stores no third-party credentials and no SSO partners.
        enable_third_party_provider=False,
        enable_partner_registry=False,
    )

    @asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        provider = NativeProvider(config)
        audit_config = None
        if audit_callback is not None:
            # An explicit audit configuration replaces the provider's own handler: keep it.
            handlers = [h for h in (provider.create_audit_handler(),) if h is not None]
            handlers.append(CallbackAuditHandler(audit_callback))
            audit_config = AuditConfig(handlers=handlers)
        gateway = IAMGateway(
            auth_provider=provider,
            user_store=provider,
            session_provider=provider,
            organization_provider=provider,
            api_key_provider=provider,
            agent_provider=provider,
            # Nonces off: a client proves possession with one proof per request, no round trip.
            dpop_provider=StandaloneDPoPProvider(
                DPoPConfig(
                    nonce_enabled=False,
                    max_proof_age=settings.dpop_max_proof_age,
                    iat_leeway=settings.dpop_iat_leeway,
                ),
                store=_dpop_store(settings, provider),
                nonce_secret=settings.dpop_nonce_secret,
            ),
            audit_config=audit_config,
        )
        await gateway.initialize()
        set_iam_gateway(gateway, default_organization_id=ORGANIZATION_ID)
        app.state.iam_gateway = gateway
        app.state.default_organization_id = ORGANIZATION_ID
        if on_started is not None:
            await on_started(app)
        try:
            yield
        finally:
            if on_stopping is not None:
                await on_stopping(app)
            await gateway.close()

    app = FastAPI(title="korva demo service", lifespan=lifespan)
    add_exception_handlers(app)

    @app.exception_handler(RequestValidationError)
    async def invalid_request(_: Request, exc: RequestValidationError) -> JSONResponse:
        # FastAPI's own 422 echoes the input, which for sign-up and sign-in holds the password.
        errors = [{k: v for k, v in error.items() if k != "input"} for error in exc.errors()]
        return JSONResponse(status_code=422, content={"detail": jsonable_encoder(errors)})

    def gateway_of() -> IAMGateway:
        return app.state.iam_gateway

    @app.get("/health")
    async def health() -> dict[str, str]:
        return {"status": "ok"}

    @app.post("/auth/signup", status_code=201)
    async def signup(body: SignUp) -> Any:
        result = await gateway_of().create_user_with_password(
            UserCreateInput(email=body.email, first_name=body.first_name),
            body.password,
            ORGANIZATION_ID,
        )
        if result.is_err:
            _raise_outage(result.error)
            status = 409 if result.error.code == ErrorCode.USER_ALREADY_EXISTS else 422
            return _error(status, result.error.message)
        return _user_view(result.value)

    @app.post("/auth/signin")
    async def signin(body: SignIn) -> Any:
        result = await gateway_of().authenticate(
            PasswordCredentials(email=body.email, password=body.password), ORGANIZATION_ID
        )
        if result.is_err:
            _raise_outage(result.error)
            return _error(401, result.error.message)
        token = result.token
        return {
            "access_token": token.access_token,
            "token_type": token.token_type,
            "expires_at": _iso(token.expires_at),
        }

    @app.get("/me")
    async def me(user: User = Depends(get_current_user)) -> dict[str, Any]:
        return _user_view(user)

    @app.get("/team", dependencies=[Depends(require_org_member())])
    async def team() -> dict[str, str]:
        return {"message": "members only: welcome to the team page"}

    @app.get("/admin", dependencies=[Depends(require_org_admin())])
    async def admin() -> dict[str, str]:
        return {"message": "administrators only"}

    @app.post("/api-keys", status_code=201)
    async def issue_api_key(body: NewApiKey, user: User = Depends(get_current_user)) -> Any:
        _check_scopes(body.scopes)
        if body.dpop_jkt is not None and not _THUMBPRINT.match(body.dpop_jkt):
            raise HTTPException(422, "dpop_jkt must be a JWK SHA-256 thumbprint (43 characters)")
        bound = body.dpop_jkt is not None
        # API keys are managed on the provider that the gateway exposes for them.
        try:
            record, plain_key = await gateway_of().api_key_provider.create_api_key(
                name=body.name,
                tier=ApiKeyTier.PERSONAL,
                organization_id=user.organization_id,
                user_id=user.id,
                scopes=body.scopes,
                binding_mode=KeyBindingMode.DPOP if bound else KeyBindingMode.BEARER,
                bound_jkt=body.dpop_jkt,
            )
        except ValidationError as refused:
            # A value the key cannot keep (a NUL in its name, say): the answer names the field.
            return _error(422, str(refused))
        return {
            "id": record.id,
            "key": plain_key,
            "scopes": record.scopes,
            "binding": "dpop" if bound else "bearer",
        }

    @app.get("/reports", dependencies=[Depends(require_api_key_scope("reports:read"))])
    async def reports() -> dict[str, Any]:
        return {"reports": REPORTS}

    @app.get("/reports/dpop")
    async def reports_with_proof(
        identity: ApiKeyIdentity = Depends(get_api_key_identity_with_dpop),
    ) -> dict[str, Any]:
        return {"reports": REPORTS, "key": identity.name, "binding": identity.binding_mode}

    @app.post("/agents", status_code=201)
    async def register_agent(body: NewAgent, user: User = Depends(get_current_user)) -> Any:
        _check_scopes(body.allowed_scopes)
        result = await gateway_of().register_agent(
            AgentRegistration(
                name=body.name,
                agent_type=AgentType.WORKER,
                owner_user_id=user.id,
                operator_org_id=user.organization_id,
                allowed_scopes=body.allowed_scopes,
            )
        )
        if result.is_err:
            _raise_outage(result.error)
            status = 409 if result.error.code == ErrorCode.AGENT_ALREADY_EXISTS else 422
            return _error(status, result.error.message)
        agent = result.value
        return {"id": agent.id, "name": agent.name, "allowed_scopes": agent.allowed_scopes}

    @app.post("/agents/{agent_id}/delegations", status_code=201)
    async def delegate(
        agent_id: str,
        body: NewDelegation,
        user: User = Depends(get_current_user),
        authorization: str | None = Header(default=None),
    ) -> Any:
        gateway = gateway_of()
        agent = await gateway.agent_provider.get_agent(agent_id, user.organization_id)
        # Only the agent's owner may hand it work; others learn nothing about it.
        if agent is None or agent.owner_user_id != user.id:
            return _error(404, "Agent not found")
        # The user holds the service's scopes and hands the agent at most those.
        if body.from_session and authorization is not None:
            # The header get_current_user accepted: a scheme and the session token.
            principal_token = authorization.split()[1]
        else:
            principal = gateway.mint_principal_jwt(user.id, ttl_seconds=body.expires_in_seconds)
            if principal.is_err:
                return _error(500, "Server configuration error.")
            principal_token = principal.value
        result = await gateway.delegate_to_agent(
            principal_token,
            agent_id,
            TaskContext(id=f"task-{agent_id.rsplit(':', 1)[-1]}", purpose=body.purpose),
            DelegationScope(scopes=body.scopes, expires_in_seconds=body.expires_in_seconds),
            principal_scope=DelegationScope(scopes=list(SERVICE_SCOPES)),
            agent=agent,
        )
        if result.is_err:
            _raise_outage(result.error)
            return _error(403, result.error.message)
        token = result.value
        return {
            "delegation_token": token.token,
            "scopes": token.scope.scopes,
            "chain": [link.principal_id for link in token.chain.links],
            "expires_at": _iso(token.expires_at),
        }

    @app.get("/agent/reports", dependencies=[Depends(require_agent_scope("reports:read"))])
    async def agent_reports() -> dict[str, Any]:
        return {"reports": REPORTS}

    @app.post("/agent/reports", dependencies=[Depends(require_agent_scope("reports:write"))])
    async def agent_write_report() -> dict[str, str]:
        return {"message": "report saved"}

    return app
