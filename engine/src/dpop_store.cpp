/*
 * Keeps the server-side state for DPoP. NonceStore and ReplayCache each wrap an ExpiringKeys under
 * a mutex and sweep out old keys on every call, so their size follows the caller's clock.
 * DigestStore keeps fixed-size SHA-256 state keys with per-slot expiry times in an open-addressed
 * table that grows up to a set size. NonceKey issues and checks nonces that carry their own issue
 * time and HMAC tag, so they need no table. No function here reads a clock: every time comes from
 * the caller.
 */
#include "korva/engine/dpop_store.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "jose_digest.hpp"
#include "korva/engine/base64url.hpp"
#include "korva/engine/random.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::dpop {

// A key past its ttl with a later hold time moves to held_, keyed by that hold time, instead of
// leaving; node handles move entries between the maps and slot.it follows them.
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
    // Keys in held_ leave once their hold time has passed, unless they are still within the
    // current ttl.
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

// An existing key is removed first, so it is stored again with the new time and hold.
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

// The order follows index_, not storage time.
std::vector<std::pair<std::string, double>> ExpiringKeys::snapshot() const {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(index_.size());
    for (const auto& [key, slot] : index_) out.emplace_back(key, slot.stored);
    return out;
}

Result<std::optional<std::string>> NonceStore::generate(double now, double lifetime,
                                                        std::int64_t max_size) {
    // The random bytes are drawn before the lock is taken, so the draw does not hold up other
    // callers.
    std::array<unsigned char, 32> raw{};
    if (auto st = crypto::random_fill(raw); !st) return st.error();
    std::string nonce = base64url::encode(raw);
    std::lock_guard lock(mu_);
    keys_.sweep(now, lifetime);
    // A full store, or a max_size of zero or less, issues no nonce: the result is an empty
    // optional, not an error.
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
    // Example with lifetime 300: a nonce issued at 100 passes at 400 and fails at 401; either way
    // it is gone afterwards.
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
    // A known jti and a full cache both return false, so once the cache is full no new jti is
    // accepted.
    if (keys_.contains(jti)) return false;
    if (max_size <= 0 || keys_.size() >= static_cast<std::uint64_t>(max_size)) return false;
    // hold keeps the jti past its ttl until that time, as sweep handles it.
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

// ---- DigestStore ------------------------------------------------------------------------------

namespace {

using jose_detail::Hash;

// The fixed first part keeps proof keys and nonce keys apart even for equal input.
StateKey tagged_digest(std::initializer_list<std::string_view> parts) {
    jose_detail::DigestBuf buf{};
    StateKey out{};
    // SHA-256 of a few short strings cannot fail short of a broken library; an all-zero key
    // would then only ever refuse.
    if (jose_detail::digest(Hash::sha256, parts, buf)) {
        std::memcpy(out.data(), buf.data(), out.size());
    }
    return out;
}

// Four big-endian bytes of n: 43 becomes 00 00 00 2B. With the length in front, thumbprint "ab"
// with jti "c" and thumbprint "a" with jti "bc" hash different text.
std::string length_prefix(std::size_t n) {
    std::string out(4, '\0');
    for (int i = 3; i >= 0; --i, n >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(n);
    return out;
}

// Unix seconds as the slots keep them: 1 .. 2^32 - 1 (0 marks an empty slot).
std::uint32_t slot_time(std::int64_t t) noexcept {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(t, 1, std::numeric_limits<std::uint32_t>::max()));
}

// The load limit (4/5) and the most a rebuild leaves (1/2): a rebuild, which costs a pass over
// the table, comes at most once per 3/10 of the table's slots in adds.
bool over_limit(std::size_t used, std::size_t slots) noexcept { return used * 5 > slots * 4; }

// Doubles from kMinSlots until the table is at least twice the live count or reaches max_slots:
// 300 live entries need 600 or more slots.
std::size_t slots_for(std::size_t live, std::size_t max_slots) noexcept {
    std::size_t want = DigestStore::kMinSlots;
    while (want < max_slots && live * 2 > want) want <<= 1;
    return want;
}

}  // namespace

StateKey proof_state_key(std::string_view jwk_thumbprint, std::string_view jti) {
    const std::string n = length_prefix(jwk_thumbprint.size());
    return tagged_digest({"korva dpop proof", n, jwk_thumbprint, jti});
}

StateKey nonce_state_key(std::string_view nonce) {
    return tagged_digest({"korva dpop nonce", nonce});
}

// Example: 1000 entries need max_slots_ * 4 >= 5000, so at least 1250 slots, reached at 2048 when
// doubling from a smaller power of two. Sizes stay powers of two because home masks with size - 1.
DigestStore::DigestStore(std::size_t max_entries)
    : max_slots_(kMinSlots), table_(kMinSlots, Slot{}) {
    // The smallest power of two that holds max_entries under the load limit.
    while (max_slots_ < (std::size_t{1} << 40) && max_entries * 5 > max_slots_ * 4)
        max_slots_ <<= 1;
}

std::size_t DigestStore::home(const StateKey& key) const noexcept {
    std::uint64_t h = 0;
    std::memcpy(&h, key.data(), sizeof h);  // a SHA-256 digest: its bytes are already uniform
    return static_cast<std::size_t>(h) & (table_.size() - 1);
}

// Expired slots stay occupied until a rebuild, so only live entries are carried over and used_ is
// recounted as they are placed; the new table may be smaller than the old.
void DigestStore::rebuild(std::uint32_t now) {
    std::size_t live = 0;
    for (const Slot& s : table_) live += s.expires > now ? 1 : 0;
    std::vector<Slot> next(slots_for(live, max_slots_), Slot{});
    std::swap(table_, next);
    used_ = 0;
    const std::size_t mask = table_.size() - 1;
    for (const Slot& s : next) {
        if (s.expires <= now) continue;
        StateKey key;
        std::memcpy(key.data(), s.key, key.size());
        std::size_t i = home(key);
        while (table_[i].expires != 0) i = (i + 1) & mask;
        table_[i] = s;
        ++used_;
    }
}

DigestStore::Outcome DigestStore::add(const StateKey& key, std::int64_t expires_at,
                                      std::int64_t now) {
    // A key that has already expired is not stored; the call still reports added.
    if (expires_at <= now) return Outcome::added;
    const std::uint32_t t = slot_time(now);
    const std::uint32_t until = slot_time(expires_at);
    std::lock_guard lock(mu_);
    // The second attempt probes the rebuilt table; if that still has no room, the add reports
    // full.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t mask = table_.size() - 1;
        std::size_t i = home(key);
        std::size_t reusable = table_.size();  // the first expired slot on the probe path
        for (;; i = (i + 1) & mask) {
            Slot& s = table_[i];
            // Only an empty slot ends the path; an expired slot does not, because keys placed
            // later may lie beyond it.
            if (s.expires == 0) break;
            if (std::memcmp(s.key, key.data(), key.size()) == 0) {
                // A live copy of the key means it was seen; an expired copy is renewed in place.
                if (s.expires > t) return Outcome::present;
                s.expires = until;
                return Outcome::added;
            }
            if (s.expires <= t && reusable == table_.size()) reusable = i;
        }
        // The key is not in the table: it goes into an expired slot of its path, or a new one.
        if (reusable != table_.size()) i = reusable;
        // Reusing an expired slot does not raise used_, so only a brand-new slot can trip the load
        // limit.
        if (reusable == table_.size() && over_limit(used_ + 1, table_.size())) {
            if (attempt == 1) return Outcome::full;
            const bool largest = table_.size() >= max_slots_;
            // At the largest size a rebuild frees only expired entries, so it runs at most once
            // per value of now; a second need within the same second reports full.
            if (largest && last_full_rebuild_ == now) return Outcome::full;
            if (largest) last_full_rebuild_ = now;
            rebuild(t);
            continue;  // probe the rebuilt table
        }
        Slot& s = table_[i];
        if (s.expires == 0) ++used_;
        std::memcpy(s.key, key.data(), key.size());
        s.expires = until;
        return Outcome::added;
    }
    return Outcome::full;
}

// The probe stops at an empty slot or the key; a key found but expired counts as absent.
bool DigestStore::contains(const StateKey& key, std::int64_t now) const {
    const std::uint32_t t = slot_time(now);
    std::lock_guard lock(mu_);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = home(key); table_[i].expires != 0; i = (i + 1) & mask) {
        if (std::memcmp(table_[i].key, key.data(), key.size()) == 0) return table_[i].expires > t;
    }
    return false;
}

// Counts by a full pass, unlike used_, which also counts expired slots.
std::size_t DigestStore::live(std::int64_t now) const {
    const std::uint32_t t = slot_time(now);
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(table_.begin(), table_.end(), [t](const Slot& s) { return s.expires > t; }));
}

std::size_t DigestStore::slots() const {
    std::lock_guard lock(mu_);
    return table_.size();
}

// Uses capacity, the memory held, rather than the slot count.
std::size_t DigestStore::memory_bytes() const {
    std::lock_guard lock(mu_);
    return table_.capacity() * sizeof(Slot);
}

// ---- NonceKey ---------------------------------------------------------------------------------

namespace {

constexpr std::size_t kNonceBody = 16;  // issue time and random bytes
constexpr std::size_t kNonceTag = 16;
// A raw nonce is 8 bytes of issue time, 8 random bytes and a 16-byte tag.
constexpr std::size_t kNonceBytes = kNonceBody + kNonceTag;
constexpr std::string_view kNonceDomain = "korva dpop nonce v1";

}  // namespace

NonceKey::NonceKey(std::string_view secret) : secret_(secret) {}

NonceKey::~NonceKey() { secure::wipe(secret_); }

// HMAC-SHA256 under secret_ over the domain text followed by the 16-byte body, cut to its first 16
// bytes; the full MAC is wiped after the copy.
bool NonceKey::tag(const unsigned char* body, unsigned char* out) const {
    std::string message(kNonceDomain);
    message.append(reinterpret_cast<const char*>(body), kNonceBody);
    jose_detail::DigestBuf mac{};
    const bool ok = static_cast<bool>(jose_detail::hmac(Hash::sha256, secret_, message, mac));
    std::memcpy(out, mac.data(), kNonceTag);
    secure::wipe(mac.data(), mac.size());
    return ok;
}

Result<std::string> NonceKey::issue(std::int64_t now) const {
    std::array<unsigned char, kNonceBytes> raw{};
    auto issued = static_cast<std::uint64_t>(now);
    // The issue time goes big-endian into bytes 0 to 7; a negative now becomes a large unsigned
    // value that check reads back as negative and refuses.
    for (int i = 7; i >= 0; --i, issued >>= 8) raw[static_cast<std::size_t>(i)] = issued & 0xff;
    if (auto st = crypto::random_fill(std::span(raw).subspan(8, 8)); !st) return st.error();
    if (!tag(raw.data(), raw.data() + kNonceBody)) {
        return make_error(ErrorKind::crypto_failure, "HMAC-SHA256 failed");
    }
    return base64url::encode(raw);
}

std::optional<std::int64_t> NonceKey::check(std::string_view nonce, std::int64_t now,
                                            std::int64_t lifetime) const {
    // The length is checked before decoding, so input of the wrong size costs no decoding or HMAC.
    if (nonce.size() != base64url::encoded_size(kNonceBytes)) return std::nullopt;
    auto raw = base64url::decode(nonce);
    if (!raw || raw.value().size() != kNonceBytes) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.value().data());
    std::array<unsigned char, kNonceTag> expected{};
    // The tag is recomputed and compared with secure::equal before the issue time is read.
    if (!tag(bytes, expected.data())) return std::nullopt;
    if (!secure::equal(std::span(bytes + kNonceBody, kNonceTag), std::span(expected))) {
        return std::nullopt;
    }
    std::uint64_t issued = 0;
    for (std::size_t i = 0; i < 8; ++i) issued = (issued << 8) | bytes[i];
    const auto at = static_cast<std::int64_t>(issued);
    // Both are readings of a clock after 1970, so the difference cannot overflow.
    if (at < 0 || now < 0 || lifetime < 0) return std::nullopt;
    // Example with lifetime 300: a nonce issued at 1000 passes for any now from 700 to 1300, since
    // the distance counts in both directions; the issue time is returned.
    if ((now >= at ? now - at : at - now) > lifetime) return std::nullopt;
    return at;
}

}  // namespace korva::engine::dpop
