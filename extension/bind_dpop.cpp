// DPoP: proof validation in one call, RFC 7638 thumbprints, the nonce pool and replay cache,
// and proof signing for the client. Slow work and every wait on a store's lock run with the GIL
// released; str arguments are immutable, so views into them stay valid meanwhile.
#include <nanobind/stl/string.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "korva/engine/dpop.hpp"
#include "korva/engine/dpop_client.hpp"
#include "korva/engine/dpop_store.hpp"
#include "korva/engine/dpop_url.hpp"
#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/jws.hpp"
#include "korva/engine/secure.hpp"
#include "registry.hpp"

namespace nb = nanobind;
namespace dpop = korva::engine::dpop;
namespace json = korva::engine::json;
namespace jwk = korva::engine::jwk;
namespace jws = korva::engine::jws;

namespace {

using korva::ext::py_optional_text;
using korva::ext::py_text;
using korva::ext::raise_refusal;
using korva::ext::read_optional_text;
using korva::ext::read_text;
using korva::ext::saturating_int;
using korva::ext::Text;

// PyFloat_AsDouble also accepts ints and objects with __float__. Because -1.0 is both a legal
// value and the error signal, PyErr_Occurred tells the two apart, and a TypeError for a non-number
// propagates.
double real_number(nb::handle obj) {
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// The algorithms of a configuration's list that the engine knows; other items never match.
std::uint32_t allowed_mask(nb::handle algorithms) {
    // Each known algorithm sets its bit. Items that are not str, and names the engine does not
    // know, add nothing, so an empty iterable gives 0. Iterating a None argument raises TypeError.
    std::uint32_t mask = 0;
    for (nb::handle item : nb::iter(algorithms)) {
        if (!PyUnicode_Check(item.ptr())) continue;
        Text t;
        read_text(item, "algorithm", t);
        if (auto alg = jws::alg_from_name(t.view)) mask |= dpop::alg_bit(*alg);
    }
    return mask;
}

// The import runs on each call, but after the first time it is served from sys.modules.
nb::object json_module() { return nb::module_::import_("json"); }

// A malformed refusal with the shared message and no third value.
dpop::Refusal malformed() {
    return dpop::Refusal{dpop::Check::malformed, std::string(dpop::kMalformedMessage),
                         std::nullopt};
}

// Here a parse failure is a ValueError, while parse_claims turns the same failure into a malformed
// DPoPRefusal.
json::Value parse_json_text(nb::handle text) {
    Text t;
    read_text(text, "json", t);
    auto v = json::parse(t.view);
    if (!v) {
        korva::ext::raise(PyExc_ValueError, v.error().message);
    }
    return std::move(v).value();
}

// Claims handed in by a caller as JSON text; text the engine's reader refuses (NaN, lone
// surrogates, duplicate names) cannot be a proof's claims.
json::Value parse_claims(nb::handle text) {
    Text t;
    read_text(text, "claims_json", t);
    auto v = json::parse(t.view);
    if (!v) raise_refusal(malformed());
    return std::move(v).value();
}

// A mapping as JSON: a dict of text is read directly, anything else goes through json.dumps.
json::Value mapping_to_json(nb::handle obj) {
    // The fast path applies only to an exact dict whose keys and values are all exact str; member
    // order follows the dict's insertion order.
    if (PyDict_CheckExact(obj.ptr())) {
        json::Object members;
        Py_ssize_t pos = 0;
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        bool plain = true;
        while (PyDict_Next(obj.ptr(), &pos, &k, &v)) {
            // At the first non-str key or value, the members gathered so far are dropped and the
            // whole dict goes through json.dumps instead.
            if (!PyUnicode_CheckExact(k) || !PyUnicode_CheckExact(v)) {
                plain = false;
                break;
            }
            Text key, value;
            read_text(k, "key", key);
            read_text(v, "value", value);
            members.push_back({std::string(key.view), json::Value(value.view)});
        }
        if (plain) return json::Value(std::move(members));
    }
    // json.dumps raises TypeError for values it cannot serialise. It also writes NaN as a bare
    // token, which the engine's reader refuses, so such input ends in a ValueError.
    nb::object text = json_module().attr("dumps")(obj);
    return parse_json_text(text);
}

nb::object json_to_python(const json::Value& v) {
    // The engine value is written as JSON text and read back with json.loads, so callers get plain
    // dicts, lists, str and numbers.
    auto text = json::write(v, json::WriteOptions{});
    if (!text) {
        korva::ext::raise(PyExc_ValueError, text.error().message);
    }
    return json_module().attr("loads")(py_text(text.value()));
}

// RFC 7638 over the members the key type requires, read from any mapping; None when "kty" is
// neither "EC" nor "RSA". A missing member raises KeyError, as indexing does.
nb::object thumbprint_of(nb::handle jwk_obj) {
    // The mapping needs a get method. A missing "kty" yields None, which equals neither string, so
    // the result is None. A str subclass equal to "EC" still matches, since rich comparison is
    // used.
    nb::object kty = jwk_obj.attr("get")("kty");
    std::span<const std::string_view> names;
    nb::str ec("EC"), rsa("RSA");
    const int is_ec = PyObject_RichCompareBool(kty.ptr(), ec.ptr(), Py_EQ);
    if (is_ec < 0) throw nb::python_error();
    if (is_ec == 1) {
        names = jwk::thumbprint_members("EC");
    } else {
        const int is_rsa = PyObject_RichCompareBool(kty.ptr(), rsa.ptr(), Py_EQ);
        if (is_rsa < 0) throw nb::python_error();
        if (is_rsa == 0) return nb::none();
        names = jwk::thumbprint_members("RSA");
    }
    nb::list values;
    bool plain = true;
    for (const std::string_view name : names) {
        // Values are fetched in the order thumbprint_members gives and kept in values, so both
        // serialisation paths below use the same objects.
        PyObject* v = PyObject_GetItem(jwk_obj.ptr(), nb::str(name.data(), name.size()).ptr());
        if (v == nullptr) throw nb::python_error();
        nb::object value = nb::steal(v);
        // The hand-written path is used only when every required value is a str; a number or any
        // other type sends the work to json.dumps.
        plain = plain && PyUnicode_Check(v);
        values.append(value);
    }
    // Builds compact JSON by hand in member order with no whitespace; for members a and b with
    // values "1" and "2", the text is {"a":"1","b":"2"}.
    std::string text = "{";
    if (plain) {
        std::size_t i = 0;
        for (const std::string_view name : names) {
            Text t;
            read_text(values[i++], "value", t);
            // text.size() > 1 becomes true once anything follows the opening brace, so a comma
            // precedes every member but the first.
            if (text.size() > 1) text.push_back(',');
            text.append("\"").append(name).append("\":");
            if (!json::write_string(text, t.view, json::WriteOptions{})) {
                plain = false;  // lone surrogates: let the json module escape them
                break;
            }
        }
        text.push_back('}');
    }
    if (!plain) {
        // The dict keeps the member order. The separators (",", ":") remove the spaces json.dumps
        // adds by default, so the hashed text stays compact.
        nb::dict ordered;
        std::size_t i = 0;
        for (const std::string_view name : names) {
            ordered[nb::str(name.data(), name.size())] = values[i++];
        }
        nb::object dumped =
            json_module().attr("dumps")(ordered, nb::arg("separators") = nb::make_tuple(",", ":"));
        Text t;
        read_text(dumped, "json", t);
        text.assign(t.view);
    }
    return py_text(jwk::access_token_hash(text));  // base64url(SHA-256(text))
}

// The tuple order is the one dpop_validate_proof documents: jti, htm, htu, iat, ath, nonce,
// thumbprint.
nb::object claims_tuple(const dpop::ProofClaims& c) {
    return nb::make_tuple(py_text(c.jti), py_text(c.htm), py_text(c.htu), nb::int_(c.iat),
                          py_optional_text(c.ath), py_optional_text(c.nonce),
                          py_text(c.jwk_thumbprint));
}

nb::object validate_proof(nb::handle proof, nb::handle method, nb::handle url,
                          nb::handle access_token, nb::handle algorithms, nb::handle window,
                          nb::handle now, nb::handle expected_nonce) {
    // The Text locals hold the views placed in request and live until the function returns, which
    // covers the engine call made without the GIL.
    Text proof_t, method_t, url_t, token_t, nonce_t;
    read_text(proof, "dpop_proof", proof_t);
    read_text(method, "http_method", method_t);
    read_text(url, "http_url", url_t);
    dpop::Request request;
    request.method = method_t.view;
    request.url = url_t.view;
    request.access_token = read_optional_text(access_token, "access_token", token_t);
    request.expected_nonce = read_optional_text(expected_nonce, "expected_nonce", nonce_t);
    request.now = saturating_int(now, "now");
    dpop::Policy policy;
    // algorithms is read while the GIL is held, because iterating it runs Python code.
    policy.allowed = allowed_mask(algorithms);
    policy.window = saturating_int(window, "window");

    // Kept in an optional so the value can be constructed inside the release scope and still be
    // read after it ends.
    std::optional<dpop::Checked<dpop::ProofClaims>> outcome;
    {
        nb::gil_scoped_release release;
        outcome.emplace(dpop::validate_proof(proof_t.view, request, policy));
    }
    // A refused proof is raised through raise_refusal once the GIL is held again; an accepted
    // proof becomes the claims tuple.
    if (!outcome->ok()) raise_refusal(outcome->refusal());
    return claims_tuple(outcome->value());
}

// ---- stores ----------------------------------------------------------------------------------

nb::dict snapshot_dict(const std::vector<std::pair<std::string, double>>& entries) {
    // Each entry's key becomes a str and its stored value a float.
    nb::dict out;
    for (const auto& [key, stored] : entries) out[py_text(key)] = nb::float_(stored);
    return out;
}

// The buffer must be exactly key.size() bytes; the check comes before std::copy so the copy never
// writes past key.
dpop::StateKey read_state_key(nb::handle obj) {
    korva::ext::Buffer b;
    korva::ext::read_bytes(obj, "key", b);
    dpop::StateKey key{};
    // For example, a 31- or 33-byte argument raises this ValueError instead of being truncated or
    // padded.
    if (b.data.size() != key.size()) korva::ext::raise(PyExc_ValueError, "key must be 32 bytes");
    std::copy(b.data.begin(), b.data.end(), key.begin());
    return key;
}

nb::bytes state_key_bytes(const dpop::StateKey& key) { return korva::ext::py_bytes(key); }

// ---- client ----------------------------------------------------------------------------------

nb::object create_proof(const jwk::EcPrivateKey& key, nb::handle algorithm, nb::handle public_jwk,
                        nb::handle htm, nb::handle url, nb::handle iat, nb::handle access_token,
                        nb::handle nonce) {
    // Only names in the ECDSA family pass; an unknown name, or a known one of another family,
    // raises ValueError "Unsupported algorithm".
    Text alg_t, htm_t, url_t, token_t, nonce_t;
    read_text(algorithm, "algorithm", alg_t);
    const auto alg = jws::alg_from_name(alg_t.view);
    if (!alg || jws::family(*alg) != jws::Family::ecdsa) {
        korva::ext::raise(PyExc_ValueError, "Unsupported algorithm");
    }
    // The public JWK is converted while the GIL is held, since the conversion may call json.dumps.
    const json::Value header_jwk = mapping_to_json(public_jwk);
    read_text(htm, "http_method", htm_t);
    read_text(url, "http_url", url_t);
    dpop::ProofInput input;
    input.htm = htm_t.view;
    input.url = url_t.view;
    input.iat = saturating_int(iat, "iat");
    if (!access_token.is_none()) {
        // The token's ASCII bytes are hashed; other text raises UnicodeEncodeError.
        nb::object ascii = nb::steal(PyUnicode_AsASCIIString(access_token.ptr()));
        // A non-str token fails here as well, with the exception set by PyUnicode_AsASCIIString.
        if (!ascii.is_valid()) throw nb::python_error();
        // The ASCII bytes are copied into token_t so that input.access_token views storage that
        // lasts through the engine call.
        token_t.storage.assign(PyBytes_AS_STRING(ascii.ptr()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(ascii.ptr())));
        input.access_token = token_t.storage;
    }
    input.nonce = read_optional_text(nonce, "nonce", nonce_t);
    std::optional<korva::engine::Result<std::string>> token;
    {
        nb::gil_scoped_release release;
        token.emplace(dpop::create_proof(key, *alg, header_jwk, input));
    }
    // Any signing failure becomes a ValueError with the engine's message.
    if (!token->ok()) {
        korva::ext::raise(PyExc_ValueError, token->error().message);
    }
    return py_text(token->value());
}

}  // namespace

// Registers the DPoP functions and store classes on module m.
KORVA_BIND(dpop) {
    // Every argument accepts None at the binding level, so None reaches the conversion helpers
    // instead of being rejected by nanobind's overload matching.
    m.def("dpop_validate_proof", &validate_proof, nb::arg("dpop_proof").none(),
          nb::arg("http_method").none(), nb::arg("http_url").none(), nb::arg("access_token").none(),
          nb::arg("allowed_algorithms").none(), nb::arg("window").none(), nb::arg("now").none(),
          nb::arg("expected_nonce").none(),
          "Validates a DPoP proof against a request. Returns (jti, htm, htu, iat, ath, nonce, "
          "jwk_thumbprint); raises DPoPRefusal when the proof is refused.",
          nb::sig("def dpop_validate_proof(dpop_proof: str, http_method: str, http_url: str, "
                  "access_token: str | None, allowed_algorithms: collections.abc.Iterable[str], "
                  "window: int, now: int, expected_nonce: str | None) -> tuple[str, str, str, int, "
                  "str | None, str | None, str]"));

    m.def(
        "dpop_extract_header",
        [](nb::handle proof, nb::handle algorithms) {
            Text t;
            read_text(proof, "dpop_proof", t);
            dpop::Policy policy;
            policy.allowed = allowed_mask(algorithms);
            // Parsing and the header checks are two steps, and each one raises its own refusal
            // before the next one runs.
            auto parsed = dpop::parse_proof(t.view);
            if (!parsed) raise_refusal(parsed.refusal());
            auto header = dpop::check_header(parsed.value(), policy);
            if (!header) raise_refusal(header.refusal());
            // The header's JWK is returned as a Python dict by way of JSON text.
            return nb::make_tuple(py_text(jws::alg_name(header.value().alg)),
                                  json_to_python(*header.value().jwk));
        },
        nb::arg("dpop_proof").none(), nb::arg("allowed_algorithms").none(),
        "Rules 1 to 8 of a proof's header: returns (alg, jwk); raises DPoPRefusal.",
        nb::sig("def dpop_extract_header(dpop_proof: str, allowed_algorithms: "
                "collections.abc.Iterable[str]) -> tuple[str, dict[str, typing.Any]]"));

    m.def(
        "dpop_verify_signature",
        [](nb::handle proof, nb::handle alg, nb::handle jwk_obj, nb::handle now) {
            Text proof_t, alg_t;
            read_text(proof, "dpop_proof", proof_t);
            read_text(alg, "alg", alg_t);
            const auto parsed_alg = jws::alg_from_name(alg_t.view);
            // An unknown name is refused under the algorithm check, with the name in the message;
            // for "XYZ" the message is "Unsupported algorithm: XYZ".
            if (!parsed_alg) {
                raise_refusal(dpop::Refusal{dpop::Check::algorithm,
                                            "Unsupported algorithm: " + std::string(alg_t.view),
                                            std::nullopt});
            }
            json::Value jwk_value;
            // Any Python error raised while converting the mapping, such as a TypeError from
            // json.dumps or a ValueError from parsing, is replaced by a malformed refusal.
            try {
                jwk_value = mapping_to_json(jwk_obj);
            } catch (const nb::python_error&) {
                raise_refusal(malformed());
            }
            // All conversions that touch Python objects finish before the GIL is released.
            const std::int64_t when = saturating_int(now, "now");
            std::optional<dpop::Checked<json::Value>> claims;
            {
                nb::gil_scoped_release release;
                claims.emplace(dpop::verify_signature(proof_t.view, *parsed_alg, jwk_value, when));
            }
            if (!claims->ok()) raise_refusal(claims->refusal());
            return json_to_python(claims->value());
        },
        nb::arg("dpop_proof").none(), nb::arg("alg").none(), nb::arg("jwk").none(),
        nb::arg("now").none(),
        "Rules 9 to 12: the key, the signature and the registered claims; returns the claims.",
        nb::sig("def dpop_verify_signature(dpop_proof: str, alg: str, jwk: "
                "collections.abc.Mapping[str, typing.Any], now: int) -> dict[str, typing.Any]"));

    m.def(
        "dpop_check_claims",
        [](nb::handle claims_json, nb::handle method, nb::handle url, nb::handle window,
           nb::handle access_token, nb::handle expected_nonce, nb::handle now) {
            // The claims JSON is parsed first, so bad JSON is refused before the other arguments
            // are read; only the window is set on the policy here.
            const json::Value claims = parse_claims(claims_json);
            Text method_t, url_t, token_t, nonce_t;
            read_text(method, "http_method", method_t);
            read_text(url, "http_url", url_t);
            dpop::Request request;
            request.method = method_t.view;
            request.url = url_t.view;
            request.access_token = read_optional_text(access_token, "access_token", token_t);
            request.expected_nonce = read_optional_text(expected_nonce, "expected_nonce", nonce_t);
            request.now = saturating_int(now, "now");
            dpop::Policy policy;
            policy.window = saturating_int(window, "window");
            auto checked = dpop::check_claims(claims, request, policy);
            // Success returns None; any failed rule raises DPoPRefusal.
            if (!checked) raise_refusal(checked.refusal());
        },
        nb::arg("claims_json").none(), nb::arg("http_method").none(), nb::arg("http_url").none(),
        nb::arg("window").none(), nb::arg("access_token").none(), nb::arg("expected_nonce").none(),
        nb::arg("now").none(),
        "Rules 13 to 18 on a claims set given as JSON text; raises DPoPRefusal.",
        nb::sig("def dpop_check_claims(claims_json: str, http_method: str, http_url: str, window: "
                "int, access_token: str | None, expected_nonce: str | None, now: int) -> None"));

    m.def(
        "dpop_check_access_token_hash",
        [](nb::handle claims_json, nb::handle access_token) {
            const json::Value claims = parse_claims(claims_json);
            Text token_t;
            // A None access token is passed on as an empty optional.
            auto token = read_optional_text(access_token, "access_token", token_t);
            auto checked = dpop::check_access_token_hash(claims, token);
            if (!checked) raise_refusal(checked.refusal());
        },
        nb::arg("claims_json").none(), nb::arg("access_token").none(),
        "Rules 16 and 17 on a claims set given as JSON text; raises DPoPRefusal.",
        nb::sig("def dpop_check_access_token_hash(claims_json: str, access_token: str | None) -> "
                "None"));

    m.def("dpop_jwk_thumbprint", &thumbprint_of, nb::arg("jwk").none(),
          "RFC 7638 SHA-256 thumbprint of an EC or RSA JWK mapping; None for another key type.",
          nb::sig("def dpop_jwk_thumbprint(jwk: collections.abc.Mapping[str, typing.Any]) -> str | "
                  "None"));

    m.def(
        "dpop_normalize_url",
        [](nb::handle url) {
            Text t;
            read_text(url, "url", t);
            // Any URL the parser refuses becomes a ValueError with the engine's message.
            auto out = dpop::normalize_url(t.view);
            if (!out) {
                korva::ext::raise(PyExc_ValueError, out.error().message);
            }
            return py_text(out.value());
        },
        nb::arg("url").none(),
        "scheme://netloc/path of a URL as urllib.parse.urlparse splits it; ValueError when the "
        "parser refuses the URL.",
        nb::sig("def dpop_normalize_url(url: str) -> str"));

    // The store is bound directly; the engine object is default-constructed.
    nb::class_<dpop::NonceStore>(m, "DPoPNonceStore", "Single-use server nonces (thread-safe).")
        .def(nb::init<>())
        .def(
            "generate",
            [](dpop::NonceStore& s, double now, nb::handle lifetime, nb::handle max_size) {
                // lifetime goes through real_number, so ints and floats are both accepted; now is
                // converted by nanobind because it is typed as a double.
                const double life = real_number(lifetime);
                const std::int64_t cap = saturating_int(max_size, "max_size");
                std::optional<korva::engine::Result<std::optional<std::string>>> r;
                {
                    nb::gil_scoped_release release;
                    r.emplace(s.generate(now, life, cap));
                }
                if (!r->ok()) {
                    korva::ext::raise(PyExc_RuntimeError, r->error().message);
                }
                // An empty inner optional means the pool is full and becomes None; an engine error
                // was already raised as RuntimeError above.
                return r->value() ? py_text(*r->value()) : nb::none();
            },
            nb::arg("now"), nb::arg("lifetime"), nb::arg("max_size"),
            "A new nonce, or None when the pool is full.",
            nb::sig("def generate(self, now: float, lifetime: float, max_size: int) -> str | None"))
        .def(
            "validate",
            [](dpop::NonceStore& s, nb::handle nonce, double now, nb::handle lifetime) {
                // lifetime is converted before the type check on nonce, so a bad lifetime raises
                // even when the nonce is not a str.
                const double life = real_number(lifetime);
                if (!PyUnicode_Check(nonce.ptr())) {  // never issued; the sweep still runs
                    nb::gil_scoped_release release;
                    s.sweep(now, life);
                    return false;
                }
                Text t;
                read_text(nonce, "nonce", t);
                // The release guard is declared after t and is destroyed first, so the GIL is held
                // again before the Text storage is released.
                nb::gil_scoped_release release;
                return s.validate(t.view, now, life);
            },
            nb::arg("nonce").none(), nb::arg("now"), nb::arg("lifetime"),
            "True once for an issued, unexpired nonce, which is consumed.",
            nb::sig("def validate(self, nonce: object, now: float, lifetime: float) -> bool"))
        .def(
            "sweep",
            [](dpop::NonceStore& s, double now, nb::handle lifetime) {
                // The conversion happens before the GIL is released, because it may call into
                // Python.
                const double life = real_number(lifetime);
                nb::gil_scoped_release release;
                s.sweep(now, life);
            },
            nb::arg("now"), nb::arg("lifetime"), "Drops every expired nonce.",
            nb::sig("def sweep(self, now: float, lifetime: float) -> None"))
        .def(
            "snapshot", [](const dpop::NonceStore& s) { return snapshot_dict(s.snapshot()); },
            "A copy of the pool: nonce -> issue time.",
            nb::sig("def snapshot(self) -> dict[str, float]"))
        .def("__len__", &dpop::NonceStore::size);

    nb::class_<dpop::ReplayCache>(m, "DPoPReplayCache", "Accepted proof identifiers (thread-safe).")
        .def(nb::init<>())
        .def(
            "check_and_store",
            [](dpop::ReplayCache& c, nb::handle jti, double now, nb::handle ttl,
               nb::handle max_size, double hold) {
                // jti must be text; all arguments are converted before the GIL is released for the
                // store's lock.
                Text t;
                read_text(jti, "jti", t);
                const double life = real_number(ttl);
                const std::int64_t cap = saturating_int(max_size, "max_size");
                nb::gil_scoped_release release;
                return c.check_and_store(t.view, now, life, cap, hold);
            },
            nb::arg("jti").none(), nb::arg("now"), nb::arg("ttl"), nb::arg("max_size"),
            nb::arg("hold") = dpop::ExpiringKeys::kNoHold,
            "True when jti is new (then stored until ttl passes and hold is reached).",
            nb::sig("def check_and_store(self, jti: str, now: float, ttl: float, max_size: int, "
                    "hold: float = ...) -> bool"))
        .def(
            "sweep",
            [](dpop::ReplayCache& c, double now, nb::handle ttl) {
                // ttl goes through real_number, so ints and floats are both accepted.
                const double life = real_number(ttl);
                nb::gil_scoped_release release;
                c.sweep(now, life);
            },
            nb::arg("now"), nb::arg("ttl"), "Drops every expired identifier.",
            nb::sig("def sweep(self, now: float, ttl: float) -> None"))
        .def(
            "snapshot", [](const dpop::ReplayCache& c) { return snapshot_dict(c.snapshot()); },
            "A copy of the cache: jti -> first-seen time.",
            nb::sig("def snapshot(self) -> dict[str, float]"))
        .def("__len__", &dpop::ReplayCache::size);

    m.def(
        "dpop_proof_state_key",
        [](nb::handle thumbprint, nb::handle jti) {
            // Both parts are read as text and combined by the engine into a 32-byte key.
            Text t, j;
            read_text(thumbprint, "jwk_thumbprint", t);
            read_text(jti, "jti", j);
            return state_key_bytes(dpop::proof_state_key(t.view, j.view));
        },
        nb::arg("jwk_thumbprint"), nb::arg("jti"),
        "The 32-byte key under which a store remembers an accepted proof.",
        nb::sig("def dpop_proof_state_key(jwk_thumbprint: str, jti: str) -> bytes"));

    m.def(
        "dpop_nonce_state_key",
        [](nb::handle nonce) {
            // The nonce is read as text; the engine derives the 32-byte key from it.
            Text t;
            read_text(nonce, "nonce", t);
            return state_key_bytes(dpop::nonce_state_key(t.view));
        },
        nb::arg("nonce"), "The 32-byte key under which a store remembers a used nonce.",
        nb::sig("def dpop_nonce_state_key(nonce: str) -> bytes"));

    // The class object is kept in a variable so that SLOT_BYTES can be set on it after the method
    // chain.
    auto digest_store =
        nb::class_<dpop::DigestStore>(
            m, "DPoPDigestStore",
            "Remembered 32-byte keys with their expiry, in fixed-size slots (thread-safe).")
            .def(
                "__init__",
                [](dpop::DigestStore* self, nb::handle max_entries) {
                    const std::int64_t n = saturating_int(max_entries, "max_entries");
                    // Both limits are inclusive: 1 and 2**32 are accepted, while 0 or 2**32 + 1
                    // raise. The check comes before the cast to size_t.
                    if (n < 1 || n > (std::int64_t{1} << 32)) {
                        korva::ext::raise(PyExc_ValueError, "max_entries must be 1 .. 2**32");
                    }
                    new (self) dpop::DigestStore(static_cast<std::size_t>(n));
                },
                nb::arg("max_entries"), nb::sig("def __init__(self, max_entries: int) -> None"))
            .def(
                "add",
                [](dpop::DigestStore& s, nb::handle key, nb::handle expires_at, nb::handle now) {
                    // The key must be exactly 32 bytes; the key and both times are converted
                    // before the GIL is released.
                    const dpop::StateKey k = read_state_key(key);
                    const std::int64_t until = saturating_int(expires_at, "expires_at");
                    const std::int64_t t = saturating_int(now, "now");
                    dpop::DigestStore::Outcome outcome{};
                    {
                        // Usually a few probes; a rebuild of a large table takes longer.
                        nb::gil_scoped_release release;
                        outcome = s.add(k, until, t);
                    }
                    // added and present return at once; full breaks out of the switch to the final
                    // return, so any other value also yields "full".
                    switch (outcome) {
                        case dpop::DigestStore::Outcome::added:
                            return nb::str("added");
                        case dpop::DigestStore::Outcome::present:
                            return nb::str("present");
                        case dpop::DigestStore::Outcome::full:
                            break;
                    }
                    return nb::str("full");
                },
                nb::arg("key"), nb::arg("expires_at"), nb::arg("now"),
                "Remembers key until expires_at (Unix seconds) unless a live entry holds it.",
                nb::sig("def add(self, key: bytes, expires_at: int, now: int) -> "
                        "typing.Literal['added', 'present', 'full']"))
            .def(
                "contains",
                [](const dpop::DigestStore& s, nb::handle key, nb::handle now) {
                    // Unlike add and live, this lookup runs with the GIL held.
                    return s.contains(read_state_key(key), saturating_int(now, "now"));
                },
                nb::arg("key"), nb::arg("now"), "Whether a live entry holds key.",
                nb::sig("def contains(self, key: bytes, now: int) -> bool"))
            .def(
                "live",
                [](const dpop::DigestStore& s, nb::handle now) {
                    // now is converted first, because the conversion needs the GIL.
                    const std::int64_t t = saturating_int(now, "now");
                    nb::gil_scoped_release release;
                    return s.live(t);
                },
                nb::arg("now"), "The number of live entries (a scan of the table).",
                nb::sig("def live(self, now: int) -> int"))
            .def_prop_ro("slots", &dpop::DigestStore::slots, "Slots of the table now.")
            .def_prop_ro("max_slots", &dpop::DigestStore::max_slots,
                         "Slots of the table at its largest.")
            .def("memory_bytes", &dpop::DigestStore::memory_bytes, "Bytes held by the table now.");
    // The slot size in bytes is exposed as a class attribute.
    digest_store.attr("SLOT_BYTES") = nb::int_(dpop::DigestStore::kSlotBytes);

    nb::class_<dpop::NonceKey>(m, "DPoPNonceKey",
                               "Issues and checks server nonces under a secret (wiped when freed).")
        .def(
            "__init__",
            [](dpop::NonceKey* self, nb::handle secret) {
                korva::ext::Buffer b;
                // The secret is read as bytes into a local copy and passed to the engine as a
                // view.
                korva::ext::read_bytes(secret, "secret", b);
                new (self) dpop::NonceKey(b.view());
            },
            nb::arg("secret"), nb::sig("def __init__(self, secret: bytes) -> None"))
        .def(
            "issue",
            [](const dpop::NonceKey& k, nb::handle now) {
                // An engine error while issuing becomes a RuntimeError.
                auto nonce = k.issue(saturating_int(now, "now"));
                if (!nonce) korva::ext::raise(PyExc_RuntimeError, nonce.error().message);
                return py_text(nonce.value());
            },
            nb::arg("now"), "A new nonce issued at now (Unix seconds).",
            nb::sig("def issue(self, now: int) -> str"))
        .def(
            "check",
            [](const dpop::NonceKey& k, nb::handle nonce, nb::handle now,
               nb::handle lifetime) -> nb::object {
                // now and lifetime are converted before the type check, so bad times raise even
                // when the nonce is not a str; a non-str nonce then gives None.
                const std::int64_t t = saturating_int(now, "now");
                const std::int64_t life = saturating_int(lifetime, "lifetime");
                if (!PyUnicode_Check(nonce.ptr())) return nb::none();
                Text n;
                read_text(nonce, "nonce", n);
                auto issued = k.check(n.view, t, life);
                // A nonce rejected by check gives None; an accepted one gives its issue time as an
                // int.
                if (!issued) return nb::none();
                return nb::int_(*issued);
            },
            nb::arg("nonce").none(), nb::arg("now"), nb::arg("lifetime"),
            "The issue time of a nonce made under this secret within lifetime of now, or None.",
            nb::sig("def check(self, nonce: object, now: int, lifetime: int) -> int | None"));

    // Every argument goes through create_proof; only access_token and nonce may be None at the
    // binding level.
    m.def("dpop_create_proof", &create_proof, nb::arg("key"), nb::arg("algorithm"), nb::arg("jwk"),
          nb::arg("htm"), nb::arg("http_url"), nb::arg("iat"), nb::arg("access_token").none(),
          nb::arg("nonce").none(),
          "Signs a DPoP proof with an EcPrivateKey; htu is the URL without query and fragment.",
          nb::sig("def dpop_create_proof(key: EcPrivateKey, algorithm: str, jwk: "
                  "collections.abc.Mapping[str, typing.Any], htm: str, http_url: str, iat: int, "
                  "access_token: str | None, nonce: str | None) -> str"));
}
