/*
 * Provides HMAC-SHA-256 helpers, a canonical ASCII-only JSON array encoding used as MAC input, and
 * ApiKeyMemo, a bounded most-recently-used memo of API key checks. ApiKeyMemo keeps its entries in
 * order_, with the most recent at the front, and an index_ from stored hash to list iterator.
 * check and remember refresh an entry by splicing it to the front, and remember evicts from the
 * back when the memo is full. Each entry holds an HMAC of the presented key under a random secret
 * drawn at construction, never the key itself, and every access to the list or the index holds
 * mutex_.
 */
#include "korva/engine/mac.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "jose_digest.hpp"
#include "korva/engine/random.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::crypto {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_json_string(std::string& out, std::u32string_view value) {
    out += '"';
    for (char32_t c : value) {
        switch (c) {
            case U'"':
                out += "\\\"";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'\b':
                out += "\\b";
                continue;
            case U'\f':
                out += "\\f";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        // Printable ASCII is copied as is, so the output is pure ASCII and the same code points
        // always yield the same bytes.
        if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            append_u_escape(out, 0xD800 | ((v >> 10) & 0x3FF));
            append_u_escape(out, 0xDC00 | (v & 0x3FF));
        } else {
            append_u_escape(out, c);
        }
    }
    out += '"';
}

}  // namespace

// The digest is computed into the larger DigestBuf, then its first 32 bytes are copied out and the
// buffer is wiped.
Result<Sha256Mac> hmac_sha256(std::string_view key, std::string_view message) {
    jose_detail::DigestBuf buf{};
    if (auto st = jose_detail::hmac(jose_detail::Hash::sha256, key, message, buf); !st) {
        return st.error();
    }
    Sha256Mac out{};
    std::copy_n(buf.begin(), out.size(), out.begin());
    secure::wipe(buf.data(), buf.size());
    return out;
}

Result<std::string> hmac_sha256_hex(std::string_view key, std::string_view message) {
    auto mac = hmac_sha256(key, message);
    if (!mac) return mac.error();
    std::string hex;
    hex.reserve(64);
    // Each byte gives two lowercase hex characters, high nibble first; for example, 0xA5 gives
    // "a5".
    for (unsigned char b : mac.value()) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0xF];
    }
    return hex;
}

std::string ascii_json_array(std::initializer_list<std::u32string_view> values) {
    std::string out = "[";
    bool first = true;
    for (std::u32string_view v : values) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, v);
    }
    out += ']';
    return out;
}

// Framing the four ids as a JSON array keeps their boundaries fixed, so ids containing commas or
// quotes cannot shift bytes from one field into another.
Result<std::string> mfa_binding_tag(std::string_view secret, std::u32string_view challenge_id,
                                    std::u32string_view organization_id,
                                    std::u32string_view provider_id,
                                    std::u32string_view external_id) {
    return hmac_sha256_hex(
        secret, ascii_json_array({challenge_id, organization_id, provider_id, external_id}));
}

ApiKeyMemo::ApiKeyMemo(std::size_t capacity) : capacity_(capacity) {
    // Never fall back to a guessable MAC key.
    if (!random_fill(secret_)) throw std::runtime_error("no secure random source for the memo");
}

// Wipes the secret and every stored MAC before the members are destroyed.
ApiKeyMemo::~ApiKeyMemo() {
    secure::wipe(secret_.data(), secret_.size());
    for (Entry& e : order_) secure::wipe(e.mac.data(), e.mac.size());
}

bool ApiKeyMemo::mac_of(std::string_view key, Sha256Mac& out) const {
    auto mac = hmac_sha256(
        std::string_view(reinterpret_cast<const char*>(secret_.data()), secret_.size()), key);
    if (!mac) return false;
    out = mac.value();
    return true;
}

// The HMAC is computed before the lock is taken, so the critical section holds only the lookup and
// the compare. The method returns false for an unknown hash or a mismatch, and only a match
// refreshes recency.
bool ApiKeyMemo::check(std::string_view presented_key, std::string_view stored_hash) {
    Sha256Mac mac{};
    if (!mac_of(presented_key, mac)) return false;
    std::lock_guard lock(mutex_);
    auto it = index_.find(stored_hash);
    if (it == index_.end()) return false;
    const bool same = secure::equal(std::span<const unsigned char>(mac),
                                    std::span<const unsigned char>(it->second->mac));
    if (same) order_.splice(order_.begin(), order_, it->second);
    return same;
}

void ApiKeyMemo::remember(std::string_view presented_key, std::string_view stored_hash) {
    // A capacity of zero turns memoising off entirely.
    if (capacity_ == 0) return;
    Sha256Mac mac{};
    if (!mac_of(presented_key, mac)) return;
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(stored_hash); it != index_.end()) {
        // An entry that is already present takes the new MAC and moves to the front, without
        // evicting anything.
        it->second->mac = mac;
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    // Evicting while the size is at least the capacity leaves room for exactly one insert, so the
    // size never exceeds capacity_.
    while (order_.size() >= capacity_) {
        // The index entry is erased first because its key is read from the node that pop_back
        // destroys.
        index_.erase(order_.back().stored_hash);
        order_.pop_back();
    }
    order_.push_front(Entry{std::string(stored_hash), mac});
    // The index is filled after push_front, so it refers to the new front node; std::list never
    // relocates its nodes.
    index_.emplace(order_.front().stored_hash, order_.begin());
}

void ApiKeyMemo::forget(std::string_view stored_hash) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(stored_hash);
    if (it == index_.end()) return;
    // The list iterator is copied out before the index entry that holds it is erased.
    List::iterator entry = it->second;
    index_.erase(it);
    order_.erase(entry);
}

void ApiKeyMemo::clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
}

std::size_t ApiKeyMemo::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

}  // namespace korva::engine::crypto
