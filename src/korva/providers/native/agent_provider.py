"""Native agent provider: agent registration and delegation tokens, nothing else."""

from korva.providers.native.config import NativeConfig
from korva.providers.native.mixins.agent import NativeAgentMixin
from korva.providers.native.mixins.audit import NativeAuditMixin
from korva.providers.native.mixins.base import NativeBaseMixin


class NativeAgentProvider(NativeBaseMixin, NativeAgentMixin, NativeAuditMixin):
    """Agents and delegation tokens from the native store; pairs with `IAMGateway.for_agent_auth`."""

    def __init__(self, config: NativeConfig) -> None:
        super().__init__(config)


PostgreSQLAgentProvider = NativeAgentProvider
