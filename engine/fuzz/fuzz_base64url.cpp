// Strict base64url: whatever decodes must re-encode to the same text (one encoding per value),
// and every byte string must survive encode/decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/engine/base64url.hpp"

namespace b64 = korva::engine::base64url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto decoded = b64::decode(input); decoded.ok()) {
        if (b64::encode(decoded.value()) != input) std::abort();
    }
    const std::string text = b64::encode(input);
    if (text.size() != b64::encoded_size(size)) std::abort();
    auto back = b64::decode(text);
    if (!back.ok() || back.value() != input) std::abort();
    return 0;
}
