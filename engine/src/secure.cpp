/*
 * Provides constant-time comparison and memory wiping on top of OpenSSL primitives.
 */
#include "korva/engine/secure.hpp"

#include <openssl/crypto.h>

namespace korva::engine::secure {

bool equal(std::string_view a, std::string_view b) noexcept {
    // Sizes are compared first, so only the contents are compared in constant time. Two empty
    // inputs are equal without a call to CRYPTO_memcmp, even when their data pointers are null.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal(std::span<const unsigned char> a, std::span<const unsigned char> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(void* data, std::size_t size) noexcept {
    // A null pointer or a zero size makes this a no-op.
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) noexcept {
    wipe(s.data(), s.size());
    // The bytes are cleansed before clear, which keeps the capacity, so the freed bytes are
    // already zero.
    s.clear();
}

void wipe(std::vector<unsigned char>& v) noexcept {
    wipe(v.data(), v.size());
    v.clear();
}

}  // namespace korva::engine::secure
