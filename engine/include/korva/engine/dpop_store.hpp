// State of the DPoP engine.
//
// - NonceStore and ReplayCache: the pool of issued nonces and the cache of proof identifiers
//   behind the standalone NonceManager and ReplayCache classes. Each keeps, per key, the
//   monotonic-clock reading taken when the key was stored; every public operation first sweeps
//   expired keys under the store's own lock (no timer, no background thread). Times, lifetimes
//   and capacities are the caller's, passed to every call, so a change of lifetime applies to
//   keys already stored.
// - DigestStore: the in-process replay store of the DPoP providers. It remembers fixed-size
//   digests (of a proof's key and identifier, or of a used nonce) until an absolute expiry, so
//   its memory is a known number of bytes per entry whatever the client sent.
// - NonceKey: server nonces that carry their issue time under an HMAC, so that every worker
//   holding the secret can check a nonce that another one issued.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korva/engine/result.hpp"

namespace korva::engine::dpop {

// Keys with their store time. A key expires when now - stored > ttl and, when it was stored with
// a hold time, now > hold as well. Sweeping costs O(expired keys): keys are kept ordered by the
// time at which they can expire.
class ExpiringKeys {
public:
    static constexpr double kNoHold = -std::numeric_limits<double>::infinity();

    void sweep(double now, double ttl);
    [[nodiscard]] bool contains(std::string_view key) const;
    [[nodiscard]] std::optional<double> stored_at(std::string_view key) const;
    // Stores `key` (replacing an entry with the same key).
    void insert(std::string key, double now, double hold = kNoHold);
    bool erase(std::string_view key);
    [[nodiscard]] std::size_t size() const noexcept { return index_.size(); }
    [[nodiscard]] std::vector<std::pair<std::string, double>> snapshot() const;

private:
    using Order = std::multimap<double, std::string>;
    struct Slot {
        double stored;
        double hold;
        bool held;           // in held_ (ordered by hold) rather than order_ (by stored)
        Order::iterator it;  // position in order_ or held_
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    struct Eq {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    };

    Order order_;  // by store time: the ttl expires in this order
    Order held_;   // entries past their ttl, kept until their hold time
    std::unordered_map<std::string, Slot, Hash, Eq> index_;
};

// Single-use server nonces (RFC 9449 section 8).
class NonceStore {
public:
    // A new nonce: 32 random bytes, base64url without padding (43 characters). nullopt when the
    // pool already holds `max_size` nonces after the sweep.
    Result<std::optional<std::string>> generate(double now, double lifetime, std::int64_t max_size);
    // True once for an issued, unexpired nonce; the nonce is consumed.
    bool validate(std::string_view nonce, double now, double lifetime);
    void sweep(double now, double lifetime);
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::vector<std::pair<std::string, double>> snapshot() const;

private:
    mutable std::mutex mu_;
    ExpiringKeys keys_;
};

// Proof identifiers already accepted.
class ReplayCache {
public:
    // True when `jti` is new (it is then stored), false for a replay or a full cache. The entry
    // lives `ttl` seconds and at least until `hold` (a monotonic time; kNoHold for none).
    bool check_and_store(std::string_view jti, double now, double ttl, std::int64_t max_size,
                         double hold = ExpiringKeys::kNoHold);
    void sweep(double now, double ttl);
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] std::vector<std::pair<std::string, double>> snapshot() const;

private:
    mutable std::mutex mu_;
    ExpiringKeys keys_;
};

// The fixed-size key under which a DigestStore (or a shared store) remembers something.
using StateKey = std::array<unsigned char, 32>;

// SHA-256 under a domain tag: of the proof key's thumbprint and the proof's identifier (so two
// clients cannot block each other's identifiers), and of a used nonce.
StateKey proof_state_key(std::string_view jwk_thumbprint, std::string_view jti);
StateKey nonce_state_key(std::string_view nonce);

// An open-addressing table of 36-byte slots (a StateKey and an expiry in Unix seconds), thread
// safe. An entry is live while now < its expiry; expired slots are reused by later keys and
// dropped whenever the table is rebuilt. The table grows by doubling from kMinSlots up to the
// smallest power of two that holds `max_entries` at the load limit, so its memory never exceeds
// max_slots() * kSlotBytes (plus, during a rebuild, the table being replaced).
class DigestStore {
public:
    enum class Outcome : unsigned char { added, present, full };

    static constexpr std::size_t kSlotBytes = 36;
    static constexpr std::size_t kMinSlots = 1024;

    explicit DigestStore(std::size_t max_entries);

    // Remembers `key` until `expires_at` unless a live entry holds it: `added`, `present`, or
    // `full` when there is no room for one more live entry (nothing is stored then). A key whose
    // expiry is not after `now` needs no remembering: `added`, nothing stored.
    Outcome add(const StateKey& key, std::int64_t expires_at, std::int64_t now);
    [[nodiscard]] bool contains(const StateKey& key, std::int64_t now) const;
    // Live entries (a scan of the table).
    [[nodiscard]] std::size_t live(std::int64_t now) const;
    [[nodiscard]] std::size_t slots() const;
    [[nodiscard]] std::size_t max_slots() const noexcept { return max_slots_; }
    [[nodiscard]] std::size_t memory_bytes() const;

private:
    struct Slot {
        unsigned char key[32];
        std::uint32_t expires;  // Unix seconds; 0 marks an empty slot
    };
    static_assert(sizeof(Slot) == kSlotBytes);

    [[nodiscard]] std::size_t home(const StateKey& key) const noexcept;
    // Rebuilds the table without expired entries, at the size its live entries call for.
    void rebuild(std::uint32_t now);

    std::size_t max_slots_;
    std::vector<Slot> table_;
    std::size_t used_ = 0;  // slots holding a key, live or expired
    // At the largest size a rebuild that frees little would repeat on every add: once a second.
    std::int64_t last_full_rebuild_ = -1;
    mutable std::mutex mu_;
};

// Server nonces (RFC 9449 section 8) that any holder of the secret can check: base64url of 32
// bytes, the issue time (8 bytes, big-endian Unix seconds), 8 random bytes, and the first 16
// bytes of HMAC-SHA256 over those 16 bytes under the secret. Single use is the store's business.
class NonceKey {
public:
    explicit NonceKey(std::string_view secret);
    NonceKey(const NonceKey&) = delete;
    NonceKey& operator=(const NonceKey&) = delete;
    ~NonceKey();

    [[nodiscard]] Result<std::string> issue(std::int64_t now) const;
    // The issue time of a nonce made under this secret and issued no more than `lifetime`
    // seconds from `now` (either way: another worker's clock may run a little ahead).
    [[nodiscard]] std::optional<std::int64_t> check(std::string_view nonce, std::int64_t now,
                                                    std::int64_t lifetime) const;

private:
    [[nodiscard]] bool tag(const unsigned char* body, unsigned char* out) const;
    std::string secret_;
};

}  // namespace korva::engine::dpop
