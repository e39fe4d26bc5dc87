#include "korva/engine/dpop_store.hpp"

#include <array>

#include "korva/engine/base64url.hpp"
#include "korva/engine/random.hpp"

namespace korva::engine::dpop {

void ExpiringKeys::sweep(double now, double ttl) {
    // now - stored decreases along order_, so the keys past their ttl form a prefix.
    while (!order_.empty() && now - order_.begin()->first > ttl) {
        auto node = order_.extract(order_.begin());
        auto slot = index_.find(node.mapped());
        if (now > slot->second.hold) {
            index_.erase(slot);
        } else {
            node.key() = slot->second.hold;
            slot->second.held = true;
            slot->second.it = held_.insert(std::move(node));
        }
    }
    while (!held_.empty() && now > held_.begin()->first) {
        auto node = held_.extract(held_.begin());
        auto slot = index_.find(node.mapped());
        if (now - slot->second.stored > ttl) {
            index_.erase(slot);
        } else {  // the ttl grew since the key was moved here
            node.key() = slot->second.stored;
            slot->second.held = false;
            slot->second.it = order_.insert(std::move(node));
        }
    }
}

bool ExpiringKeys::contains(std::string_view key) const { return index_.find(key) != index_.end(); }

std::optional<double> ExpiringKeys::stored_at(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second.stored;
}

void ExpiringKeys::insert(std::string key, double now, double hold) {
    erase(key);
    auto it = order_.emplace(now, key);
    index_.emplace(std::move(key), Slot{now, hold, false, it});
}

bool ExpiringKeys::erase(std::string_view key) {
    auto slot = index_.find(key);
    if (slot == index_.end()) return false;
    (slot->second.held ? held_ : order_).erase(slot->second.it);
    index_.erase(slot);
    return true;
}

std::vector<std::pair<std::string, double>> ExpiringKeys::snapshot() const {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(index_.size());
    for (const auto& [key, slot] : index_) out.emplace_back(key, slot.stored);
    return out;
}

Result<std::optional<std::string>> NonceStore::generate(double now, double lifetime,
                                                        std::int64_t max_size) {
    std::array<unsigned char, 32> raw{};
    if (auto st = crypto::random_fill(raw); !st) return st.error();
    std::string nonce = base64url::encode(raw);
    std::lock_guard lock(mu_);
    keys_.sweep(now, lifetime);
    if (max_size <= 0 || keys_.size() >= static_cast<std::uint64_t>(max_size)) {
        return std::optional<std::string>{};
    }
    keys_.insert(nonce, now);
    return std::optional<std::string>{std::move(nonce)};
}

bool NonceStore::validate(std::string_view nonce, double now, double lifetime) {
    std::lock_guard lock(mu_);
    keys_.sweep(now, lifetime);
    const auto issued = keys_.stored_at(nonce);
    if (!issued) return false;
    keys_.erase(nonce);  // single use, and an expired one goes too
    return !(now - *issued > lifetime);
}

void NonceStore::sweep(double now, double lifetime) {
    std::lock_guard lock(mu_);
    keys_.sweep(now, lifetime);
}

std::size_t NonceStore::size() const {
    std::lock_guard lock(mu_);
    return keys_.size();
}

std::vector<std::pair<std::string, double>> NonceStore::snapshot() const {
    std::lock_guard lock(mu_);
    return keys_.snapshot();
}

bool ReplayCache::check_and_store(std::string_view jti, double now, double ttl,
                                  std::int64_t max_size, double hold) {
    std::lock_guard lock(mu_);
    keys_.sweep(now, ttl);
    if (keys_.contains(jti)) return false;
    if (max_size <= 0 || keys_.size() >= static_cast<std::uint64_t>(max_size)) return false;
    keys_.insert(std::string(jti), now, hold);
    return true;
}

void ReplayCache::sweep(double now, double ttl) {
    std::lock_guard lock(mu_);
    keys_.sweep(now, ttl);
}

std::size_t ReplayCache::size() const {
    std::lock_guard lock(mu_);
    return keys_.size();
}

std::vector<std::pair<std::string, double>> ReplayCache::snapshot() const {
    std::lock_guard lock(mu_);
    return keys_.snapshot();
}

}  // namespace korva::engine::dpop
