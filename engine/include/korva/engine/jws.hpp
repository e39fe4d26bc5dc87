// JWS compact serialisation for JWTs: HMAC signing and verification, ECDSA, RSA PKCS#1 v1.5
// and RSA-PSS verification, ECDSA signing. The algorithm always comes from the caller's
// allow-list and must fit the key; "none" does not exist here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/result.hpp"

namespace korva::engine::jws {

enum class Alg : unsigned char {
    HS256,
    HS384,
    HS512,
    ES256,
    ES384,
    ES512,
    RS256,
    RS384,
    RS512,
    PS256,
    PS384,
    PS512,
};

enum class Family : unsigned char { hmac, ecdsa, rsa_pkcs1, rsa_pss };

// Exact, case-sensitive names; "none" and unknown names give nullopt.
std::optional<Alg> alg_from_name(std::string_view name) noexcept;
std::string_view alg_name(Alg alg) noexcept;
Family family(Alg alg) noexcept;

struct Limits {
    std::size_t max_token_bytes = 256 * 1024;
    json::Limits json{};
};

struct Verified {
    json::Value header;   // a JSON object
    json::Value payload;  // a JSON object (the claims)
    Alg alg;
};

// Reads the protected header without verifying anything.
Result<json::Value> read_header(std::string_view token, const Limits& limits = {});

// Verifies a compact JWS whose header "alg" is in `allowed` and fits the key, then parses the
// payload, which must be a JSON object. Failures: invalid_input (malformed token, header or
// payload), unsupported (algorithm not allowed or not usable with this key, an empty HMAC
// secret, "crit" present), invalid_signature.
Result<Verified> verify(std::string_view token, std::string_view hmac_secret,
                        std::span<const Alg> allowed, const Limits& limits = {});
Result<Verified> verify(std::string_view token, const jwk::PublicKey& key,
                        std::span<const Alg> allowed, const Limits& limits = {});

// Signs `payload` (a JSON object). The header is {"alg": ..., "typ": "JWT"} with the members of
// `extra_header` added or replacing "typ" (a null "typ" drops it); members are written sorted by
// name. An "alg" in `extra_header` and an empty HMAC secret are refused.
Result<std::string> sign(const json::Value& payload, std::string_view hmac_secret, Alg alg,
                         const json::Object& extra_header = {});
Result<std::string> sign(const json::Value& payload, const jwk::EcPrivateKey& key, Alg alg,
                         const json::Object& extra_header = {});

}  // namespace korva::engine::jws
