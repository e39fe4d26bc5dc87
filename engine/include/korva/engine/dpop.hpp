// DPoP proof validation (RFC 9449 section 4.3): one call parses the proof, checks its header,
// key, signature and claims against the request, and returns the claims with the key's RFC 7638
// thumbprint. The checks run in a fixed order and the first refusal ends the validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korva/engine/json.hpp"
#include "korva/engine/jws.hpp"
#include "korva/engine/result.hpp"

namespace korva::engine::dpop {

// Which rule refused a proof, in the order the rules run. `malformed` covers input that is
// refused outside the numbered rules (wrong member types, unknown critical headers, a URL the
// parser refuses, a curve that does not fit the algorithm, ...).
enum class Check : unsigned char {
    malformed_jwt = 1,  // the compact serialisation or the header cannot be read
    typ,
    algorithm,
    missing_jwk,
    key_type,
    private_key,
    ec_mismatch,
    rsa_mismatch,
    invalid_jwk,
    signature,
    missing_claim,
    decode,
    window,
    htm,
    htu,
    ath_required,
    ath_mismatch,
    nonce,
    malformed,
    jti,  // an identifier longer than kMaxJtiLength
};

// RFC 9449 asks a proof's identifier for enough randomness, not length: 256 characters is far
// more than any client needs, and keeps what a proof can make a server handle small.
inline constexpr std::size_t kMaxJtiLength = 256;

// The message shared by every refusal of `Check::malformed`.
inline constexpr std::string_view kMalformedMessage = "Malformed DPoP proof or access token";

struct Refusal {
    Check check;
    std::string message;
    // For Check::algorithm when the header's "alg" is present but not a string: its JSON text,
    // so the caller can render the value the way its language prints it.
    std::optional<std::string> alg_json;

    // The nonce rule answers "use_dpop_nonce"; every other refusal "invalid_dpop_proof".
    [[nodiscard]] std::string_view error_code() const noexcept {
        return check == Check::nonce ? "use_dpop_nonce" : "invalid_dpop_proof";
    }
};

// A value or the refusal that stopped the validation.
template <class T>
using Checked = engine::Checked<T, Refusal>;

// Bit for one algorithm in Policy::allowed.
constexpr std::uint32_t alg_bit(jws::Alg alg) noexcept {
    return std::uint32_t{1} << static_cast<unsigned>(alg);
}

// Proofs are signed by the client's own key pair: only ECDSA, RSA PKCS#1 v1.5 and RSA-PSS
// algorithms can ever be accepted, whatever else a configuration lists.
inline constexpr std::uint32_t kAsymmetricAlgs =
    alg_bit(jws::Alg::ES256) | alg_bit(jws::Alg::ES384) | alg_bit(jws::Alg::ES512) |
    alg_bit(jws::Alg::RS256) | alg_bit(jws::Alg::RS384) | alg_bit(jws::Alg::RS512) |
    alg_bit(jws::Alg::PS256) | alg_bit(jws::Alg::PS384) | alg_bit(jws::Alg::PS512);

struct Policy {
    std::uint32_t allowed = alg_bit(jws::Alg::ES256) | alg_bit(jws::Alg::ES384);
    // max_proof_age + iat_leeway: a proof is accepted while |now - iat| <= window.
    std::int64_t window = 330;
};

// The HTTP request a proof must match.
struct Request {
    std::string_view method;
    std::string_view url;
    std::optional<std::string_view> access_token;
    std::optional<std::string_view> expected_nonce;
    std::int64_t now = 0;  // Unix seconds, truncated
};

struct ProofClaims {
    std::string jti;
    std::string htm;
    std::string htu;
    std::int64_t iat = 0;
    std::optional<std::string> ath;
    std::optional<std::string> nonce;
    std::string jwk_thumbprint;
};

// The compact proof split and its header parsed (rule 1 passed).
struct ParsedProof {
    std::string_view token;
    json::Value header;
};

// The header's algorithm and the key it names (rules 2 to 8 passed).
struct ProofHeader {
    jws::Alg alg;
    const json::Value* jwk;  // points into ParsedProof::header
};

// The whole validation.
Checked<ProofClaims> validate_proof(std::string_view proof, const Request& request,
                                    const Policy& policy);

// The steps validate_proof runs, in order.
Checked<ParsedProof> parse_proof(std::string_view proof);
Checked<ProofHeader> check_header(const ParsedProof& parsed, const Policy& policy);
// Rules 9 to 12 with `alg` and `jwk` taken as given; returns the claims (a JSON object).
Checked<json::Value> verify_signature(std::string_view proof, jws::Alg alg, const json::Value& jwk,
                                      std::int64_t now);
// Rules 13 to 18 on verified claims.
Checked<std::monostate> check_claims(const json::Value& claims, const Request& request,
                                     const Policy& policy);
// Rules 16 and 17.
Checked<std::monostate> check_access_token_hash(const json::Value& claims,
                                                std::optional<std::string_view> access_token);

}  // namespace korva::engine::dpop
