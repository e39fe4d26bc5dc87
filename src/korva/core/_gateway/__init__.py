"""The gateway's collaborators: one module per concern, each handed the gateway it serves.

`korva.core.gateway.IAMGateway` owns the providers, the settings and the audit handlers; its
public operations delegate to these classes, which read that wiring through the gateway on every
call, so there is one copy of it:

- `signin.SignIn`: password and identity-provider sign-in, the MFA hand-off and its completion,
  resolving an outside identity to a user (with just-in-time provisioning);
- `sessions.Sessions`: session validation, refresh and logout;
- `dpop.ProofOfPossession`: DPoP-bound sessions and API keys;
- `users.Users`: user reads and writes, roles and permissions;
- `agents.Agents`: agent registration and lifecycle, delegation and principal tokens;
- `audit`: building the audit handlers and delivering events to them.

`_base` holds what they share: the gateway's logger, `_require` with the decorator that turns a
missing provider into a failed result, and the table of expected user-store failures.
"""
