// In-memory expiring stores of the DPoP engine: server nonces and the replay cache of proof
// identifiers. Each keeps, per key, the monotonic-clock reading taken when the key was stored;
// every public operation first sweeps expired keys under the store's own lock (no timer, no
// background thread). Times, lifetimes and capacities are the caller's, passed to every call, so
// a change of lifetime applies to keys already stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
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

}  // namespace korva::engine::dpop
