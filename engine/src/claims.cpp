/*
 * Validates the registered claims of a decoded JSON token payload against Options. check runs its
 * tests in a fixed order: required names, iat, nbf, exp, issuer, audience, then the types of sub
 * and jti. It returns the first failure it finds, so a token with several problems reports only
 * the earliest one. Time claims are compared with options.now widened by leeway; the not-yet-valid
 * checks for iat and nbf also add skew.
 */
#include "korva/engine/claims.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korva::engine::claims {

namespace {

Error claim_error(std::string message) {
    return make_error(ErrorKind::claim_invalid, std::move(message));
}

// A NumericDate with its fraction dropped, as integer conversion does.
bool numeric_date(const json::Value& v, double& out) {
    if (!v.is_number()) return false;
    out = std::trunc(v.to_double());
    return true;
}

// Decides whether aud counts as present. Absent, null, an empty string, an empty array, false, an
// empty object and zero all count as missing; every other value counts as present.
bool nonempty_audience(const json::Value* aud) {
    if (aud == nullptr || aud->is_null()) return false;
    if (aud->is_string()) return !aud->as_string().empty();
    if (aud->is_array()) return !aud->as_array().empty();
    if (aud->is_bool()) return aud->as_bool();
    if (aud->is_object()) return !aud->as_object().empty();
    if (aud->is_integer()) return aud->as_integer() != 0;
    if (aud->is_double()) return aud->as_double() != 0.0;
    return true;
}

Status check_audience(const json::Value& claims, const Options& options) {
    const json::Value* aud = claims.find("aud");
    // With no expected audience, a token that carries a non-empty aud is refused, while a missing
    // or empty aud passes.
    if (!options.audience) {
        if (!nonempty_audience(aud)) return Unit{};
        return claim_error("Invalid audience");
    }
    if (!nonempty_audience(aud)) return claim_error("Token is missing the \"aud\" claim");
    // The pointers refer into claims, which is not modified during this call, so no names are
    // copied.
    std::vector<const std::string*> names;
    if (aud->is_string()) {
        names.push_back(&aud->as_string());
    } else if (aud->is_array()) {
        for (const json::Value& item : aud->as_array()) {
            if (!item.is_string()) return claim_error("Invalid claim format in token");
            names.push_back(&item.as_string());
        }
    } else {
        return claim_error("Invalid claim format in token");
    }
    // A single overlap between the expected names and the token's names is enough; the order of
    // either list does not matter.
    for (const std::string& expected : *options.audience) {
        for (const std::string* name : names) {
            if (*name == expected) return Unit{};
        }
    }
    return claim_error("Audience doesn't match");
}

}  // namespace

// Returns seconds since the system clock's epoch, including the fraction.
double system_now() noexcept {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Status check(const json::Value& claims, const Options& options) {
    if (!claims.is_object()) return claim_error("The claims must be a JSON object");
    // A required claim that is present but holds JSON null counts as missing.
    for (const std::string& name : options.required) {
        const json::Value* v = claims.find(name);
        if (v == nullptr || v->is_null()) {
            return claim_error("Token is missing the \"" + name + "\" claim");
        }
    }
    double t = 0;
    // Example: now = 1000, leeway = 10 and skew = 5 give latest_start = 1015, so an iat or nbf of
    // 1015 passes and 1016 fails.
    const double latest_start = options.now + options.leeway + options.skew;
    if (options.verify_iat) {
        if (const json::Value* iat = claims.find("iat")) {
            if (!numeric_date(*iat, t))
                return claim_error("Issued At claim (iat) must be an integer.");
            if (t > latest_start) {
                return make_error(ErrorKind::not_yet_valid, "The token is not yet valid (iat)");
            }
        }
    }
    if (options.verify_nbf) {
        if (const json::Value* nbf = claims.find("nbf")) {
            if (!numeric_date(*nbf, t))
                return claim_error("Not Before claim (nbf) must be an integer.");
            if (t > latest_start) {
                return make_error(ErrorKind::not_yet_valid, "The token is not yet valid (nbf)");
            }
        }
    }
    if (options.verify_exp) {
        if (const json::Value* exp = claims.find("exp")) {
            if (!numeric_date(*exp, t)) {
                return claim_error("Expiration Time claim (exp) must be an integer.");
            }
            // exp must be later than now - leeway: with now = 1000 and leeway = 10, an exp of 990
            // is expired and 991 is accepted.
            if (t <= options.now - options.leeway) {
                return make_error(ErrorKind::expired, "Signature has expired");
            }
        }
    }
    if (options.issuer) {
        // Setting an expected issuer makes iss mandatory, and it must match exactly, including
        // case.
        const json::Value* iss = claims.find("iss");
        if (iss == nullptr) return claim_error("Token is missing the \"iss\" claim");
        if (!iss->is_string()) return claim_error("Payload Issuer (iss) must be a string");
        if (iss->as_string() != *options.issuer) return claim_error("Invalid issuer");
    }
    if (options.verify_aud) {
        if (auto st = check_audience(claims, options); !st) return st;
    }
    // sub and jti are optional, but when present each must be a string.
    if (const json::Value* sub = claims.find("sub"); sub != nullptr && !sub->is_string()) {
        return claim_error("Subject must be a string");
    }
    if (const json::Value* jti = claims.find("jti"); jti != nullptr && !jti->is_string()) {
        return claim_error("JWT ID must be a string");
    }
    return Unit{};
}

}  // namespace korva::engine::claims
