// Hash-string parsers: Argon2 PHC strings and bcrypt modular-crypt strings. Parsing arbitrary
// text must never crash; an accepted Argon2 string has consistent, bounded parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/engine/argon2.hpp"
#include "korva/engine/bcrypt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace a2 = korva::engine::crypto::argon2;
    namespace bc = korva::engine::crypto::bcrypt;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto params = a2::parse(text);
    if (params) {
        const auto& p = params.value();
        if (!a2::variant_of(text)) std::abort();
        if (p.salt_length < 8 || p.hash_length < 4 || p.time_cost < 1 || p.parallelism < 1 ||
            p.memory_cost < 8ULL * p.parallelism || p.salt_length > size || p.hash_length > size)
            std::abort();
    }
    auto parsed = bc::parse(text);
    if (parsed && (size != 60 || parsed.value().cost < 4 || parsed.value().cost > 31)) std::abort();
    return 0;
}
