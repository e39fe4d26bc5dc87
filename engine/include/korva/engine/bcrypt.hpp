// bcrypt through libxcrypt. New hashes use "$2b$"; "$2a$" and "$2y$" verify too. Inputs are
// bytes of at most 72, without NUL (the C interface would cut the input there, so such input is
// refused rather than silently shortened); longer inputs are the caller's to prehash or truncate.
#pragma once

#include <string>
#include <string_view>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto::bcrypt {

inline constexpr std::size_t kMaxInput = 72;
inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;  // what the format can carry
// The largest cost one verification may run (16 times korva's default of 12): a stored hash of
// cost 31 would take about a day. Hashes are written within the same bound.
inline constexpr int kMaxVerifyCost = 16;

struct Parsed {
    char minor;  // 'a', 'b' or 'y'
    int cost;
};

// Structure of a modular-crypt bcrypt string: "$2" minor "$" two-digit cost "$" then 53
// characters of bcrypt's Base64 (22 salt, 31 digest). Invalid input is ErrorKind::invalid_input.
Result<Parsed> parse(std::string_view hashed);

// A new "$2b$" hash (60 characters) with a fresh 16-byte salt; a cost above kMaxVerifyCost is
// ErrorKind::invalid_input.
Result<std::string> hash(std::string_view input, int cost);

// Whether `input` matches `hashed`; a malformed hash or an unusable input is an error
// (ErrorKind::invalid_input), a wrong input is false, and so is a hash whose cost is above
// kMaxVerifyCost (without running bcrypt).
Result<bool> verify(std::string_view input, std::string_view hashed);

}  // namespace korva::engine::crypto::bcrypt
