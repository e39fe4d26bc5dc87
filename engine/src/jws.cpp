/*
 * Compact JWS tokens: signs claims with an HMAC secret or an EC private key, and verifies tokens
 * with an HMAC secret or a JWK public key. Every verification runs through verify_with, in this
 * order: split enforces the size limit and exactly three dot-separated segments, the header is
 * decoded and its alg is checked against the caller's allow-list, the signature is
 * base64url-decoded, a per-key callback checks it over the first two segments, and only then is
 * the payload parsed. Signing builds a sorted header with signing_input and appends either the
 * truncated MAC or the fixed-width R||S signature. All per-algorithm facts come from the kAlgs
 * table, and fail clears the OpenSSL error queue on the failures it reports.
 */
#include "korva/engine/jws.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <string>

#include "jose_digest.hpp"
#include "korva/engine/base64url.hpp"
#include "korva/engine/ossl.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::jws {

namespace {

using jose_detail::DigestBuf;
using jose_detail::Hash;

// One row per algorithm: the name that appears in the header, the family that selects the key type
// and the signing path, and the digest.
struct AlgInfo {
    Alg alg;
    std::string_view name;
    Family family;
    Hash hash;
};

// Rows must stay in the order of the Alg enumerators, because info indexes this array by the
// enumerator's numeric value; a new algorithm must be inserted at its enumerator's position.
constexpr std::array<AlgInfo, 12> kAlgs{{
    {Alg::HS256, "HS256", Family::hmac, Hash::sha256},
    {Alg::HS384, "HS384", Family::hmac, Hash::sha384},
    {Alg::HS512, "HS512", Family::hmac, Hash::sha512},
    {Alg::ES256, "ES256", Family::ecdsa, Hash::sha256},
    {Alg::ES384, "ES384", Family::ecdsa, Hash::sha384},
    {Alg::ES512, "ES512", Family::ecdsa, Hash::sha512},
    {Alg::RS256, "RS256", Family::rsa_pkcs1, Hash::sha256},
    {Alg::RS384, "RS384", Family::rsa_pkcs1, Hash::sha384},
    {Alg::RS512, "RS512", Family::rsa_pkcs1, Hash::sha512},
    {Alg::PS256, "PS256", Family::rsa_pss, Hash::sha256},
    {Alg::PS384, "PS384", Family::rsa_pss, Hash::sha384},
    {Alg::PS512, "PS512", Family::rsa_pss, Hash::sha512},
}};

// There is no bounds check, so alg must be an enumerator whose value is below the table's 12 rows.
const AlgInfo& info(Alg alg) noexcept { return kAlgs[static_cast<std::size_t>(alg)]; }

// The curve each ECDSA algorithm is defined over (RFC 7518 section 3.4).
jwk::Curve ecdsa_curve(Alg alg) noexcept {
    // The default branch covers ES256 and every non-ECDSA algorithm; each caller checks the family
    // before it asks for a curve.
    switch (alg) {
        case Alg::ES384:
            return jwk::Curve::p384;
        case Alg::ES512:
            return jwk::Curve::p521;
        default:
            return jwk::Curve::p256;
    }
}

// With no key anyone can compute the MAC: such a token proves nothing.
constexpr char kEmptySecret[] = "HMAC key must not be empty";

// Clears the OpenSSL error queue so that entries left by this failure do not surface in a later,
// unrelated OpenSSL call, then builds the error.
Error fail(ErrorKind kind, const char* message) {
    ossl::clear_errors();
    return make_error(kind, message);
}

struct Segments {
    std::string_view header;
    std::string_view payload;
    std::string_view signature;
    std::string_view signing_input;
};

// The size limit is checked before any search. Example: "a.b.c" gives first=1 and second=3, so
// header "a", payload "b", signature "c" and signing input "a.b". Empty segments pass this step
// and are left to the decoders.
Result<Segments> split(std::string_view token, const Limits& limits) {
    if (token.size() > limits.max_token_bytes) {
        return fail(ErrorKind::invalid_input, "Token too large");
    }
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return fail(ErrorKind::invalid_input, "Not enough segments");
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "Not enough segments");
    }
    if (token.find('.', second + 1) != std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "Too many segments");
    }
    Segments s;
    s.header = token.substr(0, first);
    s.payload = token.substr(first + 1, second - first - 1);
    s.signature = token.substr(second + 1);
    // The signed bytes are the token's own first two segments exactly as received, so verification
    // never depends on how the JSON would be written again.
    s.signing_input = token.substr(0, second);
    return s;
}

// Decodes base64url, parses the JSON under limits.json and requires an object; what names the
// segment in every error message.
Result<json::Value> parse_segment(std::string_view b64, const Limits& limits, const char* what) {
    std::string raw;
    if (!base64url::decode_into(b64, raw)) {
        return make_error(ErrorKind::invalid_input, std::string("Invalid ") + what + " encoding");
    }
    auto v = json::parse(raw, limits.json);
    if (!v) {
        return make_error(ErrorKind::invalid_input,
                          std::string("Invalid ") + what + " string: " + v.error().message);
    }
    // Valid JSON that is not an object, such as an array or a bare string, is still refused.
    if (!v.value().is_object()) {
        return make_error(ErrorKind::invalid_input,
                          std::string("Invalid ") + what + " string: must be a json object");
    }
    return v;
}

// A missing alg, a non-string alg, an unknown name and a name outside allowed all give the same
// error; an empty allowed list refuses every token. The crit check runs only after alg has passed.
Result<Alg> pick_alg(const json::Value& header, std::span<const Alg> allowed) {
    const json::Value* alg = header.find("alg");
    std::optional<Alg> parsed;
    if (alg != nullptr && alg->is_string()) parsed = alg_from_name(alg->as_string());
    if (!parsed || std::find(allowed.begin(), allowed.end(), *parsed) == allowed.end()) {
        return fail(ErrorKind::unsupported, "The specified alg value is not allowed");
    }
    // No header extension is understood, so any critical one makes the token unusable.
    if (header.find("crit") != nullptr) {
        return fail(ErrorKind::unsupported, "Unsupported critical header parameters");
    }
    return *parsed;
}

// HMAC is always refused with a public key, so a token that claims HS256 cannot be checked against
// public key material. ECDSA needs an EC key on the algorithm's own curve (for example, ES384
// needs P-384). Both RSA families need only an RSA key.
Status check_key_fits(Alg alg, const jwk::PublicKey& key) {
    switch (family(alg)) {
        case Family::hmac:
            return fail(ErrorKind::unsupported,
                        "HMAC algorithms cannot be used with an asymmetric key");
        case Family::ecdsa:
            if (key.type() != jwk::KeyType::ec) {
                return fail(ErrorKind::unsupported, "The algorithm does not fit the key type");
            }
            if (key.curve() != ecdsa_curve(alg)) {
                return fail(ErrorKind::unsupported, "The key's curve does not fit the algorithm");
            }
            return Unit{};
        case Family::rsa_pkcs1:
        case Family::rsa_pss:
            if (key.type() != jwk::KeyType::rsa) {
                return fail(ErrorKind::unsupported, "The algorithm does not fit the key type");
            }
            return Unit{};
    }
    // Reached only if family returns a value that the switch does not handle.
    return fail(ErrorKind::internal, "Unknown algorithm");
}

// Writes the full digest into mac; callers read only md_size bytes for the algorithm's hash.
Status hmac_sign(Alg alg, std::string_view secret, std::string_view input, DigestBuf& mac) {
    return jose_detail::hmac(info(alg).hash, secret, input, mac);
}

// Raw R||S (each padded to the coordinate size) to the DER form OpenSSL verifies.
Result<std::string> raw_to_der(std::string_view raw, std::size_t size) {
    // JWS carries R and S concatenated, each exactly the coordinate size. Any other length is
    // reported as a failed signature, not a crypto error; ES256, for example, needs 32 + 32 = 64
    // bytes.
    if (raw.size() != 2 * size)
        return fail(ErrorKind::invalid_signature, "Signature verification failed");
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    ossl::EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(p, static_cast<int>(size), nullptr);
    BIGNUM* s = BN_bin2bn(p + size, static_cast<int>(size), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure they are
    // freed here; BN_free accepts null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return fail(ErrorKind::crypto_failure, "Cannot read the signature");
    }
    // The first call, with a null output pointer, only measures the DER length. The second call
    // writes into der and advances out.
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return fail(ErrorKind::crypto_failure, "Cannot read the signature");
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_ECDSA_SIG(sig.get(), &out) != len) {
        return fail(ErrorKind::crypto_failure, "Cannot read the signature");
    }
    return der;
}

// For ECDSA, the signature is converted to DER and sig points into der, which must outlive
// EVP_DigestVerify. RSA signatures pass through unchanged.
Status verify_asymmetric(Alg alg, const jwk::PublicKey& key, std::string_view input,
                         std::string_view signature) {
    std::string der;
    std::string_view sig = signature;
    if (family(alg) == Family::ecdsa) {
        auto d = raw_to_der(signature, jwk::coordinate_size(key.curve()));
        if (!d) return d.error();
        der = std::move(d).value();
        sig = der;
    }
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    // The digest is named from the table, and the key's own type decides the signature scheme.
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, jose_detail::md_name(info(alg).hash),
                                        nullptr, nullptr, key.get(), nullptr) != 1) {
        return fail(ErrorKind::crypto_failure, "Cannot verify with this key");
    }
    // PSS is set up with a salt as long as the digest, as the PS algorithms use.
    if (family(alg) == Family::rsa_pss) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
            return fail(ErrorKind::crypto_failure, "Cannot verify with this key");
        }
    } else if (family(alg) == Family::rsa_pkcs1) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
            return fail(ErrorKind::crypto_failure, "Cannot verify with this key");
        }
    }
    const int rc =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size());
    // Every result other than 1, errors included, counts as a bad signature.
    if (rc != 1) return fail(ErrorKind::invalid_signature, "Signature verification failed");
    return Unit{};
}

// check receives the vetted alg, the signing input and the decoded signature bytes, and returns a
// Status; each public verify passes a lambda that binds its own key. The alg is vetted before any
// key work starts, and the Verified result records the alg that passed.
template <class CheckSignature>
Result<Verified> verify_with(std::string_view token, std::span<const Alg> allowed,
                             const Limits& limits, CheckSignature&& check) {
    auto seg = split(token, limits);
    if (!seg) return seg.error();
    const Segments& s = seg.value();
    auto header = parse_segment(s.header, limits, "header");
    if (!header) return header.error();
    auto alg = pick_alg(header.value(), allowed);
    if (!alg) return alg.error();
    std::string signature;
    if (!base64url::decode_into(s.signature, signature)) {
        return fail(ErrorKind::invalid_input, "Invalid signature encoding");
    }
    if (auto st = check(alg.value(), s.signing_input, std::string_view(signature)); !st) {
        return st.error();
    }
    // Only authenticated bytes reach the claims parser.
    auto payload = parse_segment(s.payload, limits, "payload");
    if (!payload) return payload.error();
    return Verified{std::move(header).value(), std::move(payload).value(), alg.value()};
}

// The header starts with alg and then typ "JWT". Extra members replace same-named ones or are
// appended, a typ set to null removes typ, and the members are then sorted by key. Example: extra
// {kid:"k1", typ:null} leaves members alg and kid, in that order.
Result<std::string> signing_input(const json::Value& payload, Alg alg,
                                  const json::Object& extra_header) {
    if (!payload.is_object()) {
        return make_error(ErrorKind::invalid_input, "The claims must be a JSON object");
    }
    json::Object header;
    header.push_back({"alg", json::Value(alg_name(alg))});
    header.push_back({"typ", json::Value("JWT")});
    for (const json::Member& m : extra_header) {
        // alg always comes from the alg argument, so the header cannot name an algorithm other
        // than the one used to sign.
        if (m.key == "alg") {
            return make_error(ErrorKind::invalid_input, "The header's alg is set by the signer");
        }
        // A key repeated in extra_header lands on the first copy, so the last value wins and every
        // key in header stays unique.
        auto it = std::find_if(header.begin(), header.end(),
                               [&](const json::Member& h) { return h.key == m.key; });
        if (it != header.end()) {
            it->value = m.value;
        } else {
            header.push_back(m);
        }
    }
    std::erase_if(header,
                  [](const json::Member& m) { return m.key == "typ" && m.value.is_null(); });
    // Sorting makes the header bytes independent of the order of extra_header; the keys are
    // already unique at this point.
    std::stable_sort(header.begin(), header.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    std::string header_json, payload_json;
    header_json.reserve(64);
    payload_json.reserve(512);
    if (auto st = json::write_to(header_json, json::Value(std::move(header))); !st)
        return st.error();
    if (auto st = json::write_to(payload_json, payload); !st) return st.error();
    std::string out = base64url::encode(header_json);
    out.push_back('.');
    out += base64url::encode(payload_json);
    return out;
}

}  // namespace

// A linear, exact and case-sensitive match; any name outside the table, such as "none" or "hs256",
// gives nullopt.
std::optional<Alg> alg_from_name(std::string_view name) noexcept {
    for (const AlgInfo& a : kAlgs) {
        if (a.name == name) return a.alg;
    }
    return std::nullopt;
}

std::string_view alg_name(Alg alg) noexcept { return info(alg).name; }

Family family(Alg alg) noexcept { return info(alg).family; }

// Parses the header without checking any signature, so nothing read from it is authenticated.
Result<json::Value> read_header(std::string_view token, const Limits& limits) {
    auto seg = split(token, limits);
    if (!seg) return seg.error();
    return parse_segment(seg.value().header, limits, "header");
}

Result<Verified> verify(std::string_view token, std::string_view hmac_secret,
                        std::span<const Alg> allowed, const Limits& limits) {
    return verify_with(
        token, allowed, limits,
        [&](Alg alg, std::string_view input, std::string_view signature) -> Status {
            // An alg that is allowed but asymmetric is refused here, so an RS256 or ES256 token is
            // never checked against a shared secret.
            if (family(alg) != Family::hmac) {
                return fail(ErrorKind::unsupported, "The algorithm does not fit an HMAC secret");
            }
            if (hmac_secret.empty()) return fail(ErrorKind::unsupported, kEmptySecret);
            DigestBuf mac{};
            if (auto st = hmac_sign(alg, hmac_secret, input, mac); !st) return st;
            // Only the first size bytes of mac are compared, for example 32 for HS256.
            // secure::equal returns false on any length difference, so a truncated signature
            // fails.
            const std::size_t size = jose_detail::md_size(info(alg).hash);
            const bool same = secure::equal(
                std::span<const unsigned char>(
                    reinterpret_cast<const unsigned char*>(signature.data()), signature.size()),
                std::span<const unsigned char>(mac.data(), size));
            // The computed tag is wiped before the result is returned.
            secure::wipe(mac.data(), mac.size());
            if (!same) {
                return fail(ErrorKind::invalid_signature, "Signature verification failed");
            }
            return Unit{};
        });
}

Result<Verified> verify(std::string_view token, const jwk::PublicKey& key,
                        std::span<const Alg> allowed, const Limits& limits) {
    return verify_with(token, allowed, limits,
                       [&](Alg alg, std::string_view input, std::string_view signature) -> Status {
                           // The key must fit the alg before any OpenSSL work starts.
                           if (auto st = check_key_fits(alg, key); !st) return st;
                           return verify_asymmetric(alg, key, input, signature);
                       });
}

Result<std::string> sign(const json::Value& payload, std::string_view hmac_secret, Alg alg,
                         const json::Object& extra_header) {
    // Both checks run before the header is built, so a mismatched call does no encoding work.
    if (family(alg) != Family::hmac) {
        return make_error(ErrorKind::unsupported, "The algorithm does not fit an HMAC secret");
    }
    if (hmac_secret.empty()) return make_error(ErrorKind::unsupported, kEmptySecret);
    auto input = signing_input(payload, alg, extra_header);
    if (!input) return input.error();
    DigestBuf mac{};
    if (auto st = hmac_sign(alg, hmac_secret, input.value(), mac); !st) return st.error();
    std::string out = std::move(input).value();
    out.push_back('.');
    // Only md_size bytes are encoded: 32 for HS256 and 64 for HS512.
    out += base64url::encode(
        std::span<const unsigned char>(mac.data(), jose_detail::md_size(info(alg).hash)));
    return out;
}

Result<std::string> sign(const json::Value& payload, const jwk::EcPrivateKey& key, Alg alg,
                         const json::Object& extra_header) {
    if (family(alg) != Family::ecdsa) {
        return make_error(ErrorKind::unsupported, "The algorithm does not fit the key type");
    }
    if (key.curve() != ecdsa_curve(alg)) {
        return make_error(ErrorKind::unsupported, "The key's curve does not fit the algorithm");
    }
    auto input = signing_input(payload, alg, extra_header);
    if (!input) return input.error();
    const std::string& tbs = input.value();
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    std::size_t der_len = 0;
    // The sizing call with a null buffer returns an upper bound for der_len. The signing call then
    // sets the actual length, which can be shorter because DER integers drop leading zero bytes.
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, jose_detail::md_name(info(alg).hash), nullptr,
                              nullptr, key.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &der_len,
                       reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) != 1) {
        return fail(ErrorKind::crypto_failure, "Signing failed");
    }
    std::string der(der_len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_len,
                       reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) != 1) {
        return fail(ErrorKind::crypto_failure, "Signing failed");
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // The signature is parsed using der_len rather than der.size(), because the buffer may be
    // longer than what was written.
    ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) return fail(ErrorKind::crypto_failure, "Signing failed");
    const std::size_t size = jwk::coordinate_size(key.curve());
    // R and S are each left-padded to the coordinate size, for example 66 + 66 = 132 bytes for
    // ES512. This is the same layout that raw_to_der accepts.
    std::string raw(2 * size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, static_cast<int>(size)) < 0 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + size, static_cast<int>(size)) < 0) {
        return fail(ErrorKind::crypto_failure, "Signing failed");
    }
    std::string token = std::move(input).value();
    token.push_back('.');
    token += base64url::encode(raw);
    return token;
}

}  // namespace korva::engine::jws
