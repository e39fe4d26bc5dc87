// bcrypt and Argon2 PHC strings: known answers, variants, parsing and failure paths.
#include <gtest/gtest.h>

#include <string>

#include "korva/engine/argon2.hpp"
#include "korva/engine/bcrypt.hpp"

namespace {

namespace bc = korva::engine::crypto::bcrypt;
namespace a2 = korva::engine::crypto::argon2;
using korva::engine::ErrorKind;

// A fixed known-answer bcrypt string, checked below with the password "U*U"; only its minor
// version letter is varied.
constexpr char kOpenwallVector[] = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

TEST(Bcrypt, KnownVectorInEveryAcceptedVariant) {
    std::string h = kOpenwallVector;
    // The minor letters a, b and y are all accepted, and a one-character change in the password
    // must fail.
    for (char minor : {'a', 'b', 'y'}) {
        h[2] = minor;
        auto ok = bc::verify("U*U", h);
        ASSERT_TRUE(ok) << minor;
        EXPECT_TRUE(ok.value()) << minor;
        EXPECT_FALSE(bc::verify("U*V", h).value()) << minor;
    }
    // An unknown minor letter makes verify return an error, not a false match.
    h[2] = 'x';
    EXPECT_FALSE(bc::verify("U*U", h));
}

// Hashes are 60 characters long with a "$2b$" prefix and the given cost. The salt is random, so
// two hashes of the same password differ, and both the empty password and a 72-byte password
// round-trip.
TEST(Bcrypt, HashFormatAndRoundTrip) {
    auto h = bc::hash("correct horse", 4);
    ASSERT_TRUE(h);
    EXPECT_EQ(h.value().size(), 60u);
    EXPECT_EQ(h.value().substr(0, 7), "$2b$04$");
    EXPECT_TRUE(bc::verify("correct horse", h.value()).value());
    EXPECT_FALSE(bc::verify("correct horsf", h.value()).value());
    EXPECT_NE(bc::hash("correct horse", 4).value(), h.value());
    EXPECT_TRUE(bc::verify("", bc::hash("", 4).value()).value());
    const std::string max(72, 'k');
    EXPECT_TRUE(bc::verify(max, bc::hash(max, 4).value()).value());
}

// Passwords longer than 72 bytes, passwords with an embedded NUL, and costs of 3 and 32 are
// refused. A NUL in verify gives invalid_input, and the message does not echo the password.
TEST(Bcrypt, RefusesWhatItCannotHashFaithfully) {
    EXPECT_FALSE(bc::hash(std::string(73, 'k'), 4));
    EXPECT_FALSE(bc::hash(std::string("ab\0cd", 5), 4));
    EXPECT_FALSE(bc::hash("x", 3));
    EXPECT_FALSE(bc::hash("x", 32));
    auto h = bc::hash("ab", 4).value();
    auto nul = bc::verify(std::string("ab\0cd", 5), h);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(nul.error().message.find("ab"), std::string::npos);
}

TEST(Bcrypt, ParseRejectsMalformedStrings) {
    const std::string good = kOpenwallVector;
    EXPECT_TRUE(bc::parse(good));
    // The cases are: empty, one character short, one extra, cost 03, cost 32, minor 'c', major
    // '3', a '!' inside the salt, and an Argon2 string.
    for (const std::string& bad :
         {std::string(), good.substr(0, 59), good + "x", "$2b$03" + good.substr(6),
          "$2b$32" + good.substr(6), "$2c" + good.substr(3), "$3a" + good.substr(3),
          good.substr(0, 30) + "!" + good.substr(31),
          std::string("$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$isyRk")}) {
        auto r = bc::parse(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) {
            // Every malformed string yields the same message.
            EXPECT_EQ(r.error().message, "Invalid salt");
        }
    }
}

constexpr char kArgon2id[] =
    "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$isyRkk5eIVdfxOeUsXq5R66iK+oKR1nVW+"
    "usQbyihkA";
constexpr char kArgon2i[] =
    "$argon2i$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$sQnd4eqt/"
    "oilahmEsDKq6p0AMD3LnliVIe+6WJxMXdw";

TEST(Argon2, VerifiesReferenceStrings) {
    EXPECT_TRUE(a2::verify(kArgon2id, "secret").value());
    EXPECT_FALSE(a2::verify(kArgon2id, "Secret").value());
    EXPECT_TRUE(a2::verify(kArgon2i, "secret").value());
    // The variant comes from the prefix: the Argon2i digest under an Argon2id prefix fails.
    std::string swapped = kArgon2i;
    // Replaces the nine-character "$argon2i$" prefix with "$argon2id$".
    swapped.replace(0, 9, "$argon2id$");
    EXPECT_FALSE(a2::verify(swapped, "secret").value());
}

// Generated strings carry version 0x13, a 16-byte salt and a 32-byte hash. The salts are random,
// and NUL bytes in the password take part in the hash.
TEST(Argon2, HashesWithExplicitCosts) {
    auto h = a2::hash_id("pw", a2::Costs{2, 8192, 2});
    ASSERT_TRUE(h);
    EXPECT_EQ(h.value().rfind("$argon2id$v=19$m=8192,t=2,p=2$", 0), 0u);
    auto p = a2::parse(h.value());
    ASSERT_TRUE(p);
    EXPECT_EQ(p.value().variant, a2::Variant::id);
    EXPECT_EQ(p.value().version, 0x13u);
    EXPECT_EQ(p.value().salt_length, 16u);
    EXPECT_EQ(p.value().hash_length, 32u);
    EXPECT_TRUE(a2::verify(h.value(), "pw").value());
    EXPECT_FALSE(a2::verify(h.value(), "px").value());
    EXPECT_NE(a2::hash_id("pw", a2::Costs{2, 8192, 2}).value(), h.value());
    const std::string with_nul("a\0b", 3);
    EXPECT_TRUE(a2::verify(a2::hash_id(with_nul, a2::Costs{1, 8192, 1}).value(), with_nul).value());
    EXPECT_FALSE(a2::verify(a2::hash_id(with_nul, a2::Costs{1, 8192, 1}).value(), "a").value());
}

TEST(Argon2, ParsesAndRejects) {
    auto p = a2::parse(kArgon2i);
    ASSERT_TRUE(p);
    EXPECT_EQ(p.value().variant, a2::Variant::i);
    EXPECT_EQ(p.value().memory_cost, 8192u);
    EXPECT_EQ(p.value().time_cost, 1u);
    EXPECT_EQ(p.value().parallelism, 1u);
    // A string with no v= field parses as version 0x10.
    auto old = a2::parse("$argon2i$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA");
    ASSERT_TRUE(old);
    EXPECT_EQ(old.value().version, 0x10u);
    // The cases are: empty, no variant, an upper-case prefix, a missing p, t=0, v=18, m=7, an
    // oversized m, a short salt, a padded salt, and a missing hash segment.
    for (const char* bad :
         {"", "$argon2$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$ARGON2ID$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=19$m=8192,t=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=19$m=8192,t=0,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=18$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=19$m=7,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=19$m=99999999999,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=19$m=8192,t=1,p=1$c2FsdA$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA==$c2FsdHNhbHRzYWx0c2FsdA",
          "$argon2id$v=19$m=8192,t=1,p=1$c2FsdHNhbHRzYWx0c2FsdA"}) {
        EXPECT_FALSE(a2::parse(bad)) << bad;
    }
}

// A stored string chooses the costs its own check runs with; past the bounds it is not verified
// at all, so a hostile hash can neither exhaust memory, nor loop for days, nor spawn threads.
TEST(Argon2, CostsPastTheBoundsAreNotVerified) {
    const std::string tail = "$c2FsdHNhbHRzYWx0c2FsdA$isyRkk5eIVdfxOeUsXq5R66iK+oKR1nVW+usQbyihkA";
    for (const char* costs :
         {"m=4294967295,t=1,p=1", "m=2097153,t=1,p=1", "m=8192,t=4294967295,p=1",
          "m=8192,t=101,p=1", "m=16777215,t=1,p=65", "m=8000,t=1,p=1000"}) {
        // Costs past the bounds give a successful result holding false, not an error.
        auto r = a2::verify("$argon2id$v=19$" + std::string(costs) + tail, "secret");
        ASSERT_TRUE(r) << costs << ": " << r.error().message;
        EXPECT_FALSE(r.value()) << costs;
    }
    // At the bounds, hashing and verifying work as usual (kept cheap with little memory).
    for (const a2::Costs& costs : {a2::Costs{a2::kMaxTimeCost, 8, 1}, a2::Costs{1, 512, 64}}) {
        auto h = a2::hash_id("pw", costs);
        ASSERT_TRUE(h) << h.error().message;
        EXPECT_TRUE(a2::verify(h.value(), "pw").value());
    }
    // New hashes never exceed what verification accepts.
    for (const a2::Costs& costs :
         {a2::Costs{a2::kMaxTimeCost + 1, 8, 1}, a2::Costs{1, a2::kMaxMemoryCost + 1, 1},
          a2::Costs{1, 8 * 65, a2::kMaxParallelism + 1}}) {
        auto h = a2::hash_id("pw", costs);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().kind, ErrorKind::invalid_input);
    }
}

// Strings that cannot be parsed, including a truncated one and one with a trailing NUL, give
// invalid_input errors, not false.
TEST(Argon2, UnusableStringsAreInvalidInput) {
    for (const std::string& bad :
         {std::string("$2b$04$abc"), std::string("$argon2id$garbage"), std::string(),
          std::string(kArgon2id).substr(0, 40), std::string(kArgon2id) + std::string(1, '\0')}) {
        auto r = a2::verify(bad, "secret");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
    }
}

}  // namespace
