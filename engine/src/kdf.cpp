/*
 * Derives keys with PBKDF2-HMAC-SHA-256 through OpenSSL, after checking every argument the
 * int-based C interface needs.
 */
#include "korva/engine/kdf.hpp"

#include <openssl/evp.h>

#include <climits>

#include "korva/engine/ossl.hpp"

namespace korva::engine::crypto {

Result<std::vector<unsigned char>> pbkdf2_hmac_sha256(std::span<const unsigned char> password,
                                                      std::span<const unsigned char> salt,
                                                      std::uint64_t iterations,
                                                      std::size_t length) {
    // Zero iterations and a zero length are refused before any work is done.
    if (iterations < 1) {
        return make_error(ErrorKind::invalid_input, "iterations must be at least 1");
    }
    if (length < 1) return make_error(ErrorKind::invalid_input, "length must be at least 1");
    // OpenSSL takes every size as an int, so any value above INT_MAX is refused here instead of
    // being truncated by the casts below.
    if (iterations > static_cast<std::uint64_t>(INT_MAX) ||
        length > static_cast<std::size_t>(INT_MAX) ||
        password.size() > static_cast<std::size_t>(INT_MAX) ||
        salt.size() > static_cast<std::size_t>(INT_MAX)) {
        return make_error(ErrorKind::invalid_input, "PBKDF2 argument too large");
    }
    std::vector<unsigned char> out(length);
    // An empty span may carry a null pointer; OpenSSL wants a valid one even for length 0.
    static const unsigned char empty = 0;
    const char* pw = password.empty() ? reinterpret_cast<const char*>(&empty)
                                      : reinterpret_cast<const char*>(password.data());
    const unsigned char* s = salt.empty() ? &empty : salt.data();
    if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                          out.data()) != 1) {
        // The error queue is cleared so this failure leaves nothing behind for later OpenSSL
        // calls.
        ossl::clear_errors();
        return make_error(ErrorKind::crypto_failure, "PBKDF2 derivation failed");
    }
    return out;
}

}  // namespace korva::engine::crypto
