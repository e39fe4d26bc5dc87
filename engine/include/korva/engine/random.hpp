// Random key and salt material from the operating system's CSPRNG (through OpenSSL).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto {

// Fills `out` with secure random bytes.
Status random_fill(std::span<unsigned char> out) noexcept;

// A new 32-byte key as padded URL-safe Base64 (44 characters): the key text that both
// encryption backends accept.
Result<std::string> generate_key_text();

}  // namespace korva::engine::crypto
