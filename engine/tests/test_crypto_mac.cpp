// HMAC-SHA256 known answers, the ASCII JSON array behind the MFA binding tag, and the API key memo.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "korva/engine/mac.hpp"

namespace {

namespace crypto = korva::engine::crypto;

// Turns each pair of hex digits into one byte, for example "0b" into '\x0b'; a lone trailing digit
// is dropped because the loop needs both digits of a pair.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Each case is checked through both the hex and the raw entry point against one expected value, so
// the two must agree byte for byte. The 131-byte key is longer than the 64-byte SHA-256 block, and
// the last case uses an empty key and empty data.
TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        auto hex = crypto::hmac_sha256_hex(c.key, c.data);
        // ASSERT stops the case before value() is read from a failed result.
        ASSERT_TRUE(hex);
        EXPECT_EQ(hex.value(), c.mac);
        auto raw = crypto::hmac_sha256(c.key, c.data);
        ASSERT_TRUE(raw);
        // The raw bytes are copied into a string so they can be compared with the expected hex
        // decoded by unhex.
        EXPECT_EQ(std::string(raw.value().begin(), raw.value().end()), unhex(c.mac));
    }
}

TEST(AsciiJsonArray, EscapesLikeTheHostEncoder) {
    EXPECT_EQ(crypto::ascii_json_array({U"a", U"", U"b c"}), R"(["a","","b c"])");
    EXPECT_EQ(crypto::ascii_json_array({U"\"\\/\b\f\n\r\t"}), R"(["\"\\/\b\f\n\r\t"])");
    EXPECT_EQ(crypto::ascii_json_array({U"\x01\x1f\x7f"}), R"(["\u0001\u001f\u007f"])");
    EXPECT_EQ(crypto::ascii_json_array({U"\u00e9\u4e2d"}), R"(["\u00e9\u4e2d"])");
    EXPECT_EQ(crypto::ascii_json_array({U"\U0001F600"}), R"(["\ud83d\ude00"])");
    const char32_t lone[] = {0xDCFF, 0};
    EXPECT_EQ(crypto::ascii_json_array({lone}), R"(["\udcff"])");
    EXPECT_EQ(crypto::ascii_json_array({}), "[]");
}

// The tag is the hex HMAC, keyed by the secret, of the four strings as an ASCII JSON array in
// argument order. Swapping two of them gives a different tag.
TEST(MfaBindingTag, IsTheHmacOfTheArray) {
    auto tag = crypto::mfa_binding_tag("s3cret", U"c", U"o", U"p", U"\u00e9");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag.value(), crypto::hmac_sha256_hex("s3cret", R"(["c","o","p","\u00e9"])").value());
    EXPECT_NE(tag.value(), crypto::mfa_binding_tag("s3cret", U"c", U"o", U"\u00e9", U"p").value());
}

// Entries are keyed by the stored hash, and each holds one key. A check passes only when both the
// key and the hash match exactly. Remembering a second key under the same hash replaces the first,
// and forgetting a hash that was never stored changes nothing.
TEST(ApiKeyMemo, HitsOnlyForTheSameKeyAndHash) {
    crypto::ApiKeyMemo memo(4);
    EXPECT_FALSE(memo.check("key", "$2b$hash"));
    memo.remember("key", "$2b$hash");
    EXPECT_TRUE(memo.check("key", "$2b$hash"));
    EXPECT_FALSE(memo.check("kez", "$2b$hash"));
    EXPECT_FALSE(memo.check("key", "$2b$rotated"));
    EXPECT_FALSE(memo.check("", "$2b$hash"));
    memo.remember("other", "$2b$hash");  // a new key for the same row replaces the old one
    EXPECT_FALSE(memo.check("key", "$2b$hash"));
    EXPECT_TRUE(memo.check("other", "$2b$hash"));
    EXPECT_EQ(memo.size(), 1u);
    memo.forget("$2b$hash");
    EXPECT_FALSE(memo.check("other", "$2b$hash"));
    memo.forget("never stored");
    EXPECT_EQ(memo.size(), 0u);
}

// With capacity 2, a successful check refreshes an entry's recency, so the third remember evicts
// whichever entry was used least recently. Capacity 0 stores nothing.
TEST(ApiKeyMemo, EvictsTheLeastRecentlyUsed) {
    crypto::ApiKeyMemo memo(2);
    memo.remember("k1", "h1");
    memo.remember("k2", "h2");
    EXPECT_TRUE(memo.check("k1", "h1"));  // h1 becomes the most recent
    memo.remember("k3", "h3");            // evicts h2
    EXPECT_EQ(memo.size(), 2u);
    EXPECT_TRUE(memo.check("k1", "h1"));
    EXPECT_FALSE(memo.check("k2", "h2"));
    EXPECT_TRUE(memo.check("k3", "h3"));
    memo.clear();
    EXPECT_EQ(memo.size(), 0u);
    EXPECT_FALSE(memo.check("k1", "h1"));

    crypto::ApiKeyMemo off(0);
    off.remember("k", "h");
    EXPECT_EQ(off.size(), 0u);
    EXPECT_FALSE(off.check("k", "h"));
}

TEST(ApiKeyMemo, TwoMemosDoNotShareAKey) {
    crypto::ApiKeyMemo a(8), b(8);
    a.remember("k", "h");
    EXPECT_FALSE(b.check("k", "h"));
}

// Eight threads share 100 hash values, with overlapping sequences from (t * 7 + i) % 100, in a
// memo of capacity 64. They mix forget, remember and check, so eviction and replacement race with
// lookups. The entry size must never exceed the capacity.
TEST(ApiKeyMemo, ConcurrentUseStaysConsistent) {
    crypto::ApiKeyMemo memo(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&memo, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string h = "h" + std::to_string((t * 7 + i) % 100);
                const std::string k = "k" + h;
                if (i % 3 == 0) memo.forget(h);
                memo.remember(k, h);
                (void)memo.check(k, h);
                // Every thread stores the key "k" + h under h, so "wrong" can never match,
                // whatever the interleaving.
                EXPECT_FALSE(memo.check("wrong", h));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(memo.size(), 64u);
}

}  // namespace
