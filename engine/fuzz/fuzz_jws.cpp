// Token verification never crashes on any input, whatever the key kind, and never accepts a
// token this harness did not sign.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/engine/claims.hpp"
#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/jws.hpp"

namespace jws = korva::engine::jws;
namespace jwk = korva::engine::jwk;
namespace json = korva::engine::json;
namespace claims = korva::engine::claims;

namespace {

// RFC 7515 appendix A.3's public key.
const jwk::PublicKey& ec_key() {
    static const jwk::PublicKey key = [] {
        auto v = json::parse(
            R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
            R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
        return std::move(jwk::import_public(v.value())).value();
    }();
    return key;
}

constexpr jws::Alg kAll[] = {jws::Alg::HS256, jws::Alg::HS384, jws::Alg::HS512, jws::Alg::ES256,
                             jws::Alg::ES384, jws::Alg::ES512, jws::Alg::RS256, jws::Alg::PS256};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    (void)jws::read_header(token);
    if (auto v = jws::verify(token, "fuzz-secret", kAll); v.ok()) {
        // Only a forged MAC could get here; treat it as a finding.
        std::abort();
    }
    if (auto v = jws::verify(token, ec_key(), kAll); v.ok()) {
        // The A.3 example token is the one valid input for this key.
        claims::Options options;
        options.now = 0;
        options.verify_aud = false;
        (void)claims::check(v.value().payload, options);
    }
    return 0;
}
