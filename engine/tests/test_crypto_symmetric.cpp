// Known answers and failure paths of the crypto codecs, AES-256-GCM, Fernet, PBKDF2 and random.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "korva/engine/aead.hpp"
#include "korva/engine/crypto_base64.hpp"
#include "korva/engine/fernet.hpp"
#include "korva/engine/kdf.hpp"
#include "korva/engine/random.hpp"

namespace {

namespace c = korva::engine::crypto;
using korva::engine::testing::case_name;
using korva::engine::testing::quoted;
namespace b64 = korva::engine::crypto::b64;
using Bytes = std::vector<unsigned char>;

// Copies the characters of s as unsigned bytes, with no terminator.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Pairs of hex digits become bytes; a lone trailing digit is dropped.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Gives 0, 1, ..., n-1, wrapping past 255. It serves as a fixed key, nonce or IV, so sealed
// outputs are repeatable.
Bytes seq(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
    return out;
}

// ---- Base64 -------------------------------------------------------------------------------

TEST(CryptoBase64, EncodesPaddedUrlsafe) {
    // The default alphabet is URL-safe and padding is on.
    EXPECT_EQ(b64::encode(bytes("")), "");
    EXPECT_EQ(b64::encode(bytes("f")), "Zg==");
    EXPECT_EQ(b64::encode(bytes("fo")), "Zm8=");
    EXPECT_EQ(b64::encode(bytes("foo")), "Zm9v");
    // 0xfb 0xff is 11111011 11111111, read as 6-bit groups 111110 111111 1111(00) = 62, 63, 60.
    // That is "-_8" in the URL-safe alphabet and "+/8" in the standard one, with one '=' because
    // only two input bytes were used.
    EXPECT_EQ(b64::encode(Bytes{0xfb, 0xff}), "-_8=");
    EXPECT_EQ(b64::encode(Bytes{0xfb, 0xff}, b64::Alphabet::standard), "+/8=");
    EXPECT_EQ(b64::encode(Bytes{0xfb, 0xff}, b64::Alphabet::standard, false), "+/8");
}

// Holds one decode case; expected is the exact decoded text on success or the exact error message
// on failure.
struct DecodeCase {
    const char* text;
    bool ok;
    const char* expected;  // decoded bytes as text, or the error message
};

// GoogleTest calls this to print a parameter in failure output, so a failing row reads as a
// sentence rather than raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << quoted(c.text) << (c.ok ? " decodes to " : " fails with ") << quoted(c.expected);
}

class CryptoBase64Decode : public ::testing::TestWithParam<DecodeCase> {};

// The status decides which field of the case is compared: the decoded bytes as text, or the error
// message.
TEST_P(CryptoBase64Decode, ReadsLikeTheLenientDecoder) {
    const auto& p = GetParam();
    Bytes out;
    const auto st = b64::decode(p.text, out);
    ASSERT_EQ(st.ok(), p.ok) << p.text;
    if (p.ok) {
        EXPECT_EQ(std::string(out.begin(), out.end()), p.expected) << p.text;
    } else {
        EXPECT_EQ(st.error().message, p.expected) << p.text;
    }
}

// The rows pin the lenient rules. Whitespace is skipped, padding may be scattered, and text after
// a completed padded group is ignored. A group left short without padding is refused as "Incorrect
// padding". Five data characters are refused because 5 = 4 + 1, and one leftover character carries
// only 6 bits, less than a byte. Empty input and "====" both decode to nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, CryptoBase64Decode,
    ::testing::Values(DecodeCase{"Zm9v", true, "foo"}, DecodeCase{"Zm8=", true, "fo"},
                      DecodeCase{"Zg==", true, "f"}, DecodeCase{"Zm 9\nv", true, "foo"},
                      DecodeCase{"Zm8=trailing", true, "fo"}, DecodeCase{"Z=m=8=", true, "fo"},
                      DecodeCase{"Zm8", false, "Incorrect padding"},
                      DecodeCase{"Zg", false, "Incorrect padding"},
                      DecodeCase{"Zm9vZ", false,
                                 "Invalid base64-encoded string: number of data characters (5) "
                                 "cannot be 1 more than a multiple of 4"},
                      DecodeCase{"", true, ""}, DecodeCase{"====", true, ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
        // The name is built from the index and a description saying whether the case decodes or
        // fails, followed by the input text.
        return case_name(info.index,
                         std::string(info.param.ok ? "decodes " : "fails ") + info.param.text);
    });

// The default decoder takes both alphabets and refuses non-ASCII bytes. With ascii_only false, the
// non-ASCII bytes are skipped and "Zm9v" still yields "foo".
TEST(CryptoBase64, BothAlphabetsAndAsciiRule) {
    Bytes out;
    ASSERT_TRUE(b64::decode("-_8=", out));
    EXPECT_EQ(out, (Bytes{0xfb, 0xff}));
    ASSERT_TRUE(b64::decode("+/8=", out));
    EXPECT_EQ(out, (Bytes{0xfb, 0xff}));
    const auto st = b64::decode("Zm9v\xc3\xa9", out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "string argument should contain only ASCII characters");
    EXPECT_TRUE(b64::decode("Zm9v\xc3\xa9", out, /*ascii_only=*/false));
    EXPECT_EQ(std::string(out.begin(), out.end()), "foo");
}

// A key text refused for its padding was decoded nearly whole first; those bytes must not stay
// behind in the buffer the caller owns (clear() keeps its storage).
TEST(CryptoBase64, RefusedInputLeavesNoDecodedBytes) {
    // 32 bytes take 11 groups of 4, 44 characters; since 32 = 3 * 10 + 2, the last group carries 2
    // bytes and one '='. Cutting to 43 leaves a short group without padding, and cutting to 41
    // leaves one stray character, so the two cuts hit the two different refusals.
    const std::string key = b64::encode(Bytes(32, 0xa5));  // 44 characters, one "="
    for (const std::string& bad : {key.substr(0, 43), key.substr(0, 41)}) {
        Bytes out;
        out.reserve(64);
        ASSERT_FALSE(b64::decode(bad, out));
        EXPECT_TRUE(out.empty());
        ASSERT_GE(out.capacity(), 30u);
        // The first 30 bytes of the storage are scanned because the ten complete groups before the
        // bad tail decode to 30 bytes.
        const unsigned char* storage = out.data();
        EXPECT_EQ(std::count(storage, storage + 30, 0xa5), 0) << bad.size();
    }
}

TEST(CryptoBase64, StrictUnpadded) {
    Bytes out;
    // 22 characters carry 132 bits, which is 16 bytes plus 4 spare bits that must be zero here.
    EXPECT_TRUE(b64::decode_unpadded_strict("c2FsdHNhbHRzYWx0c2FsdA", out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "saltsaltsaltsalt");
    EXPECT_FALSE(b64::decode_unpadded_strict("c2FsdB", out));  // non-zero trailing bits
    EXPECT_FALSE(b64::decode_unpadded_strict("Zm8=", out));    // padding
    EXPECT_FALSE(b64::decode_unpadded_strict("Zm9v_w", out));  // URL-safe character
    EXPECT_FALSE(b64::decode_unpadded_strict("Zm9vZ", out));   // impossible length
}

// The token reader takes only the URL-safe alphabet, spaces and newlines, and at most enough '='
// to complete the last group; one '=' where two would fit is accepted. It refuses '=' inside the
// data, extra padding, text after the padding, a vertical tab, NUL, '+' or '/', non-ASCII bytes
// and a stray fifth character.
TEST(CryptoBase64, TokenText) {
    // (text, decodes): "Zm9vYg" is "foob" (a last group of two characters).
    const std::pair<std::string, bool> cases[] = {
        {"Zm9vYg", true},     {"Zm9vYg=", true},       {"Zm9vYg==", true},
        {"Zm9vYg===", false}, {"Zm9vYmE", true},       {"Zm9vYmE=", true},
        {"Zm9vYmE==", false}, {"Zm9v", true},          {"Zm9v=", false},
        {"Zm9vY", false},     {"Zm9v Yg\n", true},     {" Zm9vYg = =", true},
        {"Zm9v\vYg", false},  {"Zm=9vYg", false},      {"Zm9v+g", false},
        {"Zm9v/g", false},    {"Zm9v_-", true},        {std::string("Zm9v\0Yg", 7), false},
        {"Zm9vYg==x", false}, {"Zm9v\xc3\xa9", false}, {"", true},
    };
    for (const auto& [text, ok] : cases) {
        Bytes out;
        EXPECT_EQ(b64::decode_token(text, out), ok) << text;
        // Only texts that begin with the plain group "Zm9vYg" have their bytes compared; the
        // spaced variants are checked just for acceptance.
        if (ok && text.starts_with("Zm9vYg"))
            EXPECT_EQ(std::string(out.begin(), out.end()), "foob");
    }
}

// ---- AES-256-GCM ----------------------------------------------------------------------------

TEST(AesGcm, KnownAnswerAndRoundTrip) {
    // The key is bytes 0..31 and the nonce bytes 0..11. The sealed layout is the nonce followed by
    // the ciphertext and the 16-byte tag: 12 + 11 + 16 bytes for "hello world", matching the
    // 27-byte hex body appended below.
    auto gcm = c::AesGcm::create(seq(32));
    ASSERT_TRUE(gcm);
    const Bytes nonce = seq(12);
    const Bytes aad = bytes("ctx");
    auto sealed = gcm.value().seal_with_nonce(bytes("hello world"), std::span(aad),
                                              std::span<const unsigned char, 12>(nonce.data(), 12));
    ASSERT_TRUE(sealed);
    Bytes expected = nonce;
    const Bytes body = from_hex("2f67ba77aac5b574ff2df32f5525456a25d8d3d17cb4eb352ff978");
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(sealed.value(), expected);

    auto opened = gcm.value().open(sealed.value(), std::span(aad));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.value(), bytes("hello world"));

    // With no plaintext and no AAD, only the 16-byte tag follows the nonce.
    auto empty = gcm.value().seal_with_nonce({}, std::nullopt,
                                             std::span<const unsigned char, 12>(nonce.data(), 12));
    ASSERT_TRUE(empty);
    EXPECT_EQ(Bytes(empty.value().begin() + 12, empty.value().end()),
              from_hex("f4c2db1dc38805a37b92171c5d0a81cc"));
}

// The AAD is bound into the tag, so opening with no AAD or with another record's AAD fails,
// reported as invalid_signature. A seal made with no AAD opens with an empty AAD span, so the two
// are treated as equal.
TEST(AesGcm, AadBindsAndEmptyAadEqualsNone) {
    auto gcm = c::AesGcm::create(seq(32)).value();
    const Bytes aad = bytes("record-1:auth");
    const Bytes other = bytes("record-2:auth");
    auto sealed = gcm.seal(bytes("secret"), std::span(aad)).value();
    EXPECT_FALSE(gcm.open(sealed, std::nullopt));
    auto wrong = gcm.open(sealed, std::span(other));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, korva::engine::ErrorKind::invalid_signature);

    const Bytes none;
    auto plain = gcm.seal(bytes("x"), std::nullopt).value();
    EXPECT_TRUE(gcm.open(plain, std::span(none)));
}

TEST(AesGcm, RejectsShortAndTamperedPayloads) {
    auto gcm = c::AesGcm::create(seq(32)).value();
    // Twelve bytes, a nonce with nothing after it, is refused as invalid_input. The 13- and
    // 27-byte inputs below get past that length check but are still too short to hold a 16-byte
    // tag, and they are reported as invalid_signature.
    auto short12 = gcm.open(seq(12), std::nullopt);
    ASSERT_FALSE(short12);
    EXPECT_EQ(short12.error().kind, korva::engine::ErrorKind::invalid_input);
    for (std::size_t n : {13, 27}) {
        auto r = gcm.open(seq(n), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, korva::engine::ErrorKind::invalid_signature);
    }
    auto sealed = gcm.seal(bytes("payload"), std::nullopt).value();
    // Every single-bit change, whether in the nonce, the ciphertext or the tag, must make open
    // fail.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_FALSE(gcm.open(bad, std::nullopt)) << "byte " << i;
    }
    // A 16-byte key is refused, since the key must be 32 bytes.
    EXPECT_FALSE(c::AesGcm::create(seq(16)));
    // Two seals of the same plaintext must start with different nonces, so seal draws a fresh
    // nonce each time.
    auto fresh = gcm.seal(bytes("payload"), std::nullopt).value();
    EXPECT_NE(Bytes(fresh.begin(), fresh.begin() + 12), Bytes(sealed.begin(), sealed.begin() + 12));
}

// ---- Fernet ---------------------------------------------------------------------------------

constexpr char kFernetSecret[] = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
constexpr char kFernetToken[] =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4"
    "IwqDA==";

// encrypt_at with a fixed timestamp and IV makes the token deterministic, so it must equal
// kFernetToken exactly and also decrypt back to "hello".
TEST(Fernet, SpecVector) {
    auto f = c::Fernet::from_key_text(kFernetSecret);
    ASSERT_TRUE(f);
    const Bytes iv = seq(16);
    auto token = f.value().encrypt_at(bytes("hello"), 499162800,
                                      std::span<const unsigned char, 16>(iv.data(), 16));
    ASSERT_TRUE(token);
    EXPECT_EQ(token.value(), kFernetToken);
    auto plain = f.value().decrypt(kFernetToken);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.value(), bytes("hello"));
}

// Plaintexts of 0, 1, 16 and 1000 bytes round-trip under a fresh key, and a second key refuses
// every token.
TEST(Fernet, RoundTripAndRejections) {
    auto key = c::generate_key_text().value();
    auto f = c::Fernet::from_key_text(key).value();
    auto other = c::Fernet::from_key_text(c::generate_key_text().value()).value();
    for (const std::string& text :
         {std::string(), std::string("a"), std::string(16, 'x'), std::string(1000, 'y')}) {
        auto token = f.encrypt(bytes(text)).value();
        EXPECT_EQ(f.decrypt(token).value(), bytes(text));
        EXPECT_FALSE(other.decrypt(token));
    }
    auto token = f.encrypt(bytes("hello")).value();
    std::string changed = token;
    // Swapping one character between 'A' and 'B' always changes the token.
    changed[20] = changed[20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(f.decrypt(changed));
    EXPECT_FALSE(f.decrypt(token.substr(0, token.size() - 8)));
    EXPECT_FALSE(f.decrypt(""));
    EXPECT_FALSE(f.decrypt("%%%%"));
    // A short but well-formed base64 text is refused with the kind invalid_signature, not as bad
    // input.
    auto err = f.decrypt("AAAA");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().kind, korva::engine::ErrorKind::invalid_signature);
}

TEST(Fernet, KeyValidation) {
    // Empty text, a text of 8 characters (which can carry at most 6 bytes), and kFernetSecret
    // without its '=' are all refused with one message.
    for (const char* bad : {"", "c2hvcnQ=", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4"}) {
        auto f = c::Fernet::from_key_text(bad);
        ASSERT_FALSE(f) << bad;
        EXPECT_EQ(f.error().message, "Fernet key must be 32 url-safe base64-encoded bytes.");
    }
}

// One key object serves many threads at once (its pooled contexts are never shared).
TEST(CryptoConcurrency, SharedKeysAcrossThreads) {
    // failures is atomic because all eight threads add to it.
    auto fernet = c::Fernet::from_key_text(c::generate_key_text().value()).value();
    auto gcm = c::AesGcm::create(seq(32)).value();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const Bytes plain = bytes("thread " + std::to_string(t));
            for (int i = 0; i < 300; ++i) {
                auto token = fernet.encrypt(plain);
                auto sealed = gcm.seal(plain, std::nullopt);
                if (!token || fernet.decrypt(token.value()).value() != plain) ++failures;
                if (!sealed || gcm.open(sealed.value(), std::nullopt).value() != plain) ++failures;
                // A truncated token must fail in every thread while other threads use the same
                // key.
                if (i % 50 == 0 && fernet.decrypt("gAAAA")) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- PBKDF2 and random ----------------------------------------------------------------------

TEST(Pbkdf2, Rfc7914Vector) {
    // The 64-byte output spans two 32-byte HMAC-SHA256 blocks, so both derived blocks are checked
    // in order.
    auto out = c::pbkdf2_hmac_sha256(bytes("passwd"), bytes("salt"), 1, 64);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.value(),
              from_hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    auto iter = c::pbkdf2_hmac_sha256(bytes("password"), bytes("salt"), 4096, 32);
    EXPECT_EQ(iter.value(),
              from_hex("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"));
    // An empty password and salt are allowed, but zero iterations or a zero output length is
    // refused.
    EXPECT_TRUE(c::pbkdf2_hmac_sha256({}, {}, 1, 32));
    EXPECT_FALSE(c::pbkdf2_hmac_sha256(bytes("p"), bytes("s"), 0, 32));
    EXPECT_FALSE(c::pbkdf2_hmac_sha256(bytes("p"), bytes("s"), 1, 0));
}

// Each key text is 44 characters ending in one '=', decodes to 32 bytes, and all 16 draws must
// differ.
TEST(Random, KeysAreFreshAndDecodeTo32Bytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        auto key = c::generate_key_text().value();
        EXPECT_EQ(key.size(), 44u);
        EXPECT_EQ(key.back(), '=');
        Bytes raw;
        ASSERT_TRUE(b64::decode(key, raw));
        EXPECT_EQ(raw.size(), 32u);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
