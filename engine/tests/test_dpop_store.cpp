/*
 * Exercises the stores used for dpop checks: ExpiringKeys, NonceStore, ReplayCache, DigestStore
 * and NonceKey, plus the URL and IP address helpers. Every store takes explicit timestamps as
 * arguments, so each expiry boundary is checked at exact values rather than against a live clock.
 * The concurrent tests run eight threads on the same inputs and count the successful calls, which
 * must equal the number of distinct inputs. The URL rows run through a parameterised suite whose
 * test names come from case_name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "korva/engine/dpop_store.hpp"
#include "korva/engine/dpop_url.hpp"

namespace dpop = korva::engine::dpop;
using korva::engine::testing::case_name;
using korva::engine::testing::quoted;

namespace {

// A key stored at t survives a sweep with ttl T while now - t is at most T. "a" at 100 is kept at
// 110 (age exactly 10) and dropped at 110.5 (age 10.5), while "b" at 105 is only 5.5 old.
TEST(DpopStore, ExpiryIsStrictlyAfterTtl) {
    dpop::ExpiringKeys keys;
    keys.insert("a", 100.0);
    keys.insert("b", 105.0);
    keys.sweep(110.0, 10.0);
    EXPECT_TRUE(keys.contains("a"));
    keys.sweep(110.5, 10.0);
    EXPECT_FALSE(keys.contains("a"));
    EXPECT_TRUE(keys.contains("b"));
    // stored_at returns the time given to insert, and sweeps that keep the key leave it unchanged.
    EXPECT_EQ(keys.stored_at("b"), 105.0);
    keys.sweep(110.5, 1.0);  // a shorter ttl applies to keys already stored
    // With ttl 1, "b" at age 5.5 goes too, so nothing is left.
    EXPECT_EQ(keys.size(), 0u);
}

// The third insert argument holds a key. It survives while now has not passed 50 or while its age
// is within the ttl, and it leaves only when both have lapsed.
TEST(DpopStore, HoldKeepsKeysPastTheirTtl) {
    dpop::ExpiringKeys keys;
    keys.insert("held", 0.0, 50.0);
    keys.insert("plain", 0.0);
    keys.sweep(20.0, 5.0);
    EXPECT_TRUE(keys.contains("held"));
    // "plain" is 20 old against a ttl of 5, so the first sweep removes it.
    EXPECT_FALSE(keys.contains("plain"));
    keys.sweep(50.0, 5.0);
    EXPECT_TRUE(keys.contains("held"));
    keys.sweep(60.0, 100.0);  // hold passed, but the ttl grew meanwhile
    EXPECT_TRUE(keys.contains("held"));
    keys.sweep(100.5, 100.0);
    EXPECT_FALSE(keys.contains("held"));
    // erase reports false for a key that a sweep has already removed.
    EXPECT_TRUE(keys.erase("held") == false);
}

// Inserting an existing key replaces its time instead of adding a second entry, so size stays 1
// and stored_at shows 2.0.
TEST(DpopStore, ReinsertAndErase) {
    dpop::ExpiringKeys keys;
    keys.insert("k", 1.0);
    keys.insert("k", 2.0);
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys.stored_at("k"), 2.0);
    // snapshot yields pairs whose first member is the key.
    auto snap = keys.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].first, "k");
    EXPECT_TRUE(keys.erase("k"));
    // erase has already emptied the store, and a sweep with ttl 0 far in the future confirms
    // nothing was left behind.
    keys.sweep(1e9, 0.0);
    EXPECT_EQ(keys.size(), 0u);
}

// The last generate argument is a capacity. With 2, the third call still succeeds at value() but
// holds an empty optional. validate consumes a nonce, so a second check fails. b, 10.5 old against
// ttl 10, is refused and also dropped, which leaves size 0.
TEST(DpopNonceStore, SingleUseAndCapacity) {
    dpop::NonceStore store;
    auto a = store.generate(0.0, 10.0, 2).value();
    auto b = store.generate(0.0, 10.0, 2).value();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 43u);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(store.generate(0.0, 10.0, 2).value().has_value());
    EXPECT_TRUE(store.validate(*a, 10.0, 10.0));
    EXPECT_FALSE(store.validate(*a, 10.0, 10.0));
    EXPECT_FALSE(store.validate(*b, 10.5, 10.0));  // expired, and gone
    EXPECT_EQ(store.size(), 0u);
    // A capacity of 0 refuses every generate call, and an empty string never validates.
    EXPECT_FALSE(store.generate(0.0, 10.0, 0).value().has_value());
    EXPECT_FALSE(store.validate("", 0.0, 10.0));
}

// Each jti is accepted once within ttl 60. At 30 the cache holds a and b, so c is refused because
// capacity 2 is reached: a full cache refuses new ids rather than evicting. At 60.5, a is 60.5 old
// and expired, so it is accepted again. Capacity 0 refuses everything.
TEST(DpopReplayCache, RefusesRepeatsAndFailsClosed) {
    dpop::ReplayCache cache;
    EXPECT_TRUE(cache.check_and_store("a", 0.0, 60.0, 2));
    EXPECT_FALSE(cache.check_and_store("a", 30.0, 60.0, 2));
    EXPECT_TRUE(cache.check_and_store("b", 30.0, 60.0, 2));
    EXPECT_FALSE(cache.check_and_store("c", 30.0, 60.0, 2));
    EXPECT_TRUE(cache.check_and_store("a", 60.5, 60.0, 2));
    EXPECT_FALSE(cache.check_and_store("z", 0.0, 60.0, 0));
}

// Issues 500 nonces. Then eight threads each try to validate all 500 and store 500 jtis. Exactly
// 500 of each must succeed, so no nonce or jti is accepted by two threads. The capacity of 100000
// keeps the limit out of play.
TEST(DpopStores, ConcurrentCallersAgree) {
    dpop::NonceStore nonces;
    dpop::ReplayCache cache;
    std::vector<std::string> issued;
    for (int i = 0; i < 500; ++i) issued.push_back(*nonces.generate(0.0, 100.0, 100000).value());
    std::atomic<int> accepted_nonces{0}, accepted_jtis{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (nonces.validate(issued[static_cast<std::size_t>(i)], 1.0, 100.0))
                    ++accepted_nonces;
                if (cache.check_and_store("jti-" + std::to_string(i), 1.0, 100.0, 100000)) {
                    ++accepted_jtis;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(accepted_nonces.load(), 500);
    EXPECT_EQ(accepted_jtis.load(), 500);
}

// Builds a proof key from the fixed thumbprint "thumb" and the jti "jti-n".
dpop::StateKey key_of(std::uint64_t n) {
    return dpop::proof_state_key("thumb", "jti-" + std::to_string(n));
}

// add takes a key, an expiry and now. An entry counts while now is below its expiry, so a with
// expiry 110 is found at 109 and missing at 110.
TEST(DpopDigestStore, RemembersUntilExpiry) {
    dpop::DigestStore store(100);
    using O = dpop::DigestStore::Outcome;
    const auto a = key_of(1);
    EXPECT_EQ(store.add(a, 110, 100), O::added);
    EXPECT_EQ(store.add(a, 200, 109), O::present);  // a refused repeat keeps the first expiry
    EXPECT_TRUE(store.contains(a, 109));
    EXPECT_FALSE(store.contains(a, 110));
    EXPECT_EQ(store.add(a, 120, 110), O::added);  // gone at its expiry: the key is new again
    EXPECT_EQ(store.add(key_of(2), 100, 100), O::added);  // already over: nothing to remember
    // Only a (expiry 120) is live at 100. Key 2's expiry equals now, so it is not counted.
    EXPECT_EQ(store.live(100), 1u);
}

// Splitting the same characters differently between thumbprint and jti must change the key. A
// nonce key never equals a proof key with an empty thumbprint, and the same nonce always maps to
// the same key.
TEST(DpopDigestStore, KeysAreDomainSeparated) {
    EXPECT_NE(dpop::proof_state_key("ab", "c"), dpop::proof_state_key("a", "bc"));
    EXPECT_NE(dpop::proof_state_key("t", "n"), dpop::proof_state_key("u", "n"));
    EXPECT_NE(dpop::nonce_state_key("n"), dpop::proof_state_key("", "n"));
    EXPECT_EQ(dpop::nonce_state_key("n"), dpop::nonce_state_key("n"));
}

TEST(DpopDigestStore, GrowsWithLoadAndShedsExpiredEntries) {
    dpop::DigestStore store(100000);
    // The table starts at kMinSlots and may grow to 131072, the power of two just above 100000 /
    // 0.8 = 125000.
    EXPECT_EQ(store.slots(), dpop::DigestStore::kMinSlots);
    EXPECT_EQ(store.max_slots(), 131072u);  // 100000 at 4/5 load
    std::uint64_t n = 0;
    // A steady stream whose entries live 10 s: the table settles at the size of 10 s of keys.
    for (std::int64_t now = 0; now < 100; ++now) {
        for (int i = 0; i < 1000; ++i) {
            // Every key is new, so each add must succeed. At 1000 keys per second over 100
            // seconds, n ends at 100000.
            ASSERT_EQ(store.add(key_of(n++), now + 10, now), dpop::DigestStore::Outcome::added);
        }
    }
    // At 99, only keys added in seconds 90 to 99 (expiry 100 to 109) are live: 10 × 1000 = 10000.
    // Keys from second 89 expire at 99 and no longer count.
    EXPECT_EQ(store.live(99), 10000u);
    // The table stays within 32768 slots, a quarter of max_slots, so expired entries are shed
    // instead of piling up until the limit.
    EXPECT_LE(store.slots(), 32768u);
    // memory_bytes is the slot count times kSlotBytes, so it follows the table's current size
    // rather than its limit.
    EXPECT_EQ(store.memory_bytes(), store.slots() * dpop::DigestStore::kSlotBytes);
    for (std::uint64_t i = n - 10000; i < n; ++i) EXPECT_TRUE(store.contains(key_of(i), 99));
    // Key n - 10001 was added in second 89 with expiry 99, so it is gone at 99.
    EXPECT_FALSE(store.contains(key_of(n - 10001), 99));
}

TEST(DpopDigestStore, FullStoreRefusesAndRecovers) {
    dpop::DigestStore store(2000);  // 4096 slots at most: 3276 live entries
    using O = dpop::DigestStore::Outcome;
    std::uint64_t n = 0;
    while (store.add(key_of(n), 50, 0) == O::added) ++n;
    EXPECT_GE(n, 2000u);
    EXPECT_EQ(store.slots(), store.max_slots());
    // Once full, a new key gets full rather than evicting a live entry, while a key already stored
    // still reports present.
    EXPECT_EQ(store.add(key_of(n), 50, 0), O::full);
    EXPECT_EQ(store.add(key_of(0), 50, 0), O::present);
    EXPECT_EQ(store.add(key_of(n), 60, 50), O::added);  // the rest expired meanwhile
    // At 50 every earlier entry has expired, so the new key is the only live one.
    EXPECT_EQ(store.live(50), 1u);
}

// Eight threads add the same 5000 keys, and exactly one add per key may return added.
TEST(DpopDigestStore, ConcurrentAddsHaveOneWinner) {
    dpop::DigestStore store(100000);
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (std::uint64_t i = 0; i < 5000; ++i) {
                if (store.add(key_of(i), 100, 1) == dpop::DigestStore::Outcome::added) ++added;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(added.load(), 5000);
}

// A NonceKey built from the same secret checks the issuer's nonces with no shared state. check
// returns the issue time while now lies within 60 of it, here 940 to 1060. It returns no value at
// 1061, under another secret, or after any change to the text.
TEST(DpopNonceKey, AnyHolderOfTheSecretChecksIt) {
    const std::string secret(32, 's');
    dpop::NonceKey issuer(secret), worker(secret), stranger(std::string(32, 't'));
    const std::string a = issuer.issue(1000).value();
    const std::string b = issuer.issue(1000).value();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(worker.check(a, 1000, 60), 1000);
    EXPECT_EQ(worker.check(a, 1060, 60), 1000);
    EXPECT_EQ(worker.check(a, 940, 60), 1000);  // the issuer's clock ran a little ahead
    EXPECT_FALSE(worker.check(a, 1061, 60).has_value());
    EXPECT_FALSE(stranger.check(a, 1000, 60).has_value());
    std::string flipped = a;
    // Changes one character in the middle, to A or to B if it already was A. The check must then
    // fail.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(worker.check(flipped, 1000, 60).has_value());
    // Wrong lengths are refused, and so is a string of the right length that is ordinary text.
    for (std::string_view bad : {"", "x", "not a nonce at all, but 43 characters long!"}) {
        EXPECT_FALSE(worker.check(bad, 1000, 60).has_value()) << bad;
    }
    // A negative now is refused even for a genuine nonce.
    EXPECT_FALSE(worker.check(a, -1, 60).has_value());
}

// One table row: a URL and its normalised form.
struct UrlCase {
    const char* url;
    const char* expected;  // nullptr: refused
};

// Lets gtest show a row as quoted text and its expected outcome in failure messages.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << quoted(c.url);
    if (c.expected == nullptr)
        *os << " is refused";
    else
        *os << " normalises to " << quoted(c.expected);
}

class DpopUrl : public ::testing::TestWithParam<UrlCase> {};

// Refused rows must fail. Every other row must succeed and match its expected text exactly.
TEST_P(DpopUrl, NormalisesAsUrlparse) {
    const UrlCase& c = GetParam();
    auto out = dpop::normalize_url(c.url);
    if (c.expected == nullptr) {
        EXPECT_FALSE(out.ok()) << c.url;
    } else {
        ASSERT_TRUE(out.ok()) << c.url;
        EXPECT_EQ(out.value(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DpopUrl,
    ::testing::Values(UrlCase{"HTTPS://Api.Example.com:443/a/b;c?d#e",
                              "https://Api.Example.com:443/a/b"},
                      UrlCase{"https://h", "https://h"},
                      UrlCase{"https://h/a;p/b;q", "https://h/a;p/b"},
                      UrlCase{"wss://h/a;p", "wss://h/a;p"}, UrlCase{"/p;x", ":///p"},
                      UrlCase{"  \x01https://h/p", "https://h/p"},
                      UrlCase{"ht\ttps://h\n/p", "https://h/p"}, UrlCase{"1x://h/p", "://1x://h/p"},
                      UrlCase{"https://u:p@[::1]:8/p", "https://u:p@[::1]:8/p"},
                      UrlCase{"https://[v1.x]/", "https://[v1.x]/"},
                      UrlCase{"https://[::1/", nullptr}, UrlCase{"https://h]/", nullptr},
                      UrlCase{"https://[1.2.3.4]/", nullptr}, UrlCase{"https://[::1%]/", nullptr},
                      UrlCase{"https://a\xe2\x84\x80"
                              "b/",
                              nullptr},
                      UrlCase{"https://b\xc3\xbc"
                              "cher/",
                              "https://b\xc3\xbc"
                              "cher/"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) {
        // Each generated test name comes from the row index and its URL.
        return case_name(info.index, info.param.url);
    });

// IPv6 may compress zeros with one :: and carry a non-empty %zone. It may end in a dotted IPv4
// part that takes the place of two groups, so six groups plus IPv4 pass and seven do not. Groups
// over four hex digits, non-hex characters and leading zeros in the IPv4 part are refused. Plain
// IPv4 refuses octets above 255, leading zeros and wrong counts.
TEST(DpopUrl, IpAddresses) {
    for (const char* ok : {"::", "::1", "1:2:3:4:5:6:7:8", "1::", "::ffff:1.2.3.4", "fe80::1%eth0",
                           "1:2:3:4:5:6:1.2.3.4"}) {
        EXPECT_TRUE(dpop::is_ipv6_address(ok)) << ok;
    }
    for (const char* bad :
         {"", ":", "1:2", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "::1.2.3", "::01.2.3.4",
          "1:2:3:4:5:6:7:1.2.3.4", "%x", "::1%", "g::"}) {
        EXPECT_FALSE(dpop::is_ipv6_address(bad)) << bad;
    }
    EXPECT_TRUE(dpop::is_ipv4_address("0.0.0.0"));
    EXPECT_TRUE(dpop::is_ipv4_address("255.255.255.255"));
    for (const char* bad : {"256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.", "a.b.c.d"}) {
        EXPECT_FALSE(dpop::is_ipv4_address(bad)) << bad;
    }
}

}  // namespace
