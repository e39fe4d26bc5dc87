// HMAC-SHA256 for request signatures and bindings, and a memo of verified API keys.
#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto {

using Sha256Mac = std::array<unsigned char, 32>;

// RFC 2104 HMAC-SHA256 of `message` under `key` (any length, empty included).
Result<Sha256Mac> hmac_sha256(std::string_view key, std::string_view message);

// The same, as 64 lower-case hex digits.
Result<std::string> hmac_sha256_hex(std::string_view key, std::string_view message);

// The compact JSON array of `values` with every character outside printable ASCII escaped as
// \uXXXX (lower-case hex; characters beyond the BMP as surrogate pairs). Values are code points,
// lone surrogates included, so any host text has exactly one encoding.
std::string ascii_json_array(std::initializer_list<std::u32string_view> values);

// The tag binding a pending MFA sign-in to the external identity it started with: hex
// HMAC-SHA256 under `secret` over ascii_json_array of the four values, in this order.
Result<std::string> mfa_binding_tag(std::string_view secret, std::u32string_view challenge_id,
                                    std::u32string_view organization_id,
                                    std::u32string_view provider_id,
                                    std::u32string_view external_id);

// Remembers, per stored API key hash, a MAC of the key that last verified against it, so a
// repeated request skips the slow bcrypt/Argon2 check. The MAC key is random per memo and wiped
// on destruction; the presented key itself is never kept. A stored hash that changes (rotation)
// simply has no entry. Least recently used entries go first once `capacity` is reached.
// Thread-safe.
class ApiKeyMemo {
public:
    explicit ApiKeyMemo(std::size_t capacity);
    ApiKeyMemo(const ApiKeyMemo&) = delete;
    ApiKeyMemo& operator=(const ApiKeyMemo&) = delete;
    ~ApiKeyMemo();

    // Whether `presented_key` is the key remembered for `stored_hash` (constant-time compare).
    [[nodiscard]] bool check(std::string_view presented_key, std::string_view stored_hash);
    void remember(std::string_view presented_key, std::string_view stored_hash);
    void forget(std::string_view stored_hash);
    void clear();
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Entry {
        std::string stored_hash;
        Sha256Mac mac;
    };
    using List = std::list<Entry>;

    [[nodiscard]] bool mac_of(std::string_view key, Sha256Mac& out) const;

    const std::size_t capacity_;
    std::array<unsigned char, 32> secret_{};
    mutable std::mutex mutex_;
    List order_;                                                  // most recently used first
    std::unordered_map<std::string_view, List::iterator> index_;  // views into order_
};

}  // namespace korva::engine::crypto
