// The client half of DPoP: a fresh signed proof per HTTP request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/jws.hpp"
#include "korva/engine/result.hpp"

namespace korva::engine::dpop {

struct ProofInput {
    std::string_view htm;  // already upper-cased by the caller
    std::string_view url;  // the request URL; query and fragment are dropped
    std::int64_t iat = 0;
    std::optional<std::string_view> access_token;  // ASCII; hashed into "ath"
    std::optional<std::string_view> nonce;
};

// A random (version 4) UUID in its 36-character text form.
Result<std::string> random_uuid4();

// The request URL as a proof's "htu" carries it: everything before the first "?" or "#".
std::string_view proof_htu(std::string_view url) noexcept;

// Signs {"jti","htm","htu","iat"[,"ath"][,"nonce"]} with `key` under `alg`; the header carries
// "typ": "dpop+jwt" and `public_jwk` as "jwk".
Result<std::string> create_proof(const jwk::EcPrivateKey& key, jws::Alg alg,
                                 const json::Value& public_jwk, const ProofInput& input);

}  // namespace korva::engine::dpop
