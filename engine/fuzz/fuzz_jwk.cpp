// JWK handling never crashes: public import, private import and thumbprints of arbitrary JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"

namespace json = korva::engine::json;
namespace jwk = korva::engine::jwk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(input);
    if (!value.ok()) return 0;
    auto thumb = jwk::thumbprint(value.value());
    // 43 is encoded_size(32), a 32-byte value in unpadded base64url: 10 groups of 4 characters
    // plus 3.
    if (thumb.ok() && thumb.value().size() != 43) std::abort();
    if (auto key = jwk::import_public(value.value()); key.ok()) {
        if (!thumb.ok()) std::abort();  // an importable key always has a thumbprint
    }
    if (auto priv = jwk::EcPrivateKey::import(value.value()); priv.ok()) {
        auto pub = priv.value().public_jwk();
        if (!pub.ok()) std::abort();
        auto t = jwk::thumbprint(pub.value());
        // The public JWK derived from an imported private key must give the input's own
        // thumbprint, so the private member never changes a thumbprint.
        if (!t.ok() || !thumb.ok() || t.value() != thumb.value()) std::abort();
    }
    (void)jwk::access_token_hash(input);
    return 0;
}
