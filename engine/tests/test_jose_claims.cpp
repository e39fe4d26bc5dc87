/*
 * Tests claims::check on a parsed claim set with the clock fixed through Options::now. exp must
 * lie after now and nbf and iat not after it, and leeway and skew widen those bounds. Required
 * claims must be present, and aud, iss, sub and jti must have the right types and values. Each
 * failure is reported with a specific ErrorKind.
 */
#include <gtest/gtest.h>

#include <string>

#include "korva/engine/claims.hpp"
#include "korva/engine/json.hpp"

namespace json = korva::engine::json;
namespace claims = korva::engine::claims;
using korva::engine::ErrorKind;

namespace {

constexpr double kNow = 1700000000.0;

// Options with the fixed clock and every other field at its default.
claims::Options at_now() {
    claims::Options o;
    o.now = kNow;
    return o;
}

json::Value parse(const std::string& text) { return json::parse(text).value(); }

// Returns the error kind of a check expected to fail. If it passes instead, internal is returned
// so the caller's comparison fails as well.
ErrorKind kind_of(const std::string& claims_json, const claims::Options& options) {
    auto st = claims::check(parse(claims_json), options);
    EXPECT_FALSE(st.ok()) << claims_json;
    return st.ok() ? ErrorKind::internal : st.error().kind;
}

TEST(Claims, ExpiryBoundaryWithInjectedClock) {
    EXPECT_TRUE(claims::check(parse(R"({"exp":1700000001})"), at_now()).ok());
    EXPECT_EQ(kind_of(R"({"exp":1700000000})", at_now()), ErrorKind::expired);  // exp == now
    EXPECT_EQ(kind_of(R"({"exp":1699999999})", at_now()), ErrorKind::expired);
    EXPECT_TRUE(claims::check(parse(R"({"exp":1700000000.9})"),
                              [] {
                                  auto o = at_now();
                                  o.now = kNow - 0.5;
                                  return o;
                              }())
                    .ok());
    auto lenient = at_now();
    lenient.leeway = 10;
    EXPECT_TRUE(claims::check(parse(R"({"exp":1699999991})"), lenient).ok());
    EXPECT_EQ(kind_of(R"({"exp":1699999990})", lenient), ErrorKind::expired);
    auto off = at_now();
    off.verify_exp = false;
    EXPECT_TRUE(claims::check(parse(R"({"exp":1})"), off).ok());
}

TEST(Claims, NotBeforeAndIssuedAt) {
    // nbf and iat equal to now pass, and one second later they fail as not_yet_valid.
    EXPECT_TRUE(claims::check(parse(R"({"nbf":1700000000,"iat":1700000000})"), at_now()).ok());
    EXPECT_EQ(kind_of(R"({"nbf":1700000001})", at_now()), ErrorKind::not_yet_valid);
    EXPECT_EQ(kind_of(R"({"iat":1700000001})", at_now()), ErrorKind::not_yet_valid);
    auto lenient = at_now();
    lenient.leeway = 30;
    EXPECT_TRUE(claims::check(parse(R"({"nbf":1700000030,"iat":1700000030})"), lenient).ok());
    // The issuer's clock ahead by up to `skew` seconds: iat and nbf pass, exp gains nothing.
    auto skewed = at_now();
    skewed.skew = 5;
    EXPECT_TRUE(claims::check(parse(R"({"nbf":1700000005,"iat":1700000005})"), skewed).ok());
    EXPECT_EQ(kind_of(R"({"iat":1700000006})", skewed), ErrorKind::not_yet_valid);
    EXPECT_EQ(kind_of(R"({"nbf":1700000006})", skewed), ErrorKind::not_yet_valid);
    EXPECT_EQ(kind_of(R"({"exp":1700000000})", skewed), ErrorKind::expired);
    // leeway and skew add up for iat: 1700000006 is 6 ahead, within 5 + 1.
    skewed.leeway = 1;
    EXPECT_TRUE(claims::check(parse(R"({"iat":1700000006})"), skewed).ok());
    auto off = at_now();
    off.verify_nbf = false;
    off.verify_iat = false;
    EXPECT_TRUE(claims::check(parse(R"({"nbf":1800000000,"iat":1800000000})"), off).ok());
}

TEST(Claims, TimeClaimsMustBeNumbers) {
    // A time claim of any non-number JSON type is refused as claim_invalid rather than ignored.
    for (const char* c :
         {R"({"exp":"1800000000"})", R"({"nbf":true})", R"({"iat":null})", R"({"exp":[1]})"}) {
        EXPECT_EQ(kind_of(c, at_now()), ErrorKind::claim_invalid) << c;
    }
    // A huge integer is still a number (and far in the future).
    EXPECT_TRUE(claims::check(parse(R"({"exp":100000000000000000000000})"), at_now()).ok());
    // A huge negative exp is also a number, and long past.
    EXPECT_EQ(kind_of(R"({"exp":-100000000000000000000000})", at_now()), ErrorKind::expired);
}

// Every required claim must be present. The message names the missing one, and a null value does
// not satisfy the requirement.
TEST(Claims, RequiredClaims) {
    auto o = at_now();
    o.required = {"exp", "delegation_chain"};
    EXPECT_TRUE(claims::check(parse(R"({"exp":1800000000,"delegation_chain":[]})"), o).ok());
    auto st = claims::check(parse(R"({"delegation_chain":[]})"), o);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, ErrorKind::claim_invalid);
    EXPECT_EQ(st.error().message, "Token is missing the \"exp\" claim");
    EXPECT_EQ(kind_of(R"({"exp":1800000000,"delegation_chain":null})", o),
              ErrorKind::claim_invalid);
}

// aud may be a string or an array of strings, and it passes when an expected value appears in it.
// Other values, empty strings, non-string members, objects and a missing aud fail.
TEST(Claims, Audience) {
    auto o = at_now();
    o.audience = std::vector<std::string>{"korva"};
    EXPECT_TRUE(claims::check(parse(R"({"aud":"korva"})"), o).ok());
    EXPECT_TRUE(claims::check(parse(R"({"aud":["x","korva"]})"), o).ok());
    EXPECT_EQ(kind_of(R"({"aud":"other"})", o), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({"aud":["x"]})", o), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({})", o), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({"aud":""})", o), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({"aud":["korva",1]})", o), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({"aud":{"korva":1}})", o), ErrorKind::claim_invalid);
    // Expecting no audience refuses a token that names one, unless the check is off.
    EXPECT_EQ(kind_of(R"({"aud":"korva"})", at_now()), ErrorKind::claim_invalid);
    // An empty aud counts as naming no audience.
    EXPECT_TRUE(claims::check(parse(R"({"aud":""})"), at_now()).ok());
    auto off = at_now();
    off.verify_aud = false;
    EXPECT_TRUE(claims::check(parse(R"({"aud":"korva"})"), off).ok());
}

// iss must be present and equal the expected issuer. sub and jti are refused when they are not
// strings, even with no expectation set.
TEST(Claims, IssuerSubjectAndId) {
    auto o = at_now();
    o.issuer = "korva";
    EXPECT_TRUE(claims::check(parse(R"({"iss":"korva"})"), o).ok());
    EXPECT_EQ(kind_of(R"({"iss":"x"})", o), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({})", o), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({"sub":1})", at_now()), ErrorKind::claim_invalid);
    EXPECT_EQ(kind_of(R"({"jti":false})", at_now()), ErrorKind::claim_invalid);
}

// A token failing both checks reports expired, so the exp check runs before the aud check.
TEST(Claims, CheckOrderPutsExpiryBeforeAudience) {
    auto o = at_now();
    o.audience = std::vector<std::string>{"korva"};
    EXPECT_EQ(kind_of(R"({"exp":1,"aud":"other"})", o), ErrorKind::expired);
}

// system_now reads the real clock, which must be past the fixed kNow.
TEST(Claims, SystemClockIsNearNow) { EXPECT_GT(claims::system_now(), kNow); }

}  // namespace
