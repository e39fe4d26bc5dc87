// Registered-claim checks for JWT claims sets (RFC 7519 section 4.1) with an injectable clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korva/engine/json.hpp"
#include "korva/engine/result.hpp"

namespace korva::engine::claims {

struct Options {
    double now = 0;     // seconds since the Unix epoch: the caller's clock
    double leeway = 0;  // seconds of tolerance for exp, nbf and iat
    // Further seconds of tolerance for nbf and iat alone: how far the clock of the party that
    // issued a token may run ahead of `now`'s. It never lengthens a token's life (exp).
    double skew = 0;
    bool verify_exp = true;
    bool verify_nbf = true;
    bool verify_iat = true;
    bool verify_aud = true;
    // The audiences this party answers to; nullopt when it expects none (a token that names an
    // audience is then refused while verify_aud is on).
    std::optional<std::vector<std::string>> audience;
    std::optional<std::string> issuer;
    // Claims that must be present and not null.
    std::vector<std::string> required;
};

// The system clock in seconds since the Unix epoch.
double system_now() noexcept;

// Checks, in this order: required claims, iat, nbf, exp, iss, aud, then the types of sub and jti.
// Time claims must be numbers (fractions are dropped). Failure kinds: expired (exp passed),
// not_yet_valid (nbf or iat more than leeway + skew in the future), claim_invalid (anything else).
Status check(const json::Value& claims, const Options& options);

}  // namespace korva::engine::claims
