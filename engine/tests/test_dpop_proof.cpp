/*
 * Exercises the DPoP proof checker: a compact JWS whose header carries typ, alg and a public jwk,
 * and whose claims carry jti, htm, htu, iat and optional ath, nonce and nbf. The claims are judged
 * against a Request (method, URL, now, access token, expected nonce) and a Policy (allowed
 * algorithm bits and time window). Proofs are either signed by a cached P-256 key or built as
 * unsigned text from raw header JSON, so header rules can be reached without a valid signature.
 * refused() expects a failure and returns its Refusal, whose check and message are compared. The
 * last tests run parse_proof, check_header, verify_signature and the claim checks one by one,
 * which must agree with validate_proof.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "korva/engine/base64url.hpp"
#include "korva/engine/dpop.hpp"
#include "korva/engine/dpop_client.hpp"
#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/jws.hpp"

namespace dpop = korva::engine::dpop;
namespace json = korva::engine::json;
namespace jwk = korva::engine::jwk;
namespace jws = korva::engine::jws;
namespace b64 = korva::engine::base64url;
using dpop::Check;

namespace {

// Every proof and request here uses this URL and this time unless a test overrides them.
constexpr std::string_view kUrl = "https://api.example.com/v1/orders";
constexpr std::int64_t kNow = 1700000000;

// Pairs a private key with the public JWK that goes into proof headers.
struct Signer {
    jwk::EcPrivateKey key;
    json::Value jwk;
};

// EXPECT is used instead of ASSERT because GoogleTest's fatal assertions can only be used in
// functions returning void.
Signer make_signer(jwk::Curve curve = jwk::Curve::p256) {
    auto key = jwk::EcPrivateKey::generate(curve);
    EXPECT_TRUE(key.ok());
    auto pub = key.value().public_jwk();
    EXPECT_TRUE(pub.ok());
    return Signer{std::move(key).value(), std::move(pub).value()};
}

// The static local means one P-256 key is generated once and shared by all tests.
const Signer& p256() {
    static const Signer s = make_signer();
    return s;
}

// iat is a parameter so the window tests can move it around kNow.
json::Object base_claims(std::int64_t iat = kNow) {
    json::Object c;
    c.push_back({"jti", json::Value("jti-1")});
    c.push_back({"htm", json::Value("GET")});
    c.push_back({"htu", json::Value(kUrl)});
    c.push_back({"iat", json::Value(iat)});
    return c;
}

// Replaces the value of the first member with this key, keeping its position, or appends a new
// member.
void set(json::Object& o, std::string_view key, json::Value v) {
    for (auto& m : o) {
        if (m.key == key) {
            m.value = std::move(v);
            return;
        }
    }
    o.push_back({std::string(key), std::move(v)});
}

// Removes every member with this key.
void drop(json::Object& o, std::string_view key) {
    std::erase_if(o, [&](const json::Member& m) { return m.key == key; });
}

// A proof signed by `signer` with the given claims and extra header members.
std::string sign(const json::Object& claims, json::Object header = {},
                 const Signer& signer = p256(), jws::Alg alg = jws::Alg::ES256) {
    // The header starts with typ and the signer's jwk, and members in header override or extend
    // it. Passing a null jwk removes the key entirely, so tests can build a header with no key.
    json::Object h;
    h.push_back({"typ", json::Value("dpop+jwt")});
    h.push_back({"jwk", signer.jwk});
    for (auto& m : header) set(h, m.key, std::move(m.value));
    std::erase_if(h, [](const json::Member& m) { return m.value.is_null() && m.key == "jwk"; });
    auto token = jws::sign(json::Value(claims), signer.key, alg, h);
    EXPECT_TRUE(token.ok()) << token.error().message;
    return token.value();
}

// An unsigned token with any header text (its signature is never reached).
std::string raw(std::string_view header_json, std::string_view payload_json = "{}") {
    // The last segment is a placeholder, so tests built this way must fail at a header or payload
    // rule before verification.
    return b64::encode(header_json) + "." + b64::encode(payload_json) + ".AAAA";
}

dpop::Request request(std::string_view method = "GET", std::string_view url = kUrl) {
    dpop::Request r;
    r.method = method;
    r.url = url;
    r.now = kNow;
    return r;
}

// If validation wrongly succeeds, a refusal with the message "accepted" is returned, so the
// caller's comparisons fail instead of reading a refusal from a success.
dpop::Refusal refused(std::string_view proof, const dpop::Request& req = request(),
                      const dpop::Policy& policy = {}) {
    auto out = dpop::validate_proof(proof, req, policy);
    EXPECT_FALSE(out.ok());
    if (out.ok()) return dpop::Refusal{Check::malformed, "accepted", std::nullopt};
    return out.refusal();
}

// The proof is made from a URL with query and fragment and a lower-case request method, yet it
// validates. The returned htu drops the query and fragment, ath equals the hash of the access
// token, and jti is a random version-4 UUID.
TEST(DpopProof, ClientProofValidates) {
    dpop::ProofInput in;
    in.htm = "POST";
    in.url = "https://api.example.com/v1/orders?x=1#frag";
    in.iat = kNow;
    in.access_token = "token-1";
    in.nonce = "n-1";
    auto proof = dpop::create_proof(p256().key, jws::Alg::ES256, p256().jwk, in);
    ASSERT_TRUE(proof.ok());
    dpop::Request req = request("post");
    req.access_token = "token-1";
    req.expected_nonce = "n-1";
    auto out = dpop::validate_proof(proof.value(), req, {});
    ASSERT_TRUE(out.ok()) << out.refusal().message;
    const dpop::ProofClaims& c = out.value();
    EXPECT_EQ(c.htm, "POST");
    EXPECT_EQ(c.htu, kUrl);
    EXPECT_EQ(c.iat, kNow);
    EXPECT_EQ(c.ath, jwk::access_token_hash("token-1"));
    EXPECT_EQ(c.nonce, "n-1");
    EXPECT_EQ(c.jwk_thumbprint, jwk::thumbprint(p256().jwk).value());
    EXPECT_TRUE(std::regex_match(
        c.jti, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(DpopProof, HeaderRulesInOrder) {
    // The rules fire in this order: segment count, then header, payload and signature base64, then
    // that the header is a JSON object. After that come typ, alg (missing or null reads "None"),
    // jwk presence and type, kty, private members, alg-to-kty match, and finally parsing of the
    // JWK itself.
    EXPECT_EQ(refused("abc").message, "Malformed DPoP proof JWT: Not enough segments");
    EXPECT_EQ(refused("a.b").check, Check::malformed_jwt);
    EXPECT_EQ(refused("!.e30.AA").message, "Malformed DPoP proof JWT: Invalid header padding");
    EXPECT_EQ(refused(raw("[]")).message,
              "Malformed DPoP proof JWT: Invalid header string: must be a json object");
    EXPECT_EQ(refused(b64::encode("{}") + ".!." + "AA").message,
              "Malformed DPoP proof JWT: Invalid payload padding");
    EXPECT_EQ(refused(b64::encode("{}") + ".e30.!").message,
              "Malformed DPoP proof JWT: Invalid crypto padding");

    EXPECT_EQ(refused(raw(R"({"typ":"JWT","alg":"ES256"})")).check, Check::typ);
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt"})")).message, "Unsupported algorithm: None");
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":null})")).message,
              "Unsupported algorithm: None");
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"ES512"})")).message,
              "Unsupported algorithm: ES512");
    // A non-text alg is reported as check algorithm, with its JSON text kept in alg_json.
    const auto numeric = refused(raw(R"({"typ":"dpop+jwt","alg":[1,"x"]})"));
    EXPECT_EQ(numeric.check, Check::algorithm);
    EXPECT_EQ(numeric.alg_json, R"([1,"x"])");
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"ES256"})")).message, "Missing jwk in header");
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"ES256","jwk":"k"})")).check,
              Check::malformed);
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"oct"}})")).check,
              Check::key_type);
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"RSA","d":1}})")).check,
              Check::private_key);
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"RSA"}})")).message,
              "Algorithm/key type mismatch: EC algorithm requires EC key");
    // A policy allowing PS256 is needed here to reach the RSA side of the key-type mismatch.
    dpop::Policy rsa;
    rsa.allowed = dpop::alg_bit(jws::Alg::PS256);
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"PS256","jwk":{"kty":"EC"}})"), request(), rsa)
                  .message,
              "Algorithm/key type mismatch: RSA algorithm requires RSA key");
    // rfind at position 0 returns 0 only when the message starts with the prefix. An EC key with
    // no coordinates passes the kty checks and fails in the JWK parser.
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"EC"}})"))
                  .message.rfind("Invalid JWK: ", 0),
              0u);
}

// A key that travels with any of its private parts is refused before any signature work, the
// RSA primes and CRT values as much as "d"; the rule comes before the key-type checks.
TEST(DpopProof, EveryPrivateKeyMemberIsRefused) {
    // Each name is tried twice: in an unsigned header with an RSA key, and in the jwk of a
    // properly signed proof. Both must give check private_key.
    for (const char* name : {"d", "p", "q", "dp", "dq", "qi", "oth"}) {
        json::Object rsa;
        rsa.push_back({"kty", json::Value("RSA")});
        rsa.push_back({name, json::Value("AQAB")});
        json::Object h;
        h.push_back({"typ", json::Value("dpop+jwt")});
        h.push_back({"alg", json::Value("ES256")});
        h.push_back({"jwk", json::Value(rsa)});
        const auto r = refused(raw(json::write(json::Value(h)).value()));
        EXPECT_EQ(r.check, Check::private_key) << name;
        EXPECT_EQ(r.message, "jwk must not contain private key") << name;

        // Even a correctly signed proof whose public key carries the member.
        json::Value jwk = p256().jwk;
        // The signature is valid, so this shows the private-member rule fires without depending on
        // signature failure.
        jwk.as_object().push_back({name, json::Value("AQAB")});
        json::Object header;
        header.push_back({"jwk", jwk});
        EXPECT_EQ(refused(sign(base_claims(), header)).check, Check::private_key) << name;
    }
    // Members that hold no private material are not mistaken for it.
    json::Value jwk = p256().jwk;
    // kid and use carry no private material, so the proof still validates.
    jwk.as_object().push_back({"kid", json::Value("k1")});
    jwk.as_object().push_back({"use", json::Value("sig")});
    json::Object header;
    header.push_back({"jwk", jwk});
    EXPECT_TRUE(dpop::validate_proof(sign(base_claims(), header), request(), {}).ok());
}

TEST(DpopProof, UnreadableHeaderMembersAreMalformed) {
    // A kid that is not text and each of these crit and b64 combinations are refused as malformed.
    for (const char* extra : {R"({"kid":5})", R"({"crit":["b64"],"b64":true})",
                              R"({"crit":["exp"]})", R"({"b64":false})"}) {
        json::Object header = json::parse(extra).value().as_object();
        EXPECT_EQ(refused(sign(base_claims(), header)).check, Check::malformed) << extra;
    }
}

TEST(DpopProof, OnlyAsymmetricAlgorithms) {
    dpop::Policy policy;
    // Even with every bit set in the policy, HS256 and "none" stay refused, so symmetric and
    // unsigned algorithms cannot be enabled.
    policy.allowed = ~std::uint32_t{0};  // even a policy that lists everything
    auto hs = jws::sign(json::Value(base_claims()), "secret", jws::Alg::HS256,
                        json::Object{{"typ", json::Value("dpop+jwt")}, {"jwk", p256().jwk}});
    ASSERT_TRUE(hs.ok());
    EXPECT_EQ(refused(hs.value(), request(), policy).message, "Unsupported algorithm: HS256");
    EXPECT_EQ(refused(raw(R"({"typ":"dpop+jwt","alg":"none"})"), request(), policy).message,
              "Unsupported algorithm: none");
}

TEST(DpopProof, CurveMustFitAlgorithm) {
    // A P-384 key under ES384 is accepted once the policy allows ES384.
    const Signer p384 = make_signer(jwk::Curve::p384);
    dpop::Policy policy;
    policy.allowed = dpop::alg_bit(jws::Alg::ES256) | dpop::alg_bit(jws::Alg::ES384);
    EXPECT_TRUE(
        dpop::validate_proof(sign(base_claims(), {}, p384, jws::Alg::ES384), request(), policy)
            .ok());
    // The P-384 key named under ES256, signature bytes of the right size for P-256.
    json::Object h;
    h.push_back({"alg", json::Value("ES256")});
    h.push_back({"typ", json::Value("dpop+jwt")});
    h.push_back({"jwk", p384.jwk});
    const std::string token = b64::encode(json::write(json::Value(h)).value()) + "." +
                              b64::encode(json::write(json::Value(base_claims())).value()) + "." +
                              b64::encode(std::string(64, 'x'));
    // The key's curve does not fit ES256, and this is reported as malformed even though the
    // 64-byte signature has the size P-256 expects.
    EXPECT_EQ(refused(token, request(), policy).check, Check::malformed);
}

TEST(DpopProof, SignatureAndRegisteredClaims) {
    const Signer other = make_signer();
    json::Object h;
    h.push_back({"jwk", p256().jwk});  // header names p256, signed by `other`
    // The header names one key but another signed the proof, so verification fails.
    EXPECT_EQ(refused(sign(base_claims(), h, other)).message, "Signature verification failed");

    json::Object c = base_claims();
    drop(c, "htu");
    EXPECT_EQ(refused(sign(c)).message,
              "Missing required claim: Token is missing the \"htu\" claim");
    // A null iat counts as a missing claim.
    c = base_claims();
    set(c, "iat", json::Value(nullptr));
    EXPECT_EQ(refused(sign(c)).check, Check::missing_claim);

    // nbf must be an integer, and it may not be later than now: ten seconds ahead is refused,
    // while exactly now is accepted.
    c = base_claims();
    set(c, "nbf", json::Value("x"));
    EXPECT_EQ(refused(sign(c)).message,
              "Failed to decode DPoP proof: Not Before claim (nbf) must be an integer.");
    set(c, "nbf", json::Value(kNow + 10));
    EXPECT_EQ(refused(sign(c)).check, Check::malformed);
    set(c, "nbf", json::Value(kNow));
    EXPECT_TRUE(dpop::validate_proof(sign(c), request(), {}).ok());

    // An empty jti is reported as missing, with the same message as an absent one.
    c = base_claims();
    set(c, "jti", json::Value(""));
    EXPECT_EQ(refused(sign(c)).message,
              "Missing required claim: Token is missing the \"jti\" claim");

    // A jti or sub that is not text is malformed.
    for (const char* name : {"jti", "sub"}) {
        c = base_claims();
        set(c, name, json::Value(7));
        EXPECT_EQ(refused(sign(c)).check, Check::malformed) << name;
    }
    // An iat that is a string, a boolean or a non-integral number is refused for some reason other
    // than being missing.
    for (json::Value iat :
         {json::Value("1700000000"), json::Value(true), json::Value(1.7e9 + 0.5)}) {
        c = base_claims();
        set(c, "iat", iat);
        EXPECT_NE(refused(sign(c)).check, Check::missing_claim);
    }
}

TEST(DpopProof, JtiLengthIsBounded) {
    json::Object c = base_claims();
    set(c, "jti", json::Value(std::string(256, 'j')));
    // The limit counts characters, not bytes: 256 two-byte characters, 512 bytes, still pass,
    // while 257 or 150000 characters are refused with check jti and error code invalid_dpop_proof.
    EXPECT_TRUE(dpop::validate_proof(sign(c), request(), {}).ok());
    // 256 characters of two bytes each are still 256 characters.
    std::string wide;
    for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
    set(c, "jti", json::Value(wide));
    EXPECT_TRUE(dpop::validate_proof(sign(c), request(), {}).ok());
    for (std::size_t n : {std::size_t{257}, std::size_t{150000}}) {
        set(c, "jti", json::Value(std::string(n, 'j')));
        const dpop::Refusal r = refused(sign(c));
        EXPECT_EQ(r.check, Check::jti);
        EXPECT_EQ(r.message, "Invalid jti: longer than 256 characters");
        EXPECT_EQ(r.error_code(), "invalid_dpop_proof");
    }
}

TEST(DpopProof, Window) {
    // The default window is 330 seconds either side of now, inclusive: offsets of ±330 pass and
    // ±331 fail.
    for (std::int64_t offset : {-330, 330, 0, 1}) {
        EXPECT_TRUE(dpop::validate_proof(sign(base_claims(kNow + offset)), request(), {}).ok())
            << offset;
    }
    for (std::int64_t offset : {-331, 331}) {
        EXPECT_EQ(refused(sign(base_claims(kNow + offset))).message,
                  "Proof expired or too far in the future");
    }
    // An iat too big for int64, or int64's minimum, must give a window refusal rather than
    // overflow when its distance from now is taken.
    json::Object c = base_claims();
    set(c, "iat", json::Value(json::BigInt{"99999999999999999999999"}));
    EXPECT_EQ(refused(sign(c)).check, Check::window);
    set(c, "iat", json::Value(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(refused(sign(c)).check, Check::window);
    set(c, "iat", json::Value(static_cast<double>(kNow) - 10));
    auto ok = dpop::validate_proof(sign(c), request(), {});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().iat, kNow - 10);
    dpop::Policy wide;
    wide.window = std::numeric_limits<std::int64_t>::max();
    // A window of int64's maximum accepts an iat of 0, about 1.7e9 seconds before now.
    EXPECT_TRUE(dpop::validate_proof(sign(base_claims(0)), request(), wide).ok());
}

TEST(DpopProof, MethodAndUrl) {
    json::Object c = base_claims();
    set(c, "htm", json::Value("get"));
    // htm is compared without regard to ASCII case, but the returned claims keep the proof's own
    // spelling.
    EXPECT_EQ(dpop::validate_proof(sign(c), request(), {}).value().htm, "get");
    set(c, "htm", json::Value("POST"));
    EXPECT_EQ(refused(sign(c)).message, "htm mismatch: expected GET, got POST");
    // Only ASCII letters fold: a long s does not upper-case to an S here.
    set(c, "htm", json::Value("po\xc5\xbft"));
    EXPECT_EQ(refused(sign(c), request("POST")).check, Check::htm);
    // A non-ASCII request method fails the htm comparison.
    EXPECT_EQ(refused(sign(base_claims()), request("G\xc3\xa9T")).check, Check::htm);
    set(c, "htm", json::Value(5));
    EXPECT_EQ(refused(sign(c)).check, Check::malformed);

    c = base_claims();
    set(c, "htu", json::Value("HTTPS://api.example.com/v1/orders;p?q#f"));
    EXPECT_TRUE(
        dpop::validate_proof(sign(c), request("GET", "https://api.example.com/v1/orders?z"), {})
            .ok());
    set(c, "htu", json::Value("https://api.example.com/v1/orders/"));
    EXPECT_EQ(refused(sign(c)).message, "htu mismatch: expected https://api.example.com/v1/orders");
    set(c, "htu", json::Value("https://[::1/x"));
    EXPECT_EQ(refused(sign(c)).check, Check::malformed);
    EXPECT_EQ(refused(sign(base_claims()), request("GET", "https://h]/")).check, Check::malformed);
}

TEST(DpopProof, AccessTokenHashAndNonce) {
    json::Object c = base_claims();
    dpop::Request req = request();
    // Once the request carries an access token, ath becomes required and must equal that token's
    // hash. A non-ASCII access token is refused as malformed.
    req.access_token = "tok";
    EXPECT_EQ(refused(sign(c), req).message, "ath required when access token is present");
    set(c, "ath", json::Value(jwk::access_token_hash("other")));
    EXPECT_EQ(refused(sign(c), req).message, "ath mismatch");
    set(c, "ath", json::Value(jwk::access_token_hash("tok")));
    EXPECT_TRUE(dpop::validate_proof(sign(c), req, {}).ok());
    req.access_token = "t\xc3\xb6k";
    EXPECT_EQ(refused(sign(c), req).check, Check::malformed);

    req = request();
    // A request expecting a nonce refuses a proof without one, with error code use_dpop_nonce.
    req.expected_nonce = "n1";
    const auto mismatch = refused(sign(base_claims()), req);
    EXPECT_EQ(mismatch.message, "Nonce mismatch");
    EXPECT_EQ(mismatch.error_code(), "use_dpop_nonce");
    c = base_claims();
    set(c, "nonce", json::Value("n1"));
    EXPECT_TRUE(dpop::validate_proof(sign(c), req, {}).ok());
    set(c, "nonce", json::Value(1));
    EXPECT_EQ(refused(sign(c)).check, Check::malformed);  // the claims record holds text only
}

TEST(DpopProof, StepsMatchTheWhole) {
    // Runs the separate steps in order: parsing, then the header checks yielding alg and the jwk,
    // then signature verification at kNow yielding the claims, then the claim checks and the
    // access-token hash check.
    const std::string proof = sign(base_claims());
    auto parsed = dpop::parse_proof(proof);
    ASSERT_TRUE(parsed.ok());
    auto header = dpop::check_header(parsed.value(), {});
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header.value().alg, jws::Alg::ES256);
    auto claims = dpop::verify_signature(proof, header.value().alg, *header.value().jwk, kNow);
    ASSERT_TRUE(claims.ok());
    EXPECT_TRUE(dpop::check_claims(claims.value(), request(), {}).ok());
    EXPECT_TRUE(dpop::check_access_token_hash(claims.value(), std::nullopt).ok());
    // With no access token the hash check passes; with one and no ath in the claims it refuses
    // with ath_required.
    EXPECT_EQ(dpop::check_access_token_hash(claims.value(), "t").refusal().check,
              Check::ath_required);
}

TEST(DpopClient, HtuAndUuid) {
    // proof_htu cuts at whichever of '?' or '#' comes first.
    EXPECT_EQ(dpop::proof_htu("https://h/p?q#f"), "https://h/p");
    EXPECT_EQ(dpop::proof_htu("https://h/p#f?q"), "https://h/p");
    EXPECT_EQ(dpop::proof_htu("https://h/p"), "https://h/p");
    // A UUID text is 36 characters, and two calls give different values.
    const std::string a = dpop::random_uuid4().value();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_NE(a, dpop::random_uuid4().value());
}

}  // namespace
