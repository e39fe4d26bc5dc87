"""The exception through which DPoP proof validation refuses a proof."""


class DPoPValidationError(Exception):
    """A DPoP proof was refused.

    `error_code` is "invalid_dpop_proof", or "use_dpop_nonce" when the proof lacks the server
    nonce the caller expected; the proof handler turns it into a failed `Result`.
    """

    def __init__(self, message: str, error_code: str = "invalid_dpop_proof") -> None:
        self.message = message
        self.error_code = error_code
        super().__init__(message)
