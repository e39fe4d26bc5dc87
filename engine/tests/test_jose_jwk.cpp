/*
 * Tests the JWK code: RFC 7638 thumbprints, the access-token hash, import of public EC and RSA
 * keys with their curve, length and range checks, and generation, export and re-import of EC
 * private keys. Fixtures are parsed JSON values. The helpers with and without edit copies of a
 * fixture, so one valid key yields many broken variants. Each test calls the engine directly and
 * checks either the value returned or the ErrorKind of the refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "korva/engine/base64url.hpp"
#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"

namespace json = korva::engine::json;
namespace jwk = korva::engine::jwk;
namespace b64 = korva::engine::base64url;
using korva::engine::ErrorKind;

namespace {

// RFC 7638 section 3.1.
constexpr const char* kRfc7638Jwk =
    R"({"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw",)"
    R"("e":"AQAB","alg":"RS256","kid":"2011-04-29"})";

// The P-256 public key used as the base for every EC variant below; x and y are 43 characters
// each, so they decode to 32 bytes.
constexpr const char* kP256 =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";

// Calls value() without checking the result, so it is only for fixture text known to parse.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Replaces the first member named key in place, keeping its position, or appends the member when
// it is absent. v is taken by value, so the caller's fixture is left unchanged.
json::Value with(json::Value v, const std::string& key, json::Value value) {
    auto& o = v.as_object();
    for (auto& m : o) {
        if (m.key == key) {
            m.value = std::move(value);
            return v;
        }
    }
    o.push_back({key, std::move(value)});
    return v;
}

json::Value without(json::Value v, const std::string& key) {
    // Removes every member with that key, duplicates included.
    std::erase_if(v.as_object(), [&](const json::Member& m) { return m.key == key; });
    return v;
}

TEST(Jwk, Rfc7638Thumbprint) {
    auto t = jwk::thumbprint(parse(kRfc7638Jwk));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
    // The same document must both hash to the published thumbprint and import as a public key.
    EXPECT_TRUE(jwk::import_public(parse(kRfc7638Jwk)).ok());
}

TEST(Jwk, ThumbprintIgnoresOtherMembers) {
    const std::string base = jwk::thumbprint(parse(kP256)).value();
    // 43 is the unpadded base64url length of a 32-byte digest: 32 bytes are 256 bits, and 256 / 6
    // rounds up to 43.
    EXPECT_EQ(base.size(), 43u);
    // kid, d and alg are outside the members the thumbprint hashes, so adding them, even the
    // private d, must leave it unchanged.
    json::Value extra = with(with(parse(kP256), "kid", json::Value("k")), "d", json::Value("x"));
    extra = with(extra, "alg", json::Value("ES256"));
    EXPECT_EQ(jwk::thumbprint(extra).value(), base);
}

TEST(Jwk, ThumbprintRefusals) {
    // An OKP key, a lowercase kty and a missing kty are all refused as unsupported. An EC key
    // missing y is instead invalid input, and its message names the member in quotes.
    auto other = jwk::thumbprint(parse(R"({"kty":"OKP","crv":"Ed25519","x":"AA"})"));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(jwk::thumbprint(parse(R"({"kty":"ec"})")).error().kind, ErrorKind::unsupported);
    EXPECT_EQ(jwk::thumbprint(parse(R"({"crv":"P-256"})")).error().kind, ErrorKind::unsupported);
    auto missing = jwk::thumbprint(without(parse(kP256), "y"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::invalid_input);
    EXPECT_NE(missing.error().message.find("\"y\""), std::string::npos);
}

TEST(Jwk, ThumbprintEscapesNonAscii) {
    // Members are serialised as JSON values with non-ASCII escaped, then hashed.
    const json::Value odd = parse(R"({"kty":"EC","crv":"P-\u00e9","x":"a","y":"b"})");
    // The same character written as raw UTF-8 bytes; once parsed, both strings are equal, so the
    // thumbprints must match.
    const json::Value same =
        parse("{\"kty\":\"EC\",\"crv\":\"P-\xc3\xa9\",\"x\":\"a\",\"y\":\"b\"}");
    EXPECT_EQ(jwk::thumbprint(odd).value(), jwk::thumbprint(same).value());
}

TEST(Jwk, AccessTokenHash) {
    // Even an empty token yields a full 43-character hash.
    EXPECT_EQ(jwk::access_token_hash(""), "47RZShq0AUHe-_QVuF-5JHggMiErx4AWiIRZM6nAtSU");
    // RFC 9449 section 7.1 example.
    EXPECT_EQ(jwk::access_token_hash("Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU"),
              "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo");
}

TEST(Jwk, EcImportChecksThePoint) {
    ASSERT_TRUE(jwk::import_public(parse(kP256)).ok());
    // Flip one bit of y: the point leaves the curve.
    std::string y = b64::decode("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0").value();
    // Index 31 is the last byte of the 32-byte coordinate, and xor 1 flips its lowest bit.
    y[31] ^= 1;
    auto off = jwk::import_public(with(parse(kP256), "y", json::Value(b64::encode(y))));
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error().kind, ErrorKind::invalid_input);
    // Coordinates of the wrong length, or for another curve.
    auto short_x =
        jwk::import_public(with(parse(kP256), "x", json::Value(b64::encode(y.substr(1)))));
    EXPECT_FALSE(short_x.ok());
    // Relabelling the key as P-384 leaves 32-byte coordinates, too short for that curve; only the
    // refusal is checked, not its kind.
    EXPECT_FALSE(jwk::import_public(with(parse(kP256), "crv", json::Value("P-384"))).ok());
    // A curve name the engine does not know is unsupported rather than invalid.
    EXPECT_EQ(jwk::import_public(with(parse(kP256), "crv", json::Value("secp256k1"))).error().kind,
              ErrorKind::unsupported);
    // A number where a string belongs, a missing x, and an x with base64 padding are each refused.
    EXPECT_FALSE(jwk::import_public(with(parse(kP256), "x", json::Value(1))).ok());
    EXPECT_FALSE(jwk::import_public(without(parse(kP256), "x")).ok());
    EXPECT_FALSE(
        jwk::import_public(
            with(parse(kP256), "x", json::Value("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU=")))
            .ok());
    // A symmetric oct key cannot be imported as a public key, and a JSON array is not a key at
    // all.
    EXPECT_EQ(jwk::import_public(parse(R"({"kty":"oct","k":"AA"})")).error().kind,
              ErrorKind::unsupported);
    EXPECT_FALSE(jwk::import_public(parse("[]")).ok());
}

TEST(Jwk, RsaImportBounds) {
    // A 1024-bit modulus is refused; so is an even exponent.
    std::string n(128, '\xc5');
    // An odd last byte keeps the modulus odd, so its size is the only thing at fault.
    n.back() = '\x01';
    const json::Value small =
        parse(std::string(R"({"kty":"RSA","e":"AQAB","n":")") + b64::encode(n) + "\"}");
    EXPECT_EQ(jwk::import_public(small).error().kind, ErrorKind::unsupported);
    const json::Value rfc = parse(kRfc7638Jwk);
    // Without e, the key is refused.
    EXPECT_FALSE(jwk::import_public(without(rfc, "e")).ok());
    // Exponents: odd, at least 3, at most 2^32.
    const std::pair<const char*, bool> exponents[] = {
        {"AQAB", true},          // 65537
        {"Aw", true},            // 3
        {"AAAAAw", true},        // 3 with leading zero bytes
        {"_____w", true},        // 2^32 - 1
        {"AQAA", false},         // even
        {"AQ", false},           // 1
        {"Ag", false},           // 2
        {"AA", false},           // 0
        {"AQAAAAE", false},      // 2^32 + 1
        {"AQAAAAAAAAAB", false}  // 2^64 + 1
    };
    // Each row replaces only e in the valid key, so the outcome depends on the exponent alone;
    // streaming e names the failing row.
    for (const auto& [e, ok] : exponents) {
        EXPECT_EQ(jwk::import_public(with(rfc, "e", json::Value(e))).ok(), ok) << e;
    }
}

TEST(Jwk, GeneratedKeysExportFullLengthCoordinates) {
    // The lengths are unpadded base64url of the coordinate size: 32 bytes give 43 characters, 48
    // give 64, and 66 give 88.
    const std::tuple<jwk::Curve, const char*, std::size_t> cases[] = {
        {jwk::Curve::p256, "P-256", 43},
        {jwk::Curve::p384, "P-384", 64},
        {jwk::Curve::p521, "P-521", 88}};
    for (const auto& [curve, name, len] : cases) {
        auto key = jwk::EcPrivateKey::generate(curve);
        ASSERT_TRUE(key.ok());
        const json::Value pub = key.value().public_jwk().value();
        const auto& o = pub.as_object();
        // The public JWK has exactly kty, crv, x and y in that order. A coordinate whose leading
        // bytes are zero must still be encoded at full length.
        ASSERT_EQ(o.size(), 4u);
        EXPECT_EQ(o[0].key, "kty");
        EXPECT_EQ(o[1].key, "crv");
        EXPECT_EQ(o[2].key, "x");
        EXPECT_EQ(o[3].key, "y");
        EXPECT_EQ(pub.find("crv")->as_string(), name);
        EXPECT_EQ(pub.find("x")->as_string().size(), len);
        EXPECT_EQ(pub.find("y")->as_string().size(), len);
        const json::Value priv = key.value().private_jwk().value();
        // The private scalar d is exported at the coordinate length too.
        EXPECT_EQ(priv.find("d")->as_string().size(), len);
        // Re-importing the private JWK must give back the same public JWK, and the thumbprint must
        // ignore d.
        auto again = jwk::EcPrivateKey::import(priv);
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(again.value().public_jwk().value(), pub);
        EXPECT_EQ(jwk::thumbprint(priv).value(), jwk::thumbprint(pub).value());
    }
}

TEST(Jwk, PrivateImportRefusesAMismatchedScalar) {
    const json::Value a =
        jwk::EcPrivateKey::generate(jwk::Curve::p256).value().private_jwk().value();
    const json::Value b =
        jwk::EcPrivateKey::generate(jwk::Curve::p256).value().private_jwk().value();
    // A scalar taken from another key does not match this x and y, so import refuses it.
    EXPECT_FALSE(jwk::EcPrivateKey::import(with(a, "d", *b.find("d"))).ok());
    EXPECT_FALSE(jwk::EcPrivateKey::import(without(a, "d")).ok());
    // 32 zero bytes make a zero scalar, which import must refuse.
    const std::string zero = b64::encode(std::string(32, '\0'));
    EXPECT_FALSE(jwk::EcPrivateKey::import(with(a, "d", json::Value(zero))).ok());
}

}  // namespace
