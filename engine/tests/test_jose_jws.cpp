/*
 * Tests JWS signing and verification for the HMAC, ECDSA and RSA families. It checks against the
 * published example tokens, and against HMAC and RSA signatures made directly with OpenSSL rather
 * than through the engine. A parameterised table feeds malformed or disallowed tokens to verify
 * and checks the ErrorKind of each refusal. Other tests check the rules that tie keys to
 * algorithms: an HMAC secret never stands in for a public key, a curve must fit its ES algorithm,
 * and an empty secret is refused. The helpers make_token, hs_token and with_signature assemble the
 * three dot-separated base64url segments by hand, so each fault can be isolated.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "korva/engine/base64url.hpp"
#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/jws.hpp"
#include "korva/engine/ossl.hpp"

namespace json = korva::engine::json;
namespace jwk = korva::engine::jwk;
namespace jws = korva::engine::jws;
namespace b64 = korva::engine::base64url;
namespace ossl = korva::engine::ossl;
using jws::Alg;
using korva::engine::ErrorKind;
using korva::engine::testing::case_name;
using korva::engine::testing::quoted;

namespace {

// RFC 7515 appendix A.1 and A.3.
constexpr const char* kA1Token =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    "."
    "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The HMAC key in base64url form; a1_secret decodes it to the raw bytes that verify takes.
constexpr const char* kA1Key =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
constexpr const char* kA3Token =
    "eyJhbGciOiJFUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    "."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
// The public key that verifies kA3Token.
constexpr const char* kA3Jwk =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";

// One-element allow lists; verify accepts only algorithms named in the list it is given.
const Alg kHS256[] = {Alg::HS256};
const Alg kES256[] = {Alg::ES256};

std::string a1_secret() { return b64::decode(kA1Key).value(); }

// EXPECT_TRUE reports a failed import without stopping the test, and value() is then taken
// regardless.
jwk::PublicKey a3_key() {
    auto key = jwk::import_public(json::parse(kA3Jwk).value());
    EXPECT_TRUE(key.ok());
    return std::move(key).value();
}

// Built fresh on each call, so tests can compare a verified payload to it by value; members are in
// the order sub, iat, scope.
json::Value claims() {
    json::Object o;
    o.push_back({"sub", json::Value("agent:worker")});
    o.push_back({"iat", json::Value(std::int64_t{1700000000})});
    o.push_back({"scope", json::Value(json::Array{json::Value("docs:read")})});
    return json::Value(std::move(o));
}

TEST(Jws, VerifiesRfc7515A1) {
    // The A.1 header carries typ as well as alg, and both must reach the verified header.
    auto v = jws::verify(kA1Token, a1_secret(), kHS256);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v.value().alg, Alg::HS256);
    EXPECT_EQ(v.value().payload.find("iss")->as_string(), "joe");
    EXPECT_EQ(v.value().payload.find("exp")->as_integer(), 1300819380);
    EXPECT_TRUE(v.value().payload.find("http://example.com/is_root")->as_bool());
    EXPECT_EQ(v.value().header.find("typ")->as_string(), "JWT");
}

TEST(Jws, VerifiesRfc7515A3) {
    auto v = jws::verify(kA3Token, a3_key(), kES256);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v.value().payload.find("iss")->as_string(), "joe");
}

TEST(Jws, HmacSignsWithSortedHeaderAndVerifies) {
    // For each HMAC size, sign writes the header with its members sorted, so alg precedes typ. A
    // token checked with a different secret fails as invalid_signature, not invalid_input.
    for (Alg alg : {Alg::HS256, Alg::HS384, Alg::HS512}) {
        auto token = jws::sign(claims(), "secret", alg);
        ASSERT_TRUE(token.ok());
        auto header = jws::read_header(token.value());
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(
            json::write(header.value()).value(),
            std::string(R"({"alg":")") + std::string(jws::alg_name(alg)) + R"(","typ":"JWT"})");
        const Alg allowed[] = {alg};
        auto v = jws::verify(token.value(), "secret", allowed);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v.value().payload, claims());
        auto wrong = jws::verify(token.value(), "other", allowed);
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error().kind, ErrorKind::invalid_signature);
    }
}

TEST(Jws, ExtraHeaderMembersAreMergedAndSorted) {
    // Extra members join alg in the header, and the whole header is sorted by member name.
    json::Object extra;
    extra.push_back({"typ", json::Value("dpop+jwt")});
    extra.push_back({"kid", json::Value("k1")});
    auto token = jws::sign(claims(), "s", Alg::HS256, extra);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(json::write(jws::read_header(token.value()).value()).value(),
              R"({"alg":"HS256","kid":"k1","typ":"dpop+jwt"})");
    // A null value removes a member: here typ, which sign otherwise adds.
    json::Object drop;
    drop.push_back({"typ", json::Value(nullptr)});
    EXPECT_EQ(
        json::write(jws::read_header(jws::sign(claims(), "s", Alg::HS256, drop).value()).value())
            .value(),
        R"({"alg":"HS256"})");
    // Extra members may not override alg; sign refuses instead.
    json::Object alg;
    alg.push_back({"alg", json::Value("none")});
    EXPECT_FALSE(jws::sign(claims(), "s", Alg::HS256, alg).ok());
}

// Encodes each part as base64url and joins them with dots. With the default empty signature, the
// third segment is empty, so the token is well formed but unsigned.
std::string make_token(std::string_view header_json, std::string_view payload_json,
                       std::string_view signature = "") {
    return b64::encode(header_json) + "." + b64::encode(payload_json) + "." +
           b64::encode(signature);
}

// One row of the refusal table: the token, the ErrorKind that verify must return, and a label used
// in test names and failure output.
struct Refusal {
    std::string token;
    ErrorKind kind;
    const char* why;
};

// gtest finds this through argument-dependent lookup, and uses it to print a failing parameter as
// its label and quoted token.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.why << ": " << quoted(c.token); }

class JwsRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(JwsRefuses, WithTheRightKind) {
    const Alg allowed[] = {Alg::HS256, Alg::HS384};
    // Every row is checked with HS256 and HS384 allowed and the secret text secret. The last check
    // requires that no error message echoes the key.
    auto v = jws::verify(GetParam().token, "secret", allowed);
    ASSERT_FALSE(v.ok()) << GetParam().why;
    EXPECT_EQ(v.error().kind, GetParam().kind) << GetParam().why << ": " << v.error().message;
    EXPECT_EQ(v.error().message.find("secret"), std::string::npos);
}

// A valid HS256 token built during static initialisation, before any test runs; several table rows
// are derived from it.
const std::string kGood = jws::sign(claims(), "secret", Alg::HS256).value();

std::string with_signature(std::string token, std::string_view sig) {
    // Cuts after the last dot and appends sig, so h.p.s becomes h.p. followed by sig.
    token.resize(token.rfind('.') + 1);
    return token + std::string(sig);
}

// Rows go from framing errors through header and alg errors to signature errors. An algorithm that
// is missing, miscased or absent from the allow list is unsupported, while a wrong or empty
// signature is invalid_signature. A padded signature or a leading blank makes the token
// invalid_input.
INSTANTIATE_TEST_SUITE_P(
    Tokens, JwsRefuses,
    ::testing::Values(
        Refusal{"", ErrorKind::invalid_input, "empty"},
        Refusal{"abc", ErrorKind::invalid_input, "one segment"},
        Refusal{"a.b", ErrorKind::invalid_input, "two segments"},
        Refusal{kGood + ".x", ErrorKind::invalid_input, "four segments"},
        Refusal{"!!." + kGood.substr(kGood.find('.') + 1), ErrorKind::invalid_input,
                "bad header b64"},
        Refusal{make_token("[1]", "{}"), ErrorKind::invalid_input, "header not an object"},
        Refusal{make_token("{\"alg\":\"HS256\",\"alg\":\"HS256\"}", "{}"), ErrorKind::invalid_input,
                "duplicate header member"},
        Refusal{make_token(R"({"alg":"none"})", "{}"), ErrorKind::unsupported, "alg none"},
        Refusal{make_token(R"({"typ":"JWT"})", "{}"), ErrorKind::unsupported, "alg missing"},
        Refusal{make_token(R"({"alg":"HS512"})", "{}"), ErrorKind::unsupported, "alg not allowed"},
        Refusal{make_token(R"({"alg":"hs256"})", "{}"), ErrorKind::unsupported, "alg case"},
        Refusal{make_token(R"({"alg":"ES256"})", "{}"), ErrorKind::unsupported, "alg not allowed"},
        Refusal{make_token(R"({"alg":"HS256","crit":["exp"]})", "{}"), ErrorKind::unsupported,
                "crit"},
        Refusal{with_signature(kGood, "AAAA"), ErrorKind::invalid_signature, "wrong signature"},
        Refusal{with_signature(kGood, ""), ErrorKind::invalid_signature, "empty signature"},
        Refusal{kGood + "=", ErrorKind::invalid_input, "padded signature"},
        Refusal{" " + kGood, ErrorKind::invalid_input, "leading blank"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
        // The index is passed along with the label, because two rows share the label alg not
        // allowed.
        return case_name(info.index, info.param.why);
    });

TEST(Jws, ConfiguredAlgorithmMustFitAnHmacSecret) {
    // An HMAC secret string can neither check nor make an ES256 token, even when ES256 is the only
    // algorithm allowed; verify reports unsupported.
    const Alg only_es[] = {Alg::ES256};
    const std::string es_header = make_token(R"({"alg":"ES256"})", "{}");
    auto v = jws::verify(es_header, "secret", only_es);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, ErrorKind::unsupported);
    EXPECT_FALSE(jws::sign(claims(), "secret", Alg::ES256).ok());
}

// HMAC computed by OpenSSL's own one-shot, independent of the engine's.
std::string hmac_sha(const char* digest, std::string_view key, std::string_view data) {
    // 64 bytes hold the largest output, SHA-512's; len receives the actual MAC size.
    unsigned char out[64];
    size_t len = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
              &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hs_token(std::string_view header_json, std::string_view payload_json,
                     std::string_view key, const char* digest = "SHA256") {
    // The MAC covers the two encoded segments joined by a dot, and its base64url form becomes the
    // third segment.
    const std::string input = b64::encode(header_json) + "." + b64::encode(payload_json);
    return input + "." + b64::encode(hmac_sha(digest, key, input));
}

TEST(Jws, MatchesOpenSslHmacForLongAndShortKeys) {
    const std::string long_key(200, 'k');  // longer than the block: hashed first
    // A one-byte NUL key, a one-character key and a 200-byte key are each compared under all three
    // hashes.
    for (const std::string& key : {std::string(1, '\0'), std::string("k"), long_key}) {
        for (auto [alg, digest] : {std::pair{Alg::HS256, "SHA256"}, std::pair{Alg::HS384, "SHA384"},
                                   std::pair{Alg::HS512, "SHA512"}}) {
            // The expected header must match sign's sorted output byte for byte, and the payload
            // comes from json::write, so a change in either serialisation makes this fail.
            const std::string header =
                std::string(R"({"alg":")") + std::string(jws::alg_name(alg)) + R"(","typ":"JWT"})";
            const std::string expected =
                hs_token(header, json::write(claims()).value(), key, digest);
            EXPECT_EQ(jws::sign(claims(), key, alg).value(), expected);
        }
    }
}

// With an empty key anyone can compute the MAC, so such a token authenticates nothing: it is
// neither made nor accepted, even when it is otherwise well formed.
TEST(Jws, EmptyHmacSecretIsRefused) {
    for (Alg alg : {Alg::HS256, Alg::HS384, Alg::HS512}) {
        // sign and verify both refuse an empty key, with the same unsupported kind and the exact
        // same message.
        auto made = jws::sign(claims(), "", alg);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().kind, ErrorKind::unsupported);
        EXPECT_EQ(made.error().message, "HMAC key must not be empty");
    }
    // This token is correctly MACed with the empty key, yet verify must still refuse it.
    const std::string forged = hs_token(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"admin"})", "");
    auto v = jws::verify(forged, "", kHS256);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(v.error().message, "HMAC key must not be empty");
    // A key of one zero byte is not empty, and it is accepted.
    EXPECT_TRUE(jws::verify(hs_token(R"({"alg":"HS256"})", "{}", std::string(1, '\0')),
                            std::string(1, '\0'), kHS256)
                    .ok());
}

TEST(Jws, PayloadMustBeAnAuthenticatedObject) {
    const std::string header = R"({"alg":"HS256"})";
    // Each payload is correctly signed but is not a single JSON object free of duplicate members:
    // an array, a string, a repeated key, broken text and NaN.
    for (const char* payload : {"[1,2]", "\"text\"", "{\"a\":1,\"a\":2}", "{bad", "NaN"}) {
        auto v = jws::verify(hs_token(header, payload, "secret"), "secret", kHS256);
        ASSERT_FALSE(v.ok()) << payload;
        EXPECT_EQ(v.error().kind, ErrorKind::invalid_input) << payload;
        // Under a wrong signature the payload is never parsed.
        auto unsigned_v = jws::verify(make_token(header, payload), "secret", kHS256);
        EXPECT_EQ(unsigned_v.error().kind, ErrorKind::invalid_signature);
    }
    // A payload segment that is not valid base64 also yields invalid_signature, because the
    // signature is checked before the payload segment is decoded.
    auto bad_b64 = jws::verify(b64::encode(header) + ".!!!." + "AAAA", "secret", kHS256);
    EXPECT_EQ(bad_b64.error().kind, ErrorKind::invalid_signature);
}

TEST(Jws, KeyConfusionIsRefused) {
    // A token "signed" with HS256 using the public key's JSON as the HMAC secret.
    const std::string forged = jws::sign(claims(), kA3Jwk, Alg::HS256).value();
    // Even with both algorithms allowed, verify refuses HS256 when it is given a public key, and
    // reports unsupported rather than computing a MAC.
    const Alg both[] = {Alg::HS256, Alg::ES256};
    auto v = jws::verify(forged, a3_key(), both);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, ErrorKind::unsupported);
}

TEST(Jws, EcdsaSignAndVerifyAllCurves) {
    // Each algorithm is paired with the curve it needs; P-521 goes with ES512.
    const std::pair<Alg, jwk::Curve> cases[] = {{Alg::ES256, jwk::Curve::p256},
                                                {Alg::ES384, jwk::Curve::p384},
                                                {Alg::ES512, jwk::Curve::p521}};
    for (const auto& [alg, curve] : cases) {
        auto key = jwk::EcPrivateKey::generate(curve);
        ASSERT_TRUE(key.ok());
        auto token = jws::sign(claims(), key.value(), alg);
        ASSERT_TRUE(token.ok());
        const std::string sig = token.value().substr(token.value().rfind('.') + 1);
        // The signature is raw r followed by s, each at coordinate length: 64 bytes for P-256, 96
        // for P-384 and 132 for P-521.
        EXPECT_EQ(b64::decode(sig).value().size(), 2 * jwk::coordinate_size(curve));
        // The key goes through its exported JWK, so export and import are both on the path being
        // tested.
        auto pub = jwk::import_public(key.value().public_jwk().value());
        ASSERT_TRUE(pub.ok());
        const Alg allowed[] = {alg};
        auto v = jws::verify(token.value(), pub.value(), allowed);
        ASSERT_TRUE(v.ok()) << v.error().message;
        EXPECT_EQ(v.value().payload, claims());
        // Another key of the same curve does not verify.
        auto other = jwk::EcPrivateKey::generate(curve).value().public_key();
        auto bad = jws::verify(token.value(), other.value(), allowed);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().kind, ErrorKind::invalid_signature);
    }
}

TEST(Jws, EcdsaCurveMustFitTheAlgorithm) {
    auto key = jwk::EcPrivateKey::generate(jwk::Curve::p384).value();
    // sign refuses a key whose curve does not fit the algorithm.
    EXPECT_FALSE(jws::sign(claims(), key, Alg::ES256).ok());
    // A token claiming ES256 checked against a P-384 key.
    const Alg both[] = {Alg::ES256, Alg::ES384};
    auto other = jwk::EcPrivateKey::generate(jwk::Curve::p256).value();
    const std::string token = jws::sign(claims(), other, Alg::ES256).value();
    // Verifying against a key of the wrong curve is unsupported rather than invalid_signature.
    auto v = jws::verify(token, key.public_key().value(), both);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, ErrorKind::unsupported);
}

TEST(Jws, EcdsaSignatureMustBeRawOfTheRightLength) {
    const std::string token = kA3Token;
    const std::string sig = b64::decode(token.substr(token.rfind('.') + 1)).value();
    // Dropping the first byte leaves 63 bytes; verify reports this wrong length as
    // invalid_signature, the same as a forged signature.
    auto v = jws::verify(with_signature(token, b64::encode(sig.substr(1))), a3_key(), kES256);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, ErrorKind::invalid_signature);
    std::string flipped = sig;
    // Flipping a bit inside r keeps the length right, so the cryptographic check itself must fail.
    flipped[5] ^= 1;
    v = jws::verify(with_signature(token, b64::encode(flipped)), a3_key(), kES256);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, ErrorKind::invalid_signature);
}

// RSA: a key made here, signatures made with OpenSSL directly, verified through the JWK.
struct RsaFixture {
    // key holds the full key, for signing with OpenSSL; jwk holds only n and e.
    ossl::PKey key;
    json::Value jwk;
};

RsaFixture make_rsa(int bits) {
    // EVP_PKEY_Q_keygen makes a fresh RSA key of the requested size on each call.
    RsaFixture f{ossl::PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))),
                 {}};
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(f.key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(f.key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    // BN_num_bytes gives the minimal big-endian length, so no leading zero bytes are encoded; enc
    // frees each BIGNUM after copying it out.
    auto enc = [](BIGNUM* bn) {
        std::string s(static_cast<size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(s.data()));
        BN_free(bn);
        return b64::encode(s);
    };
    json::Object o;
    o.push_back({"kty", json::Value("RSA")});
    o.push_back({"n", json::Value(enc(n))});
    o.push_back({"e", json::Value(enc(e))});
    f.jwk = json::Value(std::move(o));
    return f;
}

std::string rsa_sign(EVP_PKEY* key, const char* md, bool pss, const std::string& input) {
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx belongs to ctx and is freed with it.
    EVP_DigestSignInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key, nullptr);
    if (pss) {
        // For the PS algorithms: PSS padding, with a salt as long as the digest.
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    // The call with a null buffer gives the maximum length, the second call signs, and the resize
    // keeps only the bytes actually written.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    return sig;
}

TEST(Jws, RsaPkcs1AndPssVerify) {
    const RsaFixture f = make_rsa(2048);
    auto pub = jwk::import_public(f.jwk);
    ASSERT_TRUE(pub.ok()) << pub.error().message;
    // bits() must report the modulus size that the fixture generated.
    EXPECT_EQ(pub.value().bits(), 2048);
    struct Case {
        Alg alg;
        const char* md;
        bool pss;
    };
    const Case cases[] = {{Alg::RS256, "SHA256", false}, {Alg::RS384, "SHA384", false},
                          {Alg::RS512, "SHA512", false}, {Alg::PS256, "SHA256", true},
                          {Alg::PS384, "SHA384", true},  {Alg::PS512, "SHA512", true}};
    for (const Case& c : cases) {
        const std::string header =
            std::string(R"({"alg":")") + std::string(jws::alg_name(c.alg)) + "\"}";
        const std::string input =
            b64::encode(header) + "." + b64::encode(json::write(claims()).value());
        const std::string token =
            input + "." + b64::encode(rsa_sign(f.key.get(), c.md, c.pss, input));
        const Alg allowed[] = {c.alg};
        auto v = jws::verify(token, pub.value(), allowed);
        ASSERT_TRUE(v.ok()) << jws::alg_name(c.alg) << ": " << v.error().message;
        // The same signature under the other padding scheme fails.
        const Alg swapped[] = {c.pss ? Alg::RS256 : Alg::PS256};
        const std::string other_header =
            std::string(R"({"alg":")") + std::string(jws::alg_name(swapped[0])) + "\"}";
        const std::string forged = b64::encode(other_header) + "." +
                                   b64::encode(json::write(claims()).value()) + "." +
                                   token.substr(token.rfind('.') + 1);
        EXPECT_FALSE(jws::verify(forged, pub.value(), swapped).ok());
    }
    // An EC algorithm never verifies with an RSA key.
    EXPECT_EQ(jws::verify(kA3Token, pub.value(), kES256).error().kind, ErrorKind::unsupported);
}

TEST(Jws, TokenSizeLimit) {
    jws::Limits limits;
    // kGood is far longer than 64 bytes, so the limit refuses it as invalid_input.
    limits.max_token_bytes = 64;
    auto v = jws::verify(kGood, "secret", kHS256, limits);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, ErrorKind::invalid_input);
}

TEST(Jws, AlgorithmNames) {
    // Names match exactly: none maps to no Alg, and a trailing blank is not trimmed.
    EXPECT_EQ(jws::alg_from_name("PS512"), Alg::PS512);
    EXPECT_FALSE(jws::alg_from_name("none").has_value());
    EXPECT_FALSE(jws::alg_from_name("HS256 ").has_value());
    // family groups algorithms by signing scheme; RS384 falls in rsa_pkcs1.
    EXPECT_EQ(jws::family(Alg::RS384), jws::Family::rsa_pkcs1);
}

}  // namespace
