import copy
import pickle

import pydantic
import pytest

from korva.core.types import sso
from korva.core.types.sso import (
    CLEAR_PARTNER_FIELD,
    PartnerRegistrationResult,
    SSOMode,
    SSOPartner,
    SSOPartnerCreate,
    SSOPartnerUpdate,
    SSOUserProvisioning,
    _ClearSentinelType,
)

ALLOWLISTS = ["allowed_email_domains", "allowed_source_ips", "allowed_roles"]


def test_surface_and_enums():
    assert sso.__all__ == [
        "CLEAR_PARTNER_FIELD",
        "SSOMode",
        "SSOUserProvisioning",
        "SSOPartner",
        "SSOPartnerCreate",
        "SSOPartnerUpdate",
        "PartnerRegistrationResult",
    ]
    assert list(SSOMode) == ["idp_initiated", "sp_initiated", "both"]
    assert list(SSOUserProvisioning) == ["jit", "pre_provisioned", "disabled"]
    assert sso._NULLABLE_ALLOWLIST_DESC == (
        "Replace allowlist; CLEAR_PARTNER_FIELD to set NULL; None to leave unchanged"
    )


def test_marker_is_a_singleton():
    assert _ClearSentinelType() is CLEAR_PARTNER_FIELD
    assert repr(CLEAR_PARTNER_FIELD) == "CLEAR_PARTNER_FIELD"
    assert bool(CLEAR_PARTNER_FIELD) is True
    for clone in (
        copy.copy(CLEAR_PARTNER_FIELD),
        copy.deepcopy(CLEAR_PARTNER_FIELD),
        pickle.loads(pickle.dumps(CLEAR_PARTNER_FIELD)),
    ):
        assert clone is CLEAR_PARTNER_FIELD


def test_partner_defaults():
    partner = SSOPartner(id="p", partner_name="Acme", consumer_key="ck")
    assert partner.sso_mode is SSOMode.IDP_INITIATED
    assert partner.user_provisioning is SSOUserProvisioning.JIT
    assert partner.allowed_origins == [] and partner.metadata == {}
    assert all(getattr(partner, f) is None for f in [*ALLOWLISTS, "max_users", "org_id"])
    assert partner.is_active is True
    with pytest.raises(pydantic.ValidationError):
        SSOPartner(id="p", partner_name="Acme", consumer_key="ck", sso_mode="BOTH")
    for missing in ("id", "partner_name", "consumer_key"):
        data = {"id": "p", "partner_name": "Acme", "consumer_key": "ck"}
        del data[missing]
        with pytest.raises(pydantic.ValidationError):
            SSOPartner(**data)


def test_create_defaults():
    create = SSOPartnerCreate(partner_name="Acme", sso_mode="both")
    assert create.metadata is None and create.allowed_origins == []
    assert create.sso_mode is SSOMode.BOTH
    with pytest.raises(pydantic.ValidationError):
        SSOPartnerCreate()


@pytest.mark.parametrize("record", [SSOPartnerCreate, SSOPartnerUpdate])
@pytest.mark.parametrize(
    ("fields", "ok"),
    [
        ({"partner_name": "x" * 255}, True),
        ({"partner_name": "x" * 256}, False),
        ({"partner_name": "x", "max_users": 0}, True),
        ({"partner_name": "x", "max_users": -1}, False),
    ],
)
def test_name_and_quota_bounds(record, fields, ok):
    # Both inputs share the bounds: the name column holds 255 characters.
    if ok:
        record(**fields)
    else:
        with pytest.raises(pydantic.ValidationError):
            record(**fields)


def test_update_defaults_and_ignored_fields():
    update = SSOPartnerUpdate(is_active=False, id="x", consumer_key="k", org_id="o")
    assert all(value is None for value in update.model_dump().values())
    assert not hasattr(update, "is_active")


@pytest.mark.parametrize("field", ALLOWLISTS)
def test_update_marker_in_allowlists(field):
    update = SSOPartnerUpdate(**{field: CLEAR_PARTNER_FIELD})
    assert getattr(update, field) is CLEAR_PARTNER_FIELD
    assert getattr(copy.deepcopy(update), field) is CLEAR_PARTNER_FIELD
    with pytest.raises(pydantic.ValidationError):
        SSOPartnerUpdate(**{field: "CLEAR_PARTNER_FIELD"})


@pytest.mark.parametrize("field", ["allowed_origins", "metadata", "partner_name", "max_users"])
def test_update_marker_refused_elsewhere(field):
    with pytest.raises(pydantic.ValidationError):
        SSOPartnerUpdate(**{field: CLEAR_PARTNER_FIELD})


@pytest.mark.parametrize(
    ("body", "expected"),
    [("{}", None), ('{"allowed_roles": null}', None), ('{"allowed_roles": []}', [])],
)
def test_update_from_json(body, expected):
    assert SSOPartnerUpdate.model_validate_json(body).allowed_roles == expected


def test_registration_result_hides_the_secret():
    partner = SSOPartner(id="p", partner_name="Acme", consumer_key="ck")
    result = PartnerRegistrationResult(partner=partner, consumer_key="ck", consumer_secret="s3cr3t")
    assert result.consumer_secret == "s3cr3t"
    assert "s3cr3t" not in repr(result) and "s3cr3t" not in str(result)
    with pytest.raises(pydantic.ValidationError):
        PartnerRegistrationResult(partner=partner, consumer_key="ck")
