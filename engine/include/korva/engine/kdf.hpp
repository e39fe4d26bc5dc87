// PBKDF2 (RFC 8018) with HMAC-SHA256.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto {

// `length` bytes of PBKDF2-HMAC-SHA256 output. `iterations` and `length` must be at least 1.
Result<std::vector<unsigned char>> pbkdf2_hmac_sha256(std::span<const unsigned char> password,
                                                      std::span<const unsigned char> salt,
                                                      std::uint64_t iterations, std::size_t length);

}  // namespace korva::engine::crypto
