// JSON Web Keys: import of EC and RSA public keys, EC key pairs for proof signing, RFC 7638
// thumbprints and the DPoP access-token hash.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korva/engine/json.hpp"
#include "korva/engine/ossl.hpp"
#include "korva/engine/result.hpp"

namespace korva::engine::jwk {

enum class KeyType : unsigned char { ec, rsa };
enum class Curve : unsigned char { p256, p384, p521 };

// "P-256", "P-384", "P-521" (exact spelling).
std::optional<Curve> curve_from_name(std::string_view crv) noexcept;
std::string_view curve_name(Curve curve) noexcept;
// Bytes of one coordinate (and of the private scalar): 32, 48, 66.
std::size_t coordinate_size(Curve curve) noexcept;

// RSA moduli accepted for verification.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 16384;

// An imported public key, ready to verify signatures.
class PublicKey {
public:
    [[nodiscard]] KeyType type() const noexcept { return type_; }
    [[nodiscard]] Curve curve() const noexcept { return curve_; }  // meaningful for EC keys
    [[nodiscard]] int bits() const noexcept { return bits_; }
    [[nodiscard]] EVP_PKEY* get() const noexcept { return key_.get(); }

private:
    friend Result<PublicKey> import_public(const json::Value& jwk);
    friend class EcPrivateKey;
    PublicKey(ossl::PKey key, KeyType type, Curve curve, int bits)
        : key_(std::move(key)), type_(type), curve_(curve), bits_(bits) {}

    ossl::PKey key_;
    KeyType type_;
    Curve curve_;
    int bits_;
};

// Imports the public part of an EC ("crv", "x", "y"; the point must lie on the curve) or RSA
// ("n", "e") JWK. Other members, a private "d" included, are not read.
Result<PublicKey> import_public(const json::Value& jwk);

// An EC key pair, for signing proofs on the client side.
class EcPrivateKey {
public:
    static Result<EcPrivateKey> generate(Curve curve);
    // Imports "crv", "x", "y" and "d"; the private scalar must match the public point.
    static Result<EcPrivateKey> import(const json::Value& jwk);

    [[nodiscard]] Curve curve() const noexcept { return curve_; }
    [[nodiscard]] EVP_PKEY* get() const noexcept { return key_.get(); }

    // {"kty","crv","x","y"} in that order, coordinates padded to the full field size.
    [[nodiscard]] Result<json::Value> public_jwk() const;
    // The public members followed by "d".
    [[nodiscard]] Result<json::Value> private_jwk() const;
    [[nodiscard]] Result<PublicKey> public_key() const;

private:
    EcPrivateKey(ossl::PKey key, Curve curve) : key_(std::move(key)), curve_(curve) {}

    ossl::PKey key_;
    Curve curve_;
};

// The members RFC 7638 hashes for a key type, in its (lexicographic) order: "crv","kty","x","y"
// for "EC" and "e","kty","n" for "RSA"; empty for any other key type.
std::span<const std::string_view> thumbprint_members(std::string_view kty) noexcept;

// The JSON text RFC 7638 hashes: the required members of `jwk`, serialised compactly in that
// order with non-ASCII characters escaped. Fails for another key type or a missing member.
Result<std::string> canonical_members(const json::Value& jwk);

// RFC 7638 SHA-256 thumbprint of canonical_members(jwk), base64url without padding.
Result<std::string> thumbprint(const json::Value& jwk);

// The DPoP "ath" value: base64url (no padding) of SHA-256 over the token bytes.
std::string access_token_hash(std::string_view token);

}  // namespace korva::engine::jwk
