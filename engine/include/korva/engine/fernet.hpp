// Fernet tokens (version 0x80, 64-bit timestamp, 128-bit IV, AES-128-CBC with PKCS7,
// HMAC-SHA256), URL-safe Base64 with padding. Decryption takes no time-to-live.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto {

class Fernet {
public:
    static constexpr std::size_t kIvSize = 16;

    // `key_text`: URL-safe Base64 of 32 bytes, read leniently. The error message is the
    // standard "Fernet key must be 32 url-safe base64-encoded bytes." and never quotes the key.
    static Result<Fernet> from_key_text(std::string_view key_text, bool ascii_only = true);
    static Result<Fernet> from_raw(std::span<const unsigned char> key);

    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;
    Fernet(Fernet&& other) noexcept;
    Fernet& operator=(Fernet&& other) noexcept;
    ~Fernet();

    // A token for `plaintext` stamped with the current time and a fresh IV.
    Result<std::string> encrypt(std::span<const unsigned char> plaintext) const;
    // Deterministic form for known-answer tests.
    Result<std::string> encrypt_at(std::span<const unsigned char> plaintext,
                                   std::uint64_t timestamp,
                                   std::span<const unsigned char, kIvSize> iv) const;
    // The plaintext of `token`; every rejection is ErrorKind::invalid_signature with the same
    // message, whatever the reason (format, signature, padding). Token bytes above 0x7f are
    // skipped like any other character outside the alphabet.
    Result<std::vector<unsigned char>> decrypt(std::string_view token) const;

private:
    struct State;
    explicit Fernet(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korva::engine::crypto
