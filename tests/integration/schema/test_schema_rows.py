"""Rows through the table models: defaults, uniqueness, references and what deletes take along."""

from __future__ import annotations

import re
import uuid
from datetime import datetime, timedelta

import pytest
from sqlalchemy import delete, func, insert, select, text, update
from sqlalchemy.exc import DataError, IntegrityError
from sqlalchemy.ext.asyncio import AsyncSession
from sqlalchemy.orm import Session

from korva.providers.native.models import (
    AgentModel,
    ApiKeyModel,
    AuditEventModel,
    ExternalIdentityModel,
    LocalCredentialModel,
    OrganizationModel,
    PermissionModel,
    RoleModel,
    RolePermissionModel,
    SessionModel,
    SSOPartnerModel,
    ThirdPartyIntegrationModel,
    UserModel,
    UserOrganizationModel,
    UserPermissionModel,
    UserRoleModel,
)

UUID_TEXT = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def _tag() -> str:
    return uuid.uuid4().hex[:10]


def make_org(session: Session, **kw) -> OrganizationModel:
    org = OrganizationModel(**{"name": "Acme", "slug": f"acme-{_tag()}", **kw})
    session.add(org)
    session.flush()
    return org


def make_user(session: Session, org: OrganizationModel, **kw) -> UserModel:
    user = UserModel(**{"username": f"user-{_tag()}", "organization_id": org.id, **kw})
    session.add(user)
    session.flush()
    return user


def make_key(session: Session, **kw) -> ApiKeyModel:
    key = ApiKeyModel(
        **{"name": "k", "key_hash": f"hash-{_tag()}", "key_preview": "korva_ab", "tier": "platform"}
        | kw
    )
    session.add(key)
    session.flush()
    return key


def make_agent(session: Session, owner: UserModel, org: OrganizationModel, **kw) -> AgentModel:
    agent = AgentModel(
        **{
            "id": f"agent:{org.id}:{_tag()}",
            "name": "helper",
            "agent_type": "worker",
            "owner_user_id": owner.id,
            "operator_org_id": org.id,
        }
        | kw
    )
    session.add(agent)
    session.flush()
    return agent


def make_integration(session: Session, user: UserModel, **kw) -> ThirdPartyIntegrationModel:
    row = ThirdPartyIntegrationModel(
        **{
            "organization_id": user.organization_id,
            "user_id": user.id,
            "connector": "github",
            "user_identifier": "octocat",
            "encrypted_auth_string": "v1:opaque",
        }
        | kw
    )
    session.add(row)
    session.flush()
    return row


def make_partner(session: Session, **kw) -> SSOPartnerModel:
    row = SSOPartnerModel(
        **{
            "partner_name": "Partner",
            "consumer_key": f"sso_{_tag()}",
            "consumer_secret_hash": "$2b$12$hash",
        }
        | kw
    )
    session.add(row)
    session.flush()
    return row


def refused(session: Session, action) -> None:
    """`action` must be refused by the database; the session stays usable afterwards."""
    with pytest.raises(IntegrityError):
        with session.begin_nested():
            action()
            session.flush()


def count(session: Session, model, *where) -> int:
    return session.scalar(select(func.count()).select_from(model).where(*where))


def db_now(session: Session) -> datetime:
    # now() is fixed for the transaction; the connection runs in UTC, so the naive column value
    # is this instant without its zone.
    return session.scalar(select(func.now())).replace(tzinfo=None)


# --- identity tables ---------------------------------------------------------------------------


def test_user_defaults_are_applied_at_flush(session: Session) -> None:
    org = make_org(session)
    first = UserModel(username="a", organization_id=org.id)
    assert first.id is None and first.is_active is None  # nothing is filled at construction
    second = UserModel(username="b", organization_id=org.id)
    session.add_all([first, second])
    session.flush()
    assert UUID_TEXT.fullmatch(first.id) and UUID_TEXT.fullmatch(second.id)
    assert first.id != second.id
    assert (first.is_active, first.is_verified) == (True, False)
    assert first.created_at == db_now(session)
    assert first.updated_at is None and first.last_login_at is None


def test_user_updated_at_is_set_by_an_update_through_the_mapping(session: Session) -> None:
    user = make_user(session, make_org(session))
    assert user.updated_at is None
    user.display_name = "Changed"
    session.flush()
    assert user.updated_at == db_now(session)


def test_usernames_and_emails_are_unique_per_organization(session: Session) -> None:
    acme, other = make_org(session), make_org(session)
    make_user(session, acme, username="ann", email="ann@example.com")
    refused(session, lambda: session.add(UserModel(username="ann", organization_id=acme.id)))
    refused(
        session,
        lambda: session.add(
            UserModel(username="ann2", email="ann@example.com", organization_id=acme.id)
        ),
    )
    make_user(session, other, username="ann", email="ann@example.com")
    for _ in range(3):  # null e-mails never collide
        make_user(session, acme, email=None)
    assert count(session, UserModel, UserModel.username == "ann") == 2


def test_user_needs_an_organization_that_cannot_be_deleted_under_it(session: Session) -> None:
    org = make_org(session)
    refused(session, lambda: session.add(UserModel(username="x")))
    refused(session, lambda: session.add(UserModel(username="x", organization_id="missing-org-id")))
    user = make_user(session, org)
    refused(
        session,
        lambda: session.execute(delete(OrganizationModel).where(OrganizationModel.id == org.id)),
    )
    assert count(session, OrganizationModel, OrganizationModel.id == org.id) == 1
    assert count(session, UserModel, UserModel.id == user.id) == 1


def test_deleting_a_user_in_the_database_removes_its_dependent_identity_rows(
    session: Session,
) -> None:
    user = make_user(session, make_org(session))
    session.add_all(
        [
            ExternalIdentityModel(
                user_id=user.id, provider_type="keycloak", provider_id="kc-1", external_id="e1"
            ),
            LocalCredentialModel(user_id=user.id, hashed_secret="$argon2id$..."),
            SessionModel(user_id=user.id, expires_at=datetime(2030, 1, 1)),
        ]
    )
    session.flush()
    session.execute(delete(UserModel).where(UserModel.id == user.id))
    for model in (ExternalIdentityModel, LocalCredentialModel, SessionModel):
        assert count(session, model, model.user_id == user.id) == 0


def test_deleting_a_user_through_the_mapping_deletes_its_identities(session: Session) -> None:
    user = make_user(session, make_org(session))
    keep = ExternalIdentityModel(provider_type="keycloak", provider_id="kc", external_id="a")
    drop = ExternalIdentityModel(provider_type="keycloak", provider_id="kc", external_id="b")
    user.external_identities.extend([keep, drop])
    session.flush()
    assert keep.user is user and keep.user_id == user.id
    user.external_identities.remove(drop)  # delete-orphan
    session.flush()
    assert count(session, ExternalIdentityModel, ExternalIdentityModel.user_id == user.id) == 1
    session.delete(user)
    session.flush()
    assert count(session, ExternalIdentityModel, ExternalIdentityModel.user_id == user.id) == 0


def test_an_external_identity_links_to_one_user_only(session: Session) -> None:
    org = make_org(session)
    first, second = make_user(session, org), make_user(session, make_org(session))
    triple = {"provider_type": "keycloak", "provider_id": "kc-1", "external_id": "ext-1"}
    session.add(ExternalIdentityModel(user_id=first.id, **triple))
    session.flush()
    for user in (first, second):
        refused(session, lambda u=user: session.add(ExternalIdentityModel(user_id=u.id, **triple)))
    identity = ExternalIdentityModel(user_id=second.id, **{**triple, "provider_id": "kc-2"})
    session.add(identity)
    session.flush()
    assert identity.linked_at == db_now(session) and identity.last_used_at is None


def test_local_credential_is_one_per_user_and_tracks_updates(session: Session) -> None:
    user = make_user(session, make_org(session))
    cred = LocalCredentialModel(user_id=user.id, hashed_secret="h1")
    session.add(cred)
    session.flush()
    assert cred.algo == "argon2id" and cred.salt is None
    assert cred.updated_at == db_now(session)
    refused(
        session,
        lambda: session.execute(
            insert(LocalCredentialModel).values(user_id=user.id, hashed_secret="h2")
        ),
    )
    cred.updated_at = datetime(2000, 1, 1)
    session.flush()
    cred.hashed_secret = "h3"
    session.flush()
    assert cred.updated_at == db_now(session)


def test_session_row_defaults(session: Session) -> None:
    user = make_user(session, make_org(session))
    row = SessionModel(user_id=user.id, expires_at=datetime(2030, 1, 1))
    session.add(row)
    session.flush()
    assert UUID_TEXT.fullmatch(row.id)
    assert (row.is_revoked, row.access_token_hash, row.revoked_at) == (False, None, None)
    assert row.created_at == db_now(session)
    refused(session, lambda: session.add(SessionModel(user_id=user.id)))  # expires_at required


# --- tenancy and access control ----------------------------------------------------------------


def test_organization_slugs_are_unique_names_are_not(session: Session) -> None:
    first = make_org(session, name="Same", slug=f"one-{_tag()}")
    make_org(session, name="Same", slug=f"two-{_tag()}")
    refused(session, lambda: session.add(OrganizationModel(name="Other", slug=first.slug)))


def test_organization_defaults_given_id_and_no_automatic_updated_at(session: Session) -> None:
    org = make_org(session, id="default")
    assert org.id == "default"
    assert org.is_active is True and org.created_at == db_now(session)
    org.name = "Renamed"
    session.flush()
    session.refresh(org)
    assert org.name == "Renamed" and org.updated_at is None


def test_memberships_and_assignments_exist_at_most_once(session: Session) -> None:
    org = make_org(session)
    user = make_user(session, org)
    role, perm = RoleModel(name=f"r-{_tag()}"), PermissionModel(name=f"p:{_tag()}")
    session.add_all([role, perm])
    session.flush()
    rows = [
        (UserOrganizationModel, {"user_id": user.id, "organization_id": org.id}),
        (UserRoleModel, {"user_id": user.id, "role_id": role.id}),
        (RolePermissionModel, {"role_id": role.id, "permission_id": perm.id}),
        (UserPermissionModel, {"user_id": user.id, "permission_id": perm.id}),
    ]
    for model, values in rows:
        first = model(**values)
        session.add(first)
        session.flush()
        created = first.joined_at if model is UserOrganizationModel else first.assigned_at
        assert created == db_now(session)
        refused(session, lambda m=model, v=values: session.execute(insert(m).values(**v)))
    refused(session, lambda: session.add(UserRoleModel(user_id=user.id, role_id="no-such-role")))


def test_role_and_permission_names_are_global(session: Session) -> None:
    name = f"admin-{_tag()}"
    role = RoleModel(name=name)
    session.add(role)
    session.flush()
    refused(session, lambda: session.add(RoleModel(name=name)))
    session.add(PermissionModel(name=name))  # a separate namespace
    session.flush()
    # users of two organizations share the one role row
    for org in (make_org(session), make_org(session)):
        session.add(UserRoleModel(user_id=make_user(session, org).id, role_id=role.id))
    session.flush()
    assert count(session, UserRoleModel, UserRoleModel.role_id == role.id) == 2


def test_deleting_a_role_or_permission_removes_only_its_assignments(session: Session) -> None:
    user = make_user(session, make_org(session))
    role, perm = RoleModel(name=f"r-{_tag()}"), PermissionModel(name=f"p:{_tag()}")
    session.add_all([role, perm])
    session.flush()
    session.add_all(
        [
            UserRoleModel(user_id=user.id, role_id=role.id),
            RolePermissionModel(role_id=role.id, permission_id=perm.id),
            UserPermissionModel(user_id=user.id, permission_id=perm.id),
        ]
    )
    session.flush()
    session.execute(delete(RoleModel).where(RoleModel.id == role.id))
    assert count(session, UserRoleModel, UserRoleModel.role_id == role.id) == 0
    assert count(session, RolePermissionModel, RolePermissionModel.role_id == role.id) == 0
    assert count(session, UserModel, UserModel.id == user.id) == 1
    assert count(session, PermissionModel, PermissionModel.id == perm.id) == 1
    session.execute(delete(PermissionModel).where(PermissionModel.id == perm.id))
    assert count(session, UserPermissionModel, UserPermissionModel.permission_id == perm.id) == 0


def test_deleting_a_user_removes_memberships_and_assignments(session: Session) -> None:
    org = make_org(session)
    user = make_user(session, org)
    role, perm = RoleModel(name=f"r-{_tag()}"), PermissionModel(name=f"p:{_tag()}")
    session.add_all([role, perm])
    session.flush()
    session.add_all(
        [
            UserOrganizationModel(user_id=user.id, organization_id=make_org(session).id),
            UserRoleModel(user_id=user.id, role_id=role.id),
            UserPermissionModel(user_id=user.id, permission_id=perm.id),
        ]
    )
    session.flush()
    session.execute(delete(UserModel).where(UserModel.id == user.id))
    for model in (UserOrganizationModel, UserRoleModel, UserPermissionModel):
        assert count(session, model, model.user_id == user.id) == 0
    assert count(session, RoleModel, RoleModel.id == role.id) == 1


def test_deleting_an_organization_that_only_has_members_removes_the_memberships(
    session: Session,
) -> None:
    home, club = make_org(session), make_org(session)
    user = make_user(session, home)
    session.add(UserOrganizationModel(user_id=user.id, organization_id=club.id))
    session.flush()
    session.execute(delete(OrganizationModel).where(OrganizationModel.id == club.id))
    assert count(session, UserOrganizationModel, UserOrganizationModel.user_id == user.id) == 0
    assert count(session, UserModel, UserModel.id == user.id) == 1


# --- API keys, integrations, agents ------------------------------------------------------------


def test_api_key_defaults_through_the_mapping(session: Session) -> None:
    key = make_key(session)
    assert UUID_TEXT.fullmatch(key.id)
    assert (key.storage_mode, key.binding_mode, key.is_active) == ("hashed", "bearer", True)
    assert key.created_at == db_now(session)
    untiered = ApiKeyModel(name="k", key_hash=f"h-{_tag()}", key_preview="korva_xy")
    session.add(untiered)
    session.flush()
    assert untiered.tier == "service"


def test_api_key_modes_default_in_the_database_for_plain_sql(session: Session) -> None:
    key_id = str(uuid.uuid4())
    session.execute(
        text(
            "INSERT INTO api_keys (id, name, key_hash, key_preview, tier, is_active)"
            " VALUES (:id, 'plain', :hash, 'korva_pl', 'platform', true)"
        ),
        {"id": key_id, "hash": f"h-{_tag()}"},
    )
    row = session.execute(
        select(ApiKeyModel.storage_mode, ApiKeyModel.binding_mode).where(ApiKeyModel.id == key_id)
    ).one()
    assert tuple(row) == ("hashed", "bearer")


def test_api_key_hash_is_unique(session: Session) -> None:
    key = make_key(session)
    refused(
        session,
        lambda: session.add(ApiKeyModel(name="k", key_hash=key.key_hash, key_preview="korva_zz")),
    )


def test_deleting_a_parent_key_keeps_its_children(session: Session) -> None:
    parent = make_key(session)
    child = make_key(session, parent_key_id=parent.id)
    assert child.parent_key is parent
    session.execute(delete(ApiKeyModel).where(ApiKeyModel.id == parent.id))
    session.expire_all()
    assert session.get(ApiKeyModel, child.id).parent_key_id is None


def test_deleting_an_organization_or_user_takes_their_credentials_along(session: Session) -> None:
    home, other = make_org(session), make_org(session)
    owner = make_user(session, home)
    org_key = make_key(session, tier="organization", organization_id=other.id)
    personal = make_key(session, tier="personal", organization_id=home.id, user_id=owner.id)
    assert (org_key.organization, personal.user) == (other, owner)
    in_other = make_integration(session, make_user(session, other))
    mine = make_integration(session, owner)
    agent = make_agent(session, owner, home)
    assert (agent.owner, agent.organization, mine.user, mine.organization) == (
        owner,
        home,
        owner,
        home,
    )

    session.execute(delete(UserModel).where(UserModel.organization_id == other.id))
    session.execute(delete(OrganizationModel).where(OrganizationModel.id == other.id))
    assert count(session, ApiKeyModel, ApiKeyModel.id == org_key.id) == 0
    assert (
        count(session, ThirdPartyIntegrationModel, ThirdPartyIntegrationModel.id == in_other.id)
        == 0
    )

    session.execute(delete(UserModel).where(UserModel.id == owner.id))
    assert count(session, ApiKeyModel, ApiKeyModel.id == personal.id) == 0
    assert count(session, ThirdPartyIntegrationModel, ThirdPartyIntegrationModel.id == mine.id) == 0
    assert count(session, AgentModel, AgentModel.id == agent.id) == 0


def test_an_organization_operating_an_agent_cannot_be_deleted(session: Session) -> None:
    home, operator = make_org(session), make_org(session)
    agent = make_agent(session, make_user(session, home), operator)
    refused(
        session,
        lambda: session.execute(
            delete(OrganizationModel).where(OrganizationModel.id == operator.id)
        ),
    )
    assert count(session, AgentModel, AgentModel.id == agent.id) == 1


def test_agent_names_are_unique_per_operator_and_defaults_apply(session: Session) -> None:
    acme, other = make_org(session), make_org(session)
    owner = make_user(session, acme)
    agent = make_agent(session, owner, acme, name="bot")
    assert (agent.status, agent.max_delegation_depth) == ("active", 3)
    assert agent.created_at == db_now(session) and agent.updated_at is None
    make_agent(session, owner, other, name="bot")
    refused(
        session,
        lambda: session.add(
            AgentModel(
                id=f"agent:{acme.id}:bot2",
                name="bot",
                agent_type="tool",
                owner_user_id=owner.id,
                operator_org_id=acme.id,
            )
        ),
    )
    refused(  # the id is the agent store's to supply
        session,
        lambda: session.execute(
            text(
                "INSERT INTO agents (name, agent_type, owner_user_id, operator_org_id)"
                " VALUES ('nameless', 'tool', :owner, :org)"
            ),
            {"owner": owner.id, "org": acme.id},
        ),
    )
    agent.status = "suspended"
    session.flush()
    assert agent.updated_at == db_now(session)


def test_integration_accounts_are_unique_per_connector_account(session: Session) -> None:
    user = make_user(session, make_org(session))
    first = make_integration(session, user, user_identifier="work")
    assert (first.is_selected, first.is_active, first.updated_at) == (False, True, None)
    make_integration(session, user, user_identifier="home")
    refused(
        session,
        lambda: session.add(
            ThirdPartyIntegrationModel(
                organization_id=user.organization_id,
                user_id=user.id,
                connector="github",
                user_identifier="work",
                encrypted_auth_string="v1:other",
            )
        ),
    )
    first.is_selected = True
    session.flush()
    assert first.updated_at == db_now(session)


# --- SSO partners and audit events -------------------------------------------------------------


def test_partner_defaults_and_unknown_organization(session: Session) -> None:
    partner = make_partner(session, org_id="no-such-organization")
    assert (partner.sso_mode, partner.user_provisioning, partner.is_active) == (
        "idp_initiated",
        "jit",
        True,
    )
    assert partner.created_at == db_now(session) and partner.updated_at is None
    partner.max_users = 10
    session.flush()
    assert partner.updated_at == db_now(session)


def test_partner_names_are_unique_per_organization(session: Session) -> None:
    acme, other = make_org(session), make_org(session)
    first = make_partner(session, partner_name="Same", org_id=acme.id)
    make_partner(session, partner_name="Same", org_id=other.id)
    make_partner(session, partner_name="Same", org_id=None)
    make_partner(session, partner_name="Same", org_id=None)  # nulls never collide
    with pytest.raises(IntegrityError) as caught:
        with session.begin_nested():
            make_partner(session, partner_name="Same", org_id=acme.id)
    assert "uq_sso_partner_name_org" in str(caught.value.orig)
    refused(
        session,
        lambda: session.add(
            SSOPartnerModel(
                partner_name="Other",
                consumer_key=first.consumer_key,
                consumer_secret_hash="h",
            )
        ),
    )


def test_audit_rows_outlive_their_subjects_and_take_the_time_by_default(
    session: Session,
) -> None:
    org = make_org(session)
    user = make_user(session, org)
    event = AuditEventModel(
        event_type="login_success", severity="info", user_id=user.id, organization_id=org.id
    )
    given = AuditEventModel(event_type="logout", severity="info", timestamp=datetime(2024, 5, 1))
    session.add_all([event, given])
    session.flush()
    assert UUID_TEXT.fullmatch(event.id)
    assert event.timestamp == event.created_at == db_now(session)
    assert given.timestamp == datetime(2024, 5, 1)
    session.execute(delete(UserModel).where(UserModel.id == user.id))
    session.execute(delete(OrganizationModel).where(OrganizationModel.id == org.id))
    session.expire_all()
    kept = session.get(AuditEventModel, event.id)
    assert (kept.user_id, kept.organization_id) == (user.id, org.id)


@pytest.mark.parametrize(
    ("column", "limit"), [("ip_address", 45), ("user_agent", 512), ("trace_id", 32)]
)
def test_audit_values_longer_than_their_columns_are_refused(
    session: Session, column: str, limit: int
) -> None:
    session.add(AuditEventModel(event_type="x", severity="info", **{column: "a" * limit}))
    session.flush()
    with pytest.raises(DataError):
        with session.begin_nested():
            session.add(
                AuditEventModel(event_type="x", severity="info", **{column: "a" * (limit + 1)})
            )
            session.flush()


# --- through asyncpg, as the provider's stores use the models -----------------------------------


async def test_rows_through_an_async_session(async_session: AsyncSession) -> None:
    org = OrganizationModel(name="Async", slug=f"async-{_tag()}")
    async_session.add(org)
    await async_session.flush()
    user = UserModel(username="async", organization_id=org.id)
    async_session.add(user)
    await async_session.flush()
    assert UUID_TEXT.fullmatch(user.id)
    await async_session.refresh(user)
    now = (await async_session.scalar(select(func.now()))).replace(tzinfo=None)
    assert user.created_at == now and user.updated_at is None
    await async_session.execute(
        update(UserModel).where(UserModel.id == user.id).values(display_name="Updated")
    )
    await async_session.refresh(user)
    assert user.display_name == "Updated" and user.updated_at == now
    expires = now + timedelta(hours=1)
    async_session.add(SessionModel(user_id=user.id, expires_at=expires))
    await async_session.flush()
    live = await async_session.scalar(
        select(func.count()).select_from(SessionModel).where(SessionModel.expires_at > now)
    )
    assert live == 1
