/*
 * Builds DPoP proofs on the client side. create_proof gathers one request's claims and gives each
 * proof a fresh random identifier from random_uuid4. It trims the URL to its htu form and hands
 * the claims, plus a header carrying the public key, to jws::sign. Nothing is kept between calls.
 */
#include "korva/engine/dpop_client.hpp"

#include <algorithm>
#include <array>

#include "korva/engine/random.hpp"

namespace korva::engine::dpop {

Result<std::string> random_uuid4() {
    std::array<unsigned char, 16> b{};
    if (auto st = crypto::random_fill(b); !st) return st.error();
    // These fixed bits make the 16 random bytes a version 4 UUID; dashes before bytes 4, 6, 8 and
    // 10 give the 8-4-4-4-12 layout of 36 characters.
    b[6] = static_cast<unsigned char>((b[6] & 0x0FU) | 0x40U);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0FU]);
    }
    return out;
}

std::string_view proof_htu(std::string_view url) noexcept {
    return url.substr(0, std::min(url.find_first_of("?#"), url.size()));
}

Result<std::string> create_proof(const jwk::EcPrivateKey& key, jws::Alg alg,
                                 const json::Value& public_jwk, const ProofInput& input) {
    auto jti = random_uuid4();
    if (!jti) return jti.error();
    json::Object claims;
    claims.reserve(6);
    claims.push_back({"jti", json::Value(std::move(jti).value())});
    claims.push_back({"htm", json::Value(input.htm)});
    claims.push_back({"htu", json::Value(proof_htu(input.url))});
    claims.push_back({"iat", json::Value(input.iat)});
    // ath goes in only when the proof accompanies an access token, and nonce only when one was
    // supplied.
    if (input.access_token) {
        claims.push_back({"ath", json::Value(jwk::access_token_hash(*input.access_token))});
    }
    if (input.nonce) claims.push_back({"nonce", json::Value(*input.nonce)});

    json::Object header;
    header.push_back({"typ", json::Value("dpop+jwt")});
    header.push_back({"jwk", public_jwk});
    return jws::sign(json::Value(std::move(claims)), key, alg, header);
}

}  // namespace korva::engine::dpop
