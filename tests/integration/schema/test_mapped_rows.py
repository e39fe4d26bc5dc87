"""Rows written from core inputs through the mappers, read back and mapped to core records: the
database holds naive UTC, the records carry aware UTC."""

from __future__ import annotations

import json
from datetime import UTC, datetime

from sqlalchemy import func, select, text, update
from sqlalchemy.ext.asyncio import AsyncSession
from sqlalchemy.orm import Session

from korva.core.types.auth import ExternalIdentity
from korva.core.types.inputs import UserCreateInput, UserUpdateInput
from korva.core.types.organization import Organization
from korva.core.types.user import User
from korva.providers.native.mappers import (
    map_external_identity_model_to_external_identity,
    map_external_identity_to_model_dict,
    map_org_data_to_model_dict,
    map_organization_model_to_organization,
    map_user_data_to_model_dict,
    map_user_model_to_user,
)
from korva.providers.native.models import ExternalIdentityModel, OrganizationModel, UserModel


def _now(session: Session) -> datetime:
    return session.scalar(select(func.now())).astimezone(UTC)


def _create_org(session: Session, slug: str) -> OrganizationModel:
    org = OrganizationModel(
        **map_org_data_to_model_dict(
            {"name": "Acme Oy", "slug": slug, "settings": {"mfa": True}, "metadata": {"ä": 1}}
        )
    )
    session.add(org)
    session.flush()
    return org


def test_user_round_trip(session: Session) -> None:
    org = _create_org(session, "acme-mapped-user")
    data = UserCreateInput(
        email="ann@example.com",
        username="ann",
        display_name="Ann",
        organization_id=org.id,
        roles=["admin"],
        metadata={"team": "blue", "provider_type": "keycloak"},
    )
    row = UserModel(**map_user_data_to_model_dict(data))
    session.add(row)
    session.flush()
    stored = session.execute(
        text("SELECT metadata_json, created_at FROM users WHERE id = :id"), {"id": row.id}
    ).one()
    assert json.loads(stored.metadata_json) == {"team": "blue", "provider_type": "keycloak"}
    assert stored.created_at.tzinfo is None  # the database keeps naive UTC

    session.expire_all()
    user = map_user_model_to_user(session.get(UserModel, row.id))
    assert user == User(
        id=row.id,
        email="ann@example.com",
        username="ann",
        display_name="Ann",
        organization_id=org.id,
        metadata={"team": "blue", "provider_type": "postgresql"},
        created_at=_now(session),
    )
    assert user.created_at.tzinfo is UTC

    changes = map_user_data_to_model_dict(UserUpdateInput(display_name="Ann L", is_verified=True))
    session.execute(update(UserModel).where(UserModel.id == row.id).values(**changes))
    session.expire_all()
    updated = map_user_model_to_user(session.get(UserModel, row.id))
    assert (updated.display_name, updated.is_verified) == ("Ann L", True)
    assert updated.updated_at == _now(session) and updated.updated_at.tzinfo is UTC
    assert updated.metadata["team"] == "blue"  # an update without metadata keeps it


def test_external_identity_round_trip(session: Session) -> None:
    org = _create_org(session, "acme-mapped-identity")
    user = UserModel(username="kc-user", organization_id=org.id)
    session.add(user)
    session.flush()
    asserted = ExternalIdentity(
        provider_type="keycloak",
        provider_id="keycloak-main",
        external_id="sub-1",
        email="kc@example.com",
        username="kc-user",
        attributes={"locale": "fi"},
    )
    link = ExternalIdentityModel(**map_external_identity_to_model_dict(asserted, user.id))
    session.add(link)
    session.flush()
    session.expire_all()

    found = session.get(ExternalIdentityModel, link.id)
    identity = map_external_identity_model_to_external_identity(found)
    assert identity.model_dump(exclude={"authenticated_at"}) == asserted.model_dump(
        exclude={"authenticated_at"}
    )
    assert identity.authenticated_at == _now(session)  # never used: the link time

    used = datetime(2024, 6, 1, 9, 0)
    found.last_used_at = used
    session.flush()
    identity = map_external_identity_model_to_external_identity(found)
    assert identity.authenticated_at == used.replace(tzinfo=UTC)

    mapped = map_user_model_to_user(found.user, include_external_identity=found)
    assert mapped.metadata == {
        "external_id": "sub-1",
        "external_provider_type": "keycloak",
        "external_provider_id": "keycloak-main",
        "provider_type": "postgresql",
    }


def test_organization_round_trip(session: Session) -> None:
    org = _create_org(session, "acme-mapped-org")
    assert org.settings_json == '{"mfa": true}' and org.metadata_json == '{"\\u00e4": 1}'
    session.expire_all()
    record = map_organization_model_to_organization(session.get(OrganizationModel, org.id))
    assert record == Organization(
        id=org.id,
        name="Acme Oy",
        slug="acme-mapped-org",
        settings={"mfa": True},
        metadata={"ä": 1},
        created_at=_now(session),
    )
    assert record.created_at.tzinfo is UTC and record.updated_at is None


async def test_user_through_asyncpg(async_session: AsyncSession) -> None:
    org = OrganizationModel(**map_org_data_to_model_dict({"name": "A", "slug": "async-mapped"}))
    async_session.add(org)
    await async_session.flush()
    row = UserModel(
        **map_user_data_to_model_dict(UserCreateInput(username="async", organization_id=org.id))
    )
    async_session.add(row)
    await async_session.flush()
    await async_session.refresh(row)
    user = map_user_model_to_user(row)
    now = (await async_session.scalar(select(func.now()))).astimezone(UTC)
    assert user.created_at == now and user.created_at.tzinfo is UTC
    assert user.metadata == {"provider_type": "postgresql"}
