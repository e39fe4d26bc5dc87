/*
 * Checks base64url encoding and decoding: the unpadded test vectors, the URL-safe alphabet, and
 * round trips at every length from 0 to 69. It also checks strict rejection of malformed text as
 * invalid_input, and decode_into, which appends on success and leaves its output untouched on
 * failure.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "case_names.hpp"
#include "korva/engine/base64url.hpp"

namespace b64 = korva::engine::base64url;
using korva::engine::testing::case_name;

namespace {

TEST(Base64Url, Rfc4648VectorsWithoutPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(b64::encode(std::string_view(plain)), encoded);
        auto d = b64::decode(encoded);
        ASSERT_TRUE(d.ok()) << encoded;
        EXPECT_EQ(d.value(), plain);
    }
}

TEST(Base64Url, UsesTheUrlSafeAlphabet) {
    // These bytes encode to text made only of - and _, the two characters where the URL-safe
    // alphabet differs from the standard one.
    const std::string bytes = "\xfb\xff\xbf";
    EXPECT_EQ(b64::encode(bytes), "-_-_");
    auto d = b64::decode("-_-_");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value(), bytes);
}

TEST(Base64Url, RoundTripsEveryLength) {
    // A fixed seed gives the same data on every run. Lengths 0 to 69 cover every remainder of n
    // mod 3, and encoded_size must predict the real output length.
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 70; ++n) {
        std::string data(n, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        const std::string text = b64::encode(data);
        EXPECT_EQ(text.size(), b64::encoded_size(n));
        auto d = b64::decode(text);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d.value(), data);
    }
}

class Base64UrlRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(Base64UrlRejects, StrictDecoding) {
    auto d = b64::decode(GetParam());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, korva::engine::ErrorKind::invalid_input);
}

// Decoding accepts no padding, whitespace, separator or alternate alphabet. "Z" is refused because
// one character carries only six bits, and "Zh" and "Zm9" because the bits left over after the
// last whole byte are not zero.
INSTANTIATE_TEST_SUITE_P(Malformed, Base64UrlRejects,
                         ::testing::Values("Zg==",      // padding
                                           "Zm8=",      // padding
                                           "Z",         // impossible length
                                           "Zh",        // non-zero unused bits
                                           "Zm9",       // non-zero unused bits
                                           "Zm9v\n",    // whitespace
                                           " Zm9v",     // whitespace
                                           "Zm+v",      // standard alphabet
                                           "Zm/v",      // standard alphabet
                                           "Zm9v.",     // separator
                                           "Zm\x80v"),  // non-ASCII
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return case_name(info.index, info.param);
                         });

// decode_into appends to out: the failed call leaves "keep" as it was, and the good one adds
// "foo".
TEST(Base64Url, DecodeIntoKeepsOldContentOnFailure) {
    std::string out = "keep";
    EXPECT_FALSE(b64::decode_into("Zm9v!", out).ok());
    EXPECT_EQ(out, "keep");
    EXPECT_TRUE(b64::decode_into("Zm9v", out).ok());
    EXPECT_EQ(out, "keepfoo");
}

}  // namespace
