/*
 * Checks a DPoP proof JWT against a request in stages that validate_proof runs in order.
 * parse_proof checks size, segment layout, base64url and that the header is a JSON object;
 * check_header applies the typ, algorithm-policy and key-type rules; verify_signature imports the
 * embedded public key through a shared cache, checks the signature and the claims every proof
 * needs; check_claims compares time, method, URL, access-token hash and nonce with the request.
 * Each stage stops at its first failed rule with a Refusal naming the Check, so the order of tests
 * decides which refusal a bad proof gets.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korva/engine/base64url.hpp"
#include "korva/engine/dpop.hpp"
#include "korva/engine/dpop_url.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::dpop {

namespace {

// Refusals built here carry no alg_json; only unsupported_algorithm fills it.
Refusal refuse(Check check, std::string message) {
    return Refusal{check, std::move(message), std::nullopt};
}

Refusal malformed() { return refuse(Check::malformed, std::string(kMalformedMessage)); }

bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Folds only a-z, so "get" equals "GET" while bytes outside ASCII must match exactly; strings of
// different length never match.
bool ascii_upper_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// A member that is absent or JSON null reads as none, as a dict lookup with get() does.
const json::Value* member(const json::Value& object, std::string_view name) noexcept {
    const json::Value* v = object.find(name);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

bool is_ec_family(jws::Alg alg) noexcept { return jws::family(alg) == jws::Family::ecdsa; }
bool is_rsa_family(jws::Alg alg) noexcept {
    return jws::family(alg) == jws::Family::rsa_pkcs1 || jws::family(alg) == jws::Family::rsa_pss;
}

// Only read for EC algorithms: ES384 needs P-384, ES512 P-521, and every other algorithm maps to
// P-256.
jwk::Curve curve_for(jws::Alg alg) noexcept {
    switch (alg) {
        case jws::Alg::ES384:
            return jwk::Curve::p384;
        case jws::Alg::ES512:
            return jwk::Curve::p521;
        default:
            return jwk::Curve::p256;
    }
}

// A JSON number that Python's int() would take, truncated; false for anything else.
bool whole_seconds(const json::Value& v, double& out) noexcept {
    // Example: 1.9 gives 1 and -1.5 gives -1; strings, booleans, arrays and objects give false.
    if (v.is_integer()) {
        out = static_cast<double>(v.as_integer());
        return true;
    }
    if (v.is_double() || v.is_big_integer()) {
        out = std::trunc(v.to_double());
        return true;
    }
    return false;
}

// |now - iat| <= window, with the integer arithmetic of Python ints where iat is an integer.
bool inside_window(const json::Value& iat, std::int64_t now, std::int64_t window) noexcept {
    // Example with now 1000 and window 60: iat 940 gives a distance of 60 and passes, iat 939
    // gives 61 and fails.
    if (iat.is_integer()) {
        std::int64_t diff = 0;
        // An overflowing difference is beyond any window.
        if (__builtin_sub_overflow(now, iat.as_integer(), &diff)) return false;
        // The most negative difference has no positive counterpart, so it is refused before it
        // would be negated.
        if (diff == std::numeric_limits<std::int64_t>::min()) return false;
        return (diff < 0 ? -diff : diff) <= window;
    }
    if (iat.is_double()) {
        const double dist = std::fabs(static_cast<double>(now) - iat.as_double());
        return !(dist > static_cast<double>(window));
    }
    return false;  // beyond 64 bits: no clock is that far off
}

// The RFC 7638 members of a key ({"crv","kty","x","y"} or {"e","kty","n"}) as compact JSON:
// exactly what the key is imported from, and what its thumbprint hashes. nullopt when a member
// is missing or the key type is neither EC nor RSA.
std::optional<std::string> canonical_members(const json::Value& jwk) {
    auto text = jwk::canonical_members(jwk);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

// Imported public keys by their canonical members. Clients sign every proof with the same key,
// and importing a key (point decoding and curve check) costs a third of a verification. A key is
// immutable once imported and safe to verify with from several threads at once.
class KeyCache {
public:
    static constexpr std::size_t kCapacity = 1024;

    // A hit moves the entry to the front of lru_, so the back always holds the least recently used
    // key; the shared_ptr keeps a key usable by a caller even after it is evicted.
    std::shared_ptr<const jwk::PublicKey> find(const std::string& canonical) {
        std::lock_guard lock(mu_);
        auto it = index_.find(canonical);
        if (it == index_.end()) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }

    void add(const std::string& canonical, std::shared_ptr<const jwk::PublicKey> key) {
        std::lock_guard lock(mu_);
        // When two threads import the same key at once, the first add wins and the second copy
        // lives only as long as its caller holds it.
        if (index_.contains(canonical)) return;
        lru_.emplace_front(canonical, std::move(key));
        // The index key is a view of the string inside the list node; list nodes never move, so
        // the view stays valid until that node is popped.
        index_.emplace(lru_.front().first, lru_.begin());
        if (lru_.size() > kCapacity) {
            // The index entry is erased first, while the text its key views still exists.
            index_.erase(lru_.back().first);
            lru_.pop_back();
        }
    }

private:
    using Entry = std::pair<std::string, std::shared_ptr<const jwk::PublicKey>>;
    std::mutex mu_;
    std::list<Entry> lru_;
    // Maps canonical text to its node in lru_, which runs from most to least recently used.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

KeyCache& key_cache() {
    // Never destroyed: keys must not outlive the crypto library's own teardown at exit.
    static KeyCache* cache = new KeyCache;
    return *cache;
}

// Without canonical members the key is imported on every call and never cached; with them, a cache
// hit skips jwk::import_public.
Result<std::shared_ptr<const jwk::PublicKey>> import_key(
    const json::Value& jwk, const std::optional<std::string>& canonical) {
    if (canonical) {
        if (auto hit = key_cache().find(*canonical)) return hit;
    }
    auto key = jwk::import_public(jwk);
    if (!key) return key.error();
    auto shared = std::make_shared<const jwk::PublicKey>(std::move(key).value());
    if (canonical) key_cache().add(*canonical, shared);
    return shared;
}

Refusal unsupported_algorithm(const json::Value* alg) {
    // A missing or null alg reads "None", a string is quoted as it stands, and any other JSON
    // value is written out as JSON, also kept in alg_json, or "?" when it cannot be written.
    if (alg == nullptr) return refuse(Check::algorithm, "Unsupported algorithm: None");
    if (alg->is_string())
        return refuse(Check::algorithm, "Unsupported algorithm: " + alg->as_string());
    std::string text;
    if (!json::write_to(text, *alg)) {
        text.clear();
        text.push_back('?');
    }
    Refusal r = refuse(Check::algorithm, "Unsupported algorithm: " + text);
    r.alg_json = std::move(text);
    return r;
}

}  // namespace

Checked<ParsedProof> parse_proof(std::string_view proof) {
    const std::string prefix = "Malformed DPoP proof JWT: ";
    // The size limit is checked before any decoding, so an oversized token costs no further work.
    if (proof.size() > jws::Limits{}.max_token_bytes) {
        return refuse(Check::malformed_jwt, prefix + "Token too large");
    }
    const std::size_t last = proof.rfind('.');
    const std::size_t first = proof.find('.');
    // The first and last dots bound header and signature: "a.b" has one dot, so first equals last.
    // Any further dots end up inside the payload segment.
    if (last == std::string_view::npos || first == last) {
        return refuse(Check::malformed_jwt, prefix + "Not enough segments");
    }
    std::string scratch;
    if (!base64url::decode_into(proof.substr(0, first), scratch)) {
        return refuse(Check::malformed_jwt, prefix + "Invalid header padding");
    }
    auto header = json::parse(scratch, jws::Limits{}.json);
    if (!header) {
        return refuse(Check::malformed_jwt,
                      prefix + "Invalid header string: " + header.error().message);
    }
    if (!header.value().is_object()) {
        return refuse(Check::malformed_jwt,
                      prefix + "Invalid header string: must be a json object");
    }
    // Payload and signature are decoded only to check their encoding and then discarded, with
    // scratch reused for each.
    scratch.clear();
    if (!base64url::decode_into(proof.substr(first + 1, last - first - 1), scratch)) {
        return refuse(Check::malformed_jwt, prefix + "Invalid payload padding");
    }
    scratch.clear();
    if (!base64url::decode_into(proof.substr(last + 1), scratch)) {
        return refuse(Check::malformed_jwt, prefix + "Invalid crypto padding");
    }
    // ParsedProof keeps a view of the proof, so the caller's text must outlive it.
    return ParsedProof{proof, std::move(header).value()};
}

Checked<ProofHeader> check_header(const ParsedProof& parsed, const Policy& policy) {
    const json::Value& h = parsed.header;
    // Header members that make the token unreadable before any DPoP rule applies: a key id
    // that is not text, critical extensions (none is understood) and unencoded payloads.
    if (const json::Value* kid = h.find("kid"); kid != nullptr && !kid->is_string()) {
        return malformed();
    }
    if (h.find("crit") != nullptr) return malformed();
    if (const json::Value* b64 = h.find("b64");
        b64 != nullptr && b64->is_bool() && !b64->as_bool()) {
        return malformed();
    }

    // typ is read with find, so a null typ fails here like a missing one.
    const json::Value* typ = h.find("typ");
    if (typ == nullptr || !typ->is_string() || typ->as_string() != "dpop+jwt") {
        return refuse(Check::typ, "typ must be 'dpop+jwt'");
    }

    const json::Value* alg_value = member(h, "alg");
    std::optional<jws::Alg> alg;
    if (alg_value != nullptr && alg_value->is_string())
        alg = jws::alg_from_name(alg_value->as_string());
    // The policy's set is masked with kAsymmetricAlgs, so a symmetric algorithm stays refused even
    // if the policy allows it; an unknown or non-string name leaves alg empty and is refused the
    // same way.
    if (!alg || (policy.allowed & kAsymmetricAlgs & alg_bit(*alg)) == 0) {
        return unsupported_algorithm(alg_value);
    }

    const json::Value* jwk = member(h, "jwk");
    if (jwk == nullptr) return refuse(Check::missing_jwk, "Missing jwk in header");
    if (!jwk->is_object()) return malformed();

    // A kty that is missing or not a string also ends in the key_type refusal.
    const json::Value* kty = jwk->find("kty");
    const bool ec = kty != nullptr && kty->is_string() && kty->as_string() == "EC";
    const bool rsa = kty != nullptr && kty->is_string() && kty->as_string() == "RSA";
    if (!ec && !rsa) return refuse(Check::key_type, "Only asymmetric keys (EC, RSA) allowed");
    // Any private member, not only "d": an RSA key may travel as its primes and CRT values, and
    // a key whose private parts are public proves possession of nothing.
    for (const char* name : {"d", "p", "q", "dp", "dq", "qi", "oth"}) {
        if (jwk->find(name) != nullptr)
            return refuse(Check::private_key, "jwk must not contain private key");
    }
    if (is_ec_family(*alg) && !ec) {
        return refuse(Check::ec_mismatch,
                      "Algorithm/key type mismatch: EC algorithm requires EC key");
    }
    if (is_rsa_family(*alg) && !rsa) {
        return refuse(Check::rsa_mismatch,
                      "Algorithm/key type mismatch: RSA algorithm requires RSA key");
    }
    // jwk points into parsed.header, so the ParsedProof must outlive the returned header, as it
    // does in validate_proof.
    return ProofHeader{*alg, jwk};
}

Checked<json::Value> verify_signature(std::string_view proof, jws::Alg alg, const json::Value& jwk,
                                      std::int64_t now) {
    // Tested again here because this function can be called without check_header.
    if ((kAsymmetricAlgs & alg_bit(alg)) == 0) {
        const json::Value name(jws::alg_name(alg));
        return unsupported_algorithm(&name);
    }
    if (!jwk.is_object()) return malformed();
    const std::optional<std::string> canonical = canonical_members(jwk);
    auto key = import_key(jwk, canonical);
    if (!key) return refuse(Check::invalid_jwk, "Invalid JWK: " + key.error().message);
    const jwk::PublicKey& pub = *key.value();
    // The key must also suit the algorithm's curve: an ES384 proof with a P-256 key is refused as
    // malformed.
    const bool fits = is_ec_family(alg)
                          ? pub.type() == jwk::KeyType::ec && pub.curve() == curve_for(alg)
                          : pub.type() == jwk::KeyType::rsa;
    if (!fits) return malformed();

    const jws::Alg allowed[] = {alg};
    auto verified = jws::verify(proof, pub, allowed);
    if (!verified) {
        const Error& e = verified.error();
        // jws::verify failures map to three refusals: invalid input is a decode failure with its
        // message, an unsupported form is malformed, and every other kind is a failed signature.
        switch (e.kind) {
            case ErrorKind::invalid_input:
                return refuse(Check::decode, "Failed to decode DPoP proof: " + e.message);
            case ErrorKind::unsupported:
                return malformed();
            default:
                return refuse(Check::signature, "Signature verification failed");
        }
    }
    json::Value claims = std::move(verified.value().payload);

    // member() treats a null claim as missing; name[0] == 'j' singles out "jti" among the four
    // names.
    for (const char* name : {"jti", "htm", "htu", "iat"}) {
        const json::Value* v = member(claims, name);
        // An empty identifier cannot tell proofs apart, so it counts as missing.
        const bool empty_jti =
            v != nullptr && name[0] == 'j' && v->is_string() && v->as_string().empty();
        if (v == nullptr || empty_jti) {
            return refuse(
                Check::missing_claim,
                std::string("Missing required claim: Token is missing the \"") + name + "\" claim");
        }
    }
    double seconds = 0;
    // iat was just found present and not null; here it must also be a number.
    if (!whole_seconds(*claims.find("iat"), seconds)) return malformed();
    // nbf is read with find, so an explicit null nbf is not a whole number and gets the decode
    // refusal.
    if (const json::Value* nbf = claims.find("nbf")) {
        if (!whole_seconds(*nbf, seconds)) {
            return refuse(
                Check::decode,
                "Failed to decode DPoP proof: Not Before claim (nbf) must be an integer.");
        }
        if (seconds > static_cast<double>(now)) return malformed();  // not valid yet
    }
    // sub is optional but must be text when present.
    if (const json::Value* sub = claims.find("sub"); sub != nullptr && !sub->is_string()) {
        return malformed();
    }
    const json::Value& jti = *claims.find("jti");
    if (!jti.is_string()) return malformed();
    // Characters (code points) of the UTF-8 text: every byte but the continuation bytes.
    const std::string& text = jti.as_string();
    // Example: a jti of 64 "é" is two bytes per letter but is judged by its 64 characters, not its
    // 128 bytes.
    const auto characters = std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    if (static_cast<std::size_t>(characters) > kMaxJtiLength) {
        return refuse(Check::jti,
                      "Invalid jti: longer than " + std::to_string(kMaxJtiLength) + " characters");
    }
    return claims;
}

Checked<std::monostate> check_access_token_hash(const json::Value& claims,
                                                std::optional<std::string_view> access_token) {
    // Without an access token, any ath claim is ignored.
    if (!access_token) return std::monostate{};
    // A non-ASCII token is refused before hashing, as is a non-ASCII ath before the comparison.
    if (!is_ascii(*access_token)) return malformed();
    const std::string expected = jwk::access_token_hash(*access_token);
    const json::Value* ath = member(claims, "ath");
    if (ath == nullptr)
        return refuse(Check::ath_required, "ath required when access token is present");
    if (!ath->is_string() || !is_ascii(ath->as_string())) return malformed();
    if (!secure::equal(ath->as_string(), expected))
        return refuse(Check::ath_mismatch, "ath mismatch");
    return std::monostate{};
}

Checked<std::monostate> check_claims(const json::Value& claims, const Request& request,
                                     const Policy& policy) {
    if (!claims.is_object()) return malformed();
    const json::Value* iat = member(claims, "iat");
    // iat is read through member(), so a null iat is malformed here, before the window check.
    if (iat == nullptr || !iat->is_number()) return malformed();
    if (!inside_window(*iat, request.now, policy.window)) {
        return refuse(Check::window, "Proof expired or too far in the future");
    }

    const json::Value* htm = member(claims, "htm");
    if (htm == nullptr || !htm->is_string()) return malformed();
    // Methods are ASCII tokens: only ASCII letters fold, so no other character can pass for one.
    const std::string& htm_text = htm->as_string();
    // Example: htm "post" matches method "POST", but the message quotes both as given.
    if (!ascii_upper_equal(htm_text, request.method)) {
        std::string message = "htm mismatch: expected ";
        message.append(request.method).append(", got ").append(htm_text);
        return refuse(Check::htm, std::move(message));
    }

    const json::Value* htu = member(claims, "htu");
    if (htu == nullptr || !htu->is_string()) return malformed();
    // Both URLs go through the same normalization before comparing; if either cannot be normalized
    // the proof is malformed rather than mismatched.
    auto proof_url = normalize_url(htu->as_string());
    auto request_url = normalize_url(request.url);
    if (!proof_url || !request_url) return malformed();
    if (proof_url.value() != request_url.value()) {
        return refuse(Check::htu, "htu mismatch: expected " + request_url.value());
    }

    if (auto ath = check_access_token_hash(claims, request.access_token); !ath) return ath;

    // The nonce is compared byte for byte, and only when the request expects one.
    if (request.expected_nonce) {
        const json::Value* nonce = member(claims, "nonce");
        if (nonce == nullptr || !nonce->is_string() ||
            nonce->as_string() != *request.expected_nonce) {
            return refuse(Check::nonce, "Nonce mismatch");
        }
    }
    return std::monostate{};
}

Checked<ProofClaims> validate_proof(std::string_view proof, const Request& request,
                                    const Policy& policy) {
    // Later stages rely on earlier ones: by verify_signature, check_header has ensured jwk is an
    // object without private members and of the algorithm's key type.
    auto parsed = parse_proof(proof);
    if (!parsed) return std::move(parsed).take_refusal();
    auto header = check_header(parsed.value(), policy);
    if (!header) return std::move(header).take_refusal();
    const json::Value& jwk = *header.value().jwk;
    auto claims = verify_signature(proof, header.value().alg, jwk, request.now);
    if (!claims) return std::move(claims).take_refusal();
    const json::Value& c = claims.value();

    ProofClaims out;
    if (auto checked = check_claims(c, request, policy); !checked) {
        return std::move(checked).take_refusal();
    }

    // Imported keys always have their canonical members; the thumbprint is base64url(SHA-256)
    // of them, the same digest and encoding as an "ath" value.
    const std::optional<std::string> canonical = canonical_members(jwk);
    if (!canonical) return malformed();
    out.jwk_thumbprint = jwk::access_token_hash(*canonical);

    // The claims record holds whole seconds and text: anything else is refused here.
    const json::Value& iat = *c.find("iat");
    if (iat.is_integer()) {
        out.iat = iat.as_integer();
    } else {
        // A big integer becomes NaN, which fails both tests; the bound keeps the cast inside
        // std::int64_t, whose range ends near 9.22e18. Example: 1.7e9 is kept, 1.5 is malformed.
        const double d = iat.is_double() ? iat.as_double() : std::nan("");
        if (!(d == std::trunc(d)) || !(std::fabs(d) < 9.2e18)) return malformed();
        out.iat = static_cast<std::int64_t>(d);
    }
    // ath and nonce are optional: null counts as absent, and any other non-string value is
    // malformed.
    for (auto [name, slot] : {std::pair{"ath", &out.ath}, std::pair{"nonce", &out.nonce}}) {
        if (const json::Value* v = member(c, name)) {
            if (!v->is_string()) return malformed();
            *slot = v->as_string();
        }
    }
    // All three are known strings: verify_signature checked jti, and check_claims checked htm and
    // htu.
    out.jti = c.find("jti")->as_string();
    out.htm = c.find("htm")->as_string();
    out.htu = c.find("htu")->as_string();
    return out;
}

}  // namespace korva::engine::dpop
