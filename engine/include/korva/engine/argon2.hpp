// Argon2 PHC strings through libargon2: Argon2id hashing with explicit costs, and verification of
// "$argon2id$", "$argon2i$" and "$argon2d$" strings (the variant comes from the prefix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto::argon2 {

enum class Variant { d, i, id };

struct Params {
    Variant variant;
    std::uint32_t version;  // 0x10 when the string carries no "v=" field
    std::uint32_t memory_cost;
    std::uint32_t time_cost;
    std::uint32_t parallelism;
    std::size_t salt_length;
    std::size_t hash_length;
};

struct Costs {
    std::uint32_t time_cost;
    std::uint32_t memory_cost;  // KiB
    std::uint32_t parallelism;
    std::size_t salt_length = 16;
    std::size_t hash_length = 32;
};

// The largest costs a stored string may ask of a verification: a corrupt or hostile hash must not
// make a check allocate gigabytes, run for minutes or start thousands of threads. Memory covers
// RFC 9106's largest profile (2 GiB), passes the hashers' own ceiling of 100, lanes twice their
// ceiling of 32, and the total work (memory times passes) 16 times the strongest profile korva
// writes (128 MiB, 4 passes): 8 GiB-passes, which still takes RFC 9106's profiles and the
// default memory at 100 passes. New hashes stay within the same bounds, so every hash made
// here verifies.
inline constexpr std::uint32_t kMaxMemoryCost = 2U * 1024 * 1024;  // KiB
inline constexpr std::uint32_t kMaxTimeCost = 100;
inline constexpr std::uint32_t kMaxParallelism = 64;
inline constexpr std::uint64_t kMaxWork = 8ULL * 1024 * 1024;  // KiB x passes

// Whether one verification with these costs stays within the bounds above.
[[nodiscard]] constexpr bool within_bounds(std::uint32_t memory_cost, std::uint32_t time_cost,
                                           std::uint32_t lanes) noexcept {
    return memory_cost <= kMaxMemoryCost && time_cost <= kMaxTimeCost && lanes <= kMaxParallelism &&
           static_cast<std::uint64_t>(memory_cost) * time_cost <= kMaxWork;
}

// Parses "$argon2{id,i,d}$[v=N$]m=M,t=T,p=P$salt$hash" (salt and hash in strict unpadded
// Base64). Invalid input is ErrorKind::invalid_input with a message that never quotes it.
Result<Params> parse(std::string_view encoded);

// The variant named by the prefix, or an error when the prefix is not an Argon2 one.
Result<Variant> variant_of(std::string_view encoded);

// A new Argon2id (version 19) PHC string with a fresh random salt. Costs past the bounds above
// are ErrorKind::invalid_input.
Result<std::string> hash_id(std::string_view password, const Costs& costs);

// Whether `password` matches `encoded`. A string that is not a usable Argon2 hash is
// ErrorKind::invalid_input; one whose costs pass the bounds above is not verified (false)
// without running Argon2; resource failures (memory, threads) are ErrorKind::crypto_failure.
Result<bool> verify(std::string_view encoded, std::string_view password);

}  // namespace korva::engine::crypto::argon2
