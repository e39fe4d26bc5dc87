/*
 * Converts JSON Web Keys to and from OpenSSL EVP keys, covering RSA public keys and EC keys on
 * P-256, P-384 and P-521, and computes key thumbprints and access-token hashes. Import reads
 * members through member_bytes, which decodes base64url, then build_ec or import_rsa fill an
 * OSSL_PARAM set, call EVP_PKEY_fromdata and run validity checks on the result. Export goes the
 * other way: ec_point pulls the uncompressed public point out of the key, and public_jwk and
 * private_jwk slice it into x, y and d. Most failure paths clear the OpenSSL error queue before
 * returning an Error, and private scalar bytes are wiped or kept in secure holders while in use.
 */
#include "korva/engine/jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "jose_digest.hpp"
#include "korva/engine/base64url.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::jwk {

namespace {

using jose_detail::DigestBuf;
using jose_detail::Hash;

// Maps each curve to its OpenSSL group name; the trailing return handles enum values outside the
// three cases by falling back to the P-256 group.
const char* ossl_group(Curve curve) noexcept {
    switch (curve) {
        case Curve::p256:
            return "prime256v1";
        case Curve::p384:
            return "secp384r1";
        case Curve::p521:
            return "secp521r1";
    }
    return "prime256v1";
}

// Clearing the per-thread OpenSSL error queue here keeps entries left by the failed call from
// showing up in later, unrelated OpenSSL calls on the same thread.
Error key_error(std::string message) {
    ossl::clear_errors();
    return make_error(ErrorKind::invalid_input, std::move(message));
}

// A member that must be a base64url string; decoded strictly.
Status member_bytes(const json::Value& jwk, const char* name, std::string& out) {
    // Absent, non-string and undecodable members each produce their own message, all of kind
    // invalid_input.
    const json::Value* v = jwk.find(name);
    if (v == nullptr) return key_error(std::string("JWK is missing the \"") + name + "\" member");
    if (!v->is_string()) {
        return key_error(std::string("JWK member \"") + name + "\" must be a string");
    }
    if (auto st = base64url::decode_into(v->as_string(), out); !st) {
        return key_error(std::string("JWK member \"") + name + "\" is not valid base64url");
    }
    return Unit{};
}

Result<Curve> read_curve(const json::Value& jwk) {
    const json::Value* crv = jwk.find("crv");
    if (crv == nullptr) return key_error("JWK is missing the \"crv\" member");
    if (!crv->is_string()) return key_error("JWK member \"crv\" must be a string");
    auto curve = curve_from_name(crv->as_string());
    // An unknown curve name is reported as unsupported rather than invalid_input, so a well-formed
    // key on an unhandled curve can be told apart from a malformed one.
    if (!curve) return make_error(ErrorKind::unsupported, "Unsupported EC curve");
    return *curve;
}

// Builds an EC key from the uncompressed point and, when given, the private scalar.
Result<ossl::PKey> build_ec(Curve curve, const std::string& x, const std::string& y,
                            const std::string* d) {
    // Coordinates must be exactly field-size bytes with leading zeros kept; on P-521 each must be
    // 66 bytes, so a 65-byte x is refused.
    const std::size_t size = coordinate_size(curve);
    if (x.size() != size || y.size() != size) {
        return key_error(std::string("Coordinates must be ") + std::to_string(size) +
                         " bytes for curve " + std::string(curve_name(curve)));
    }
    // Uncompressed SEC1 encoding: 0x04 followed by x and y, so on P-256 the point is 1 + 2*32 = 65
    // bytes.
    std::string point;
    point.reserve(1 + 2 * size);
    point.push_back('\x04');
    point += x;
    point += y;

    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    // The builder only references the pushed BIGNUM, so priv has to stay alive until
    // OSSL_PARAM_BLD_to_param below; BN_secure_new and BN_clear_free keep the scalar in secure
    // memory and zero it on release.
    std::unique_ptr<BIGNUM, ossl::Deleter<BN_clear_free>> priv;
    if (!bld) return key_error("Cannot build EC key");
    bool ok = OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                              ossl_group(curve), 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                               point.size()) == 1;
    if (ok && d != nullptr) {
        priv.reset(BN_secure_new());
        ok = priv &&
             BN_bin2bn(reinterpret_cast<const unsigned char*>(d->data()),
                       static_cast<int>(d->size()), priv.get()) != nullptr &&
             OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1;
    }
    if (!ok) return key_error("Cannot build EC key");
    ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    // Asking for the full key pair only when d is supplied makes the result a public-only key
    // otherwise.
    const int selection = d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
        return key_error("Invalid EC key: the point is not on the curve");
    }
    ossl::PKey key(raw);
    ossl::PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The quick public check rejects points that decode but do not lie on the curve, before the
    // key is returned.
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
        return key_error("Invalid EC key: the point is not on the curve");
    }
    if (d != nullptr) {
        // An all-zero d decodes to zero and is refused here, before the full pairwise check runs.
        if (priv && (BN_is_zero(priv.get()) || BN_is_negative(priv.get()))) {
            return key_error("Invalid EC key: bad private scalar");
        }
        // Full check: the scalar lies in [1, n-1] and yields the given public point.
        if (EVP_PKEY_check(check.get()) != 1) {
            return key_error("Invalid EC key: the private key does not match the public key");
        }
    }
    return key;
}

Result<std::string> ec_point(EVP_PKEY* key, Curve curve) {
    const std::size_t size = coordinate_size(curve);
    // The buffer has exactly the uncompressed length, 97 bytes on P-384; any other exported length
    // or a first byte other than 0x04 fails, so callers can slice x at offset 1 and y at offset 1
    // + size.
    std::string point(1 + 2 * size, '\0');
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()),
                                        point.size(), &len) != 1 ||
        len != point.size() || point[0] != '\x04') {
        ossl::clear_errors();
        return make_error(ErrorKind::crypto_failure, "Cannot export the EC public key");
    }
    return point;
}

}  // namespace

std::optional<Curve> curve_from_name(std::string_view crv) noexcept {
    if (crv == "P-256") return Curve::p256;
    if (crv == "P-384") return Curve::p384;
    if (crv == "P-521") return Curve::p521;
    return std::nullopt;
}

std::string_view curve_name(Curve curve) noexcept {
    switch (curve) {
        case Curve::p256:
            return "P-256";
        case Curve::p384:
            return "P-384";
        case Curve::p521:
            return "P-521";
    }
    return "P-256";
}

// Field element size in bytes; 521 bits round up to 66 bytes.
std::size_t coordinate_size(Curve curve) noexcept {
    switch (curve) {
        case Curve::p256:
            return 32;
        case Curve::p384:
            return 48;
        case Curve::p521:
            return 66;
    }
    return 32;
}

namespace {

// Carries the modulus bit length, measured before import, next to the key so callers need not
// query it again.
struct RsaKey {
    ossl::PKey key;
    int bits;
};

Result<RsaKey> import_rsa(const json::Value& jwk) {
    std::string n, e;
    if (auto st = member_bytes(jwk, "n", n); !st) return st.error();
    if (auto st = member_bytes(jwk, "e", e); !st) return st.error();
    // Passing nullptr makes BN_bin2bn allocate a fresh BIGNUM, owned by the Bn wrapper.
    ossl::Bn bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                            static_cast<int>(n.size()), nullptr));
    ossl::Bn bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                            static_cast<int>(e.size()), nullptr));
    if (!bn_n || !bn_e) return key_error("Cannot build RSA key");
    const int bits = BN_num_bits(bn_n.get());
    if (bits < kMinRsaBits || bits > kMaxRsaBits) {
        return make_error(ErrorKind::unsupported,
                          "RSA modulus must be between 2048 and 16384 bits");
    }
    // The exponent must be odd, at least 3 and at most 2^32: a huge one would make every
    // refused signature check cost as much as a private-key operation.
    if (!BN_is_odd(bn_n.get()) || !BN_is_odd(bn_e.get()) || BN_num_bits(bn_e.get()) < 2 ||
        BN_num_bits(bn_e.get()) > 32 || BN_cmp(bn_e.get(), bn_n.get()) >= 0) {
        // Reached for an even modulus, an exponent of 1 (one bit), an exponent such as 2^32 + 1
        // (33 bits), or e >= n; 65537 is odd with 17 bits and passes.
        return key_error("Invalid RSA key");
    }
    // Only n and e are pushed, so the key is always imported with public-only selection.
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
        return key_error("Cannot build RSA key");
    }
    ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return key_error("Invalid RSA key");
    }
    return RsaKey{ossl::PKey(raw), bits};
}

}  // namespace

Result<PublicKey> import_public(const json::Value& jwk) {
    if (!jwk.is_object()) return key_error("JWK must be a JSON object");
    const json::Value* kty = jwk.find("kty");
    if (kty == nullptr) return key_error("JWK is missing the \"kty\" member");
    if (!kty->is_string()) return key_error("JWK member \"kty\" must be a string");
    // For RSA the curve argument is fixed at p256 and the size is the modulus bit count; for EC
    // the size is coordinate bytes times 8, e.g. 66 * 8 = 528 on P-521.
    if (kty->as_string() == "RSA") {
        auto rsa = import_rsa(jwk);
        if (!rsa) return rsa.error();
        return PublicKey(std::move(rsa.value().key), KeyType::rsa, Curve::p256, rsa.value().bits);
    }
    // The kty comparison is case-sensitive, so "ec" or "rsa" are reported as unsupported.
    if (kty->as_string() != "EC") return make_error(ErrorKind::unsupported, "Unsupported key type");
    auto curve = read_curve(jwk);
    if (!curve) return curve.error();
    std::string x, y;
    if (auto st = member_bytes(jwk, "x", x); !st) return st.error();
    if (auto st = member_bytes(jwk, "y", y); !st) return st.error();
    auto key = build_ec(curve.value(), x, y, nullptr);
    if (!key) return key.error();
    return PublicKey(std::move(key).value(), KeyType::ec, curve.value(),
                     static_cast<int>(coordinate_size(curve.value()) * 8));
}

Result<EcPrivateKey> EcPrivateKey::generate(Curve curve) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", ossl_group(curve));
    if (raw == nullptr) {
        ossl::clear_errors();
        return make_error(ErrorKind::crypto_failure, "EC key generation failed");
    }
    return EcPrivateKey(ossl::PKey(raw), curve);
}

Result<EcPrivateKey> EcPrivateKey::import(const json::Value& jwk) {
    if (!jwk.is_object()) return key_error("JWK must be a JSON object");
    const json::Value* kty = jwk.find("kty");
    // Unlike import_public, a missing or non-string kty is reported as unsupported rather than
    // invalid_input.
    if (kty == nullptr || !kty->is_string() || kty->as_string() != "EC") {
        return make_error(ErrorKind::unsupported, "Unsupported key type");
    }
    auto curve = read_curve(jwk);
    if (!curve) return curve.error();
    std::string x, y;
    secure::SecretString d_holder;
    if (auto st = member_bytes(jwk, "x", x); !st) return st.error();
    if (auto st = member_bytes(jwk, "y", y); !st) return st.error();
    std::string d;
    // The decoded bytes are moved into d_holder before the status is tested, so anything
    // decode_into wrote reaches the holder even when decoding fails.
    auto st = member_bytes(jwk, "d", d);
    d_holder = secure::SecretString(std::move(d));  // wiped on every path out
    if (!st) return st.error();
    // Checked here because build_ec validates only the x and y lengths; on P-256 d must be exactly
    // 32 bytes.
    if (d_holder.str().size() != coordinate_size(curve.value())) {
        return key_error("Private key must be " + std::to_string(coordinate_size(curve.value())) +
                         " bytes for curve " + std::string(curve_name(curve.value())));
    }
    auto key = build_ec(curve.value(), x, y, &d_holder.str());
    if (!key) return key.error();
    return EcPrivateKey(std::move(key).value(), curve.value());
}

Result<json::Value> EcPrivateKey::public_jwk() const {
    auto point = ec_point(key_.get(), curve_);
    if (!point) return point.error();
    const std::size_t size = coordinate_size(curve_);
    const std::string_view p = point.value();
    json::Object o;
    o.push_back({"kty", json::Value("EC")});
    o.push_back({"crv", json::Value(curve_name(curve_))});
    o.push_back({"x", json::Value(base64url::encode(p.substr(1, size)))});
    o.push_back({"y", json::Value(base64url::encode(p.substr(1 + size, size)))});
    return json::Value(std::move(o));
}

Result<json::Value> EcPrivateKey::private_jwk() const {
    auto pub = public_jwk();
    if (!pub) return pub.error();
    BIGNUM* raw = nullptr;
    // The call allocates a new BIGNUM the caller owns, which is why it is wrapped with
    // BN_clear_free right after.
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
        ossl::clear_errors();
        return make_error(ErrorKind::crypto_failure, "Cannot export the EC private key");
    }
    std::unique_ptr<BIGNUM, ossl::Deleter<BN_clear_free>> priv(raw);
    std::string d(coordinate_size(curve_), '\0');
    // BN_bn2binpad left-pads with zeros to the coordinate size, so a scalar with leading zero
    // bytes still encodes at full length; it returns a negative value if the scalar does not fit.
    if (BN_bn2binpad(priv.get(), reinterpret_cast<unsigned char*>(d.data()),
                     static_cast<int>(d.size())) < 0) {
        secure::wipe(d);
        return make_error(ErrorKind::crypto_failure, "Cannot export the EC private key");
    }
    json::Value out = std::move(pub).value();
    out.as_object().push_back({"d", json::Value(base64url::encode(d))});
    secure::wipe(d);
    return out;
}

Result<PublicKey> EcPrivateKey::public_key() const {
    // Taking an extra reference lets the returned PublicKey adopt the same EVP_PKEY; each owner
    // then releases its own reference instead of both freeing one.
    if (EVP_PKEY_up_ref(key_.get()) != 1) {
        return make_error(ErrorKind::crypto_failure, "Cannot share the EC key");
    }
    return PublicKey(ossl::PKey(key_.get()), KeyType::ec, curve_,
                     static_cast<int>(coordinate_size(curve_) * 8));
}

std::span<const std::string_view> thumbprint_members(std::string_view kty) noexcept {
    // Members are listed in lexicographic order, which fixes the order canonical_members writes
    // them in; any other kty yields an empty span.
    static constexpr std::string_view kEc[] = {"crv", "kty", "x", "y"};
    static constexpr std::string_view kRsa[] = {"e", "kty", "n"};
    if (kty == "EC") return kEc;
    if (kty == "RSA") return kRsa;
    return {};
}

// Builds a compact object of only the required members, e.g. {"crv":…,"kty":"EC","x":…,"y":…};
// other members are ignored and values are serialised by json::write_to.
Result<std::string> canonical_members(const json::Value& jwk) {
    if (!jwk.is_object()) return make_error(ErrorKind::invalid_input, "JWK must be a JSON object");
    const json::Value* kty = jwk.find("kty");
    const std::span<const std::string_view> names = kty != nullptr && kty->is_string()
                                                        ? thumbprint_members(kty->as_string())
                                                        : std::span<const std::string_view>{};
    if (names.empty()) return make_error(ErrorKind::unsupported, "Unsupported key type");
    std::string text = "{";
    for (const std::string_view name : names) {
        const json::Value* v = jwk.find(name);
        if (v == nullptr) {
            return make_error(ErrorKind::invalid_input,
                              "JWK is missing the \"" + std::string(name) + "\" member");
        }
        // Once anything beyond the opening brace is written, a comma precedes each further member.
        if (text.size() > 1) text.push_back(',');
        text.append("\"").append(name).append("\":");
        if (auto st = json::write_to(text, *v); !st) return st.error();
    }
    text.push_back('}');
    return text;
}

Result<std::string> thumbprint(const json::Value& jwk) {
    auto text = canonical_members(jwk);
    if (!text) return text.error();
    DigestBuf buf{};
    if (auto st = jose_detail::digest(Hash::sha256, {text.value()}, buf); !st) return st.error();
    // The SHA-256 result occupies the first 32 bytes of the digest buffer, and only those are
    // encoded.
    return base64url::encode(std::span<const unsigned char>(buf.data(), 32));
}

std::string access_token_hash(std::string_view token) {
    DigestBuf buf{};
    // A digest failure yields an empty string rather than an error, so callers must treat an empty
    // result as failure.
    if (!jose_detail::digest(Hash::sha256, {token}, buf)) return {};
    return base64url::encode(std::span<const unsigned char>(buf.data(), 32));
}

}  // namespace korva::engine::jwk
