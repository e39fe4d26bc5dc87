"""Gateway master-key settings and API key settings read from the environment."""

import pydantic
import pytest

from korva.core import config
from korva.core.config import ApiKeyConfig, IAMGatewayConfig

GW_VARS = ("KORVA_MASTER_KEYS", "KORVA_ENABLE_MASTER_KEY_AUTH", "KORVA_AUDIT_MASTER_KEY_USAGE")
API_SUFFIXES = (
    "DEFAULT_EXPIRY_DAYS",
    "PREFIX",
    "HASH_ALGORITHM",
    "ALLOW_ROTATION",
    "MAX_PER_USER",
    "MAX_PER_ORG",
)


@pytest.fixture
def clean_env(monkeypatch):
    for name in GW_VARS:
        monkeypatch.delenv(name, raising=False)
    for prefix in ("KORVA_API_KEY_", "KTEST_API_"):
        for suffix in API_SUFFIXES:
            monkeypatch.delenv(prefix + suffix, raising=False)
    return monkeypatch


def test_gateway_defaults_and_fields():
    g = IAMGatewayConfig()
    assert (g.master_keys, g.enable_master_key_auth, g.audit_master_key_usage) == ([], True, True)
    assert g.master_keys is not IAMGatewayConfig().master_keys
    fields = IAMGatewayConfig.model_fields
    assert list(fields) == ["master_keys", "enable_master_key_auth", "audit_master_key_usage"]
    assert (
        fields["master_keys"].description
        == "Master API keys for bootstrap operations (MASTER tier)"
    )
    assert IAMGatewayConfig(unknown=1) == IAMGatewayConfig()
    with pytest.raises(pydantic.ValidationError):
        IAMGatewayConfig(master_keys=[1])
    assert not hasattr(config, "__all__") and not hasattr(config, "logger")


def test_master_keys_are_hidden_but_readable():
    g = IAMGatewayConfig(master_keys=["mk-secret-1"])
    for shown in (repr(g), str(g), g.model_dump_json(), str(g.model_dump())):
        assert "mk-secret-1" not in shown and "master_keys" not in shown
    assert g.master_keys == ["mk-secret-1"]
    with pytest.raises(pydantic.ValidationError) as info:
        IAMGatewayConfig(master_keys="mk-secret-1")
    assert "mk-secret-1" not in str(info.value)


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        (" k1 , ,k2 ,", ["k1", "k2"]),
        ("", []),
        (None, []),
        ("a,a", ["a", "a"]),
        (",,,", []),
    ],
)
def test_gateway_from_env_master_keys(clean_env, raw, expected):
    if raw is not None:
        clean_env.setenv("KORVA_MASTER_KEYS", raw)
    assert IAMGatewayConfig.from_env().master_keys == expected


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        (None, True),
        ("true", True),
        ("TRUE", True),
        ("True", True),
        ("1", False),
        ("yes", False),
        (" true", False),
        ("", False),
        ("false", False),
    ],
)
def test_gateway_from_env_switches(clean_env, raw, expected):
    for name in GW_VARS[1:]:
        if raw is not None:
            clean_env.setenv(name, raw)
    g = IAMGatewayConfig.from_env()
    assert g.enable_master_key_auth is expected and g.audit_master_key_usage is expected


def test_gateway_from_env_custom_names_and_subclass(clean_env):
    clean_env.setenv("MY_KEYS", "x")
    clean_env.setenv("MY_ON", "false")
    clean_env.setenv("KORVA_MASTER_KEYS", "ignored")

    class Mine(IAMGatewayConfig):
        pass

    g = Mine.from_env("MY_KEYS", "MY_ON", audit_master_key_env="MY_AUDIT")
    assert type(g) is Mine
    assert (g.master_keys, g.enable_master_key_auth, g.audit_master_key_usage) == (
        ["x"],
        False,
        True,
    )


def test_is_master_key():
    g = IAMGatewayConfig(master_keys=["alpha", "beta"])
    assert g.is_master_key("alpha") and g.is_master_key("beta")
    assert not g.is_master_key("ALPHA") and not g.is_master_key("alph") and not g.is_master_key("")
    g.enable_master_key_auth = False
    assert not g.is_master_key("alpha")
    assert not IAMGatewayConfig().is_master_key("")


@pytest.mark.parametrize("presented", [None, b"alpha", 42, ["alpha"], "clé", "ключ", "\udc80"])
def test_is_master_key_never_raises_on_odd_input(presented):
    g = IAMGatewayConfig(master_keys=["alpha", "clé-x"])
    assert g.is_master_key(presented) is False


def test_is_master_key_compares_non_ascii_keys():
    g = IAMGatewayConfig(master_keys=["clé-maître", "密钥"])
    assert g.is_master_key("clé-maître") and g.is_master_key("密钥")
    assert not g.is_master_key("cle-maitre")


def test_empty_master_key_never_matches():
    g = IAMGatewayConfig(master_keys=["", "real"])
    assert not g.is_master_key("")
    assert g.is_master_key("real")


def test_add_and_remove_master_keys():
    g = IAMGatewayConfig(master_keys=["a"], enable_master_key_auth=False)
    listed = g.master_keys
    g.add_master_key("")
    g.add_master_key("a")
    assert g.master_keys == ["a"]
    g.add_master_key("b")
    assert g.master_keys == ["a", "b"] and g.master_keys is listed
    g.enable_master_key_auth = True
    assert g.is_master_key("b")

    g = IAMGatewayConfig(master_keys=["k", "x", "k"])
    assert g.remove_master_key("k") is True
    assert g.master_keys == ["x", "k"] and g.is_master_key("k")
    assert g.remove_master_key("k") is True
    assert g.remove_master_key("k") is False
    assert g.master_keys == ["x"] and not g.is_master_key("k")


def test_api_key_defaults_and_fields():
    a = ApiKeyConfig()
    assert a.model_dump() == {
        "default_expiry_days": None,
        "key_prefix": "korva",
        "hash_algorithm": "sha256",
        "allow_key_rotation": True,
        "max_keys_per_user": None,
        "max_keys_per_organization": None,
    }
    assert ApiKeyConfig(default_expiry_days=-5, hash_algorithm="anything").default_expiry_days == -5


def test_api_key_from_env_unset(clean_env):
    assert ApiKeyConfig.from_env() == ApiKeyConfig()


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        ("30", 30),
        (" 30 ", 30),
        ("0", 0),
        ("-1", -1),
        ("1_000", 1000),
        ("2.5", None),
        ("abc", None),
        ("", None),
    ],
)
def test_api_key_from_env_integers(clean_env, raw, expected):
    for suffix in ("DEFAULT_EXPIRY_DAYS", "MAX_PER_USER", "MAX_PER_ORG"):
        clean_env.setenv("KORVA_API_KEY_" + suffix, raw)
    a = ApiKeyConfig.from_env()
    assert a.default_expiry_days == a.max_keys_per_user == a.max_keys_per_organization == expected


def test_api_key_from_env_texts_and_switch(clean_env):
    clean_env.setenv("KORVA_API_KEY_PREFIX", "")
    clean_env.setenv("KORVA_API_KEY_HASH_ALGORITHM", " SHA512 ")
    clean_env.setenv("KORVA_API_KEY_ALLOW_ROTATION", "FALSE")
    a = ApiKeyConfig.from_env()
    assert (a.key_prefix, a.hash_algorithm, a.allow_key_rotation) == ("", " SHA512 ", False)
    clean_env.setenv("KORVA_API_KEY_ALLOW_ROTATION", "TrUe")
    assert ApiKeyConfig.from_env().allow_key_rotation is True


def test_api_key_from_env_other_prefix_and_subclass(clean_env):
    clean_env.setenv("KORVA_API_KEY_PREFIX", "default")
    clean_env.setenv("KTEST_API_PREFIX", "mine")
    clean_env.setenv("KTEST_API_MAX_PER_ORG", "9")

    class Mine(ApiKeyConfig):
        pass

    a = Mine.from_env("KTEST_API_")
    assert type(a) is Mine
    assert (a.key_prefix, a.max_keys_per_organization, a.max_keys_per_user) == ("mine", 9, None)
    assert Mine.from_env(prefix="KTEST_API_").key_prefix == "mine"


def test_annotations_are_postponed():
    assert IAMGatewayConfig.__annotations__ == {
        "master_keys": "list[str]",
        "enable_master_key_auth": "bool",
        "audit_master_key_usage": "bool",
    }
    assert IAMGatewayConfig.is_master_key.__annotations__ == {"key": "str", "return": "bool"}
    assert IAMGatewayConfig.remove_master_key.__annotations__ == {"key": "str", "return": "bool"}
    assert IAMGatewayConfig.add_master_key.__annotations__ == {"key": "str", "return": "None"}
    assert ApiKeyConfig.__annotations__["default_expiry_days"] == "int | None"
    assert ApiKeyConfig.from_env.__annotations__ == {"prefix": "str", "return": "ApiKeyConfig"}
