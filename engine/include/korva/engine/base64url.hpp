// Base64url (RFC 4648 section 5) without padding, as JOSE uses it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korva/engine/result.hpp"

namespace korva::engine::base64url {

// Encodes bytes with the URL-safe alphabet and no trailing "=".
std::string encode(std::span<const unsigned char> data);
std::string encode(std::string_view data);

// Length of the text encode() produces for `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) noexcept {
    return (size / 3) * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// Strict decoding: only the URL-safe alphabet, no padding, no whitespace, and the unused low
// bits of the last character must be zero, so every byte string has exactly one encoding.
Result<std::string> decode(std::string_view text);

// Same as decode(), appending to `out`; on failure `out` keeps its old content.
Status decode_into(std::string_view text, std::string& out);

}  // namespace korva::engine::base64url
