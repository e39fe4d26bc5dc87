// DPoP proof validation and the htu form on arbitrary input: a refusal or a proof, never a crash.
// Input: the proof, optionally followed by "\n" and the request URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/engine/dpop.hpp"
#include "korva/engine/dpop_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace dpop = korva::engine::dpop;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view proof = input.substr(0, newline);
    const std::string_view url = newline == std::string_view::npos
                                     ? std::string_view("https://api.example.com/v1/orders")
                                     : input.substr(newline + 1);
    dpop::Request request;
    request.method = "GET";
    request.url = url;
    request.now = 1700000000;
    request.access_token = "tok";
    request.expected_nonce = "nonce-1";
    dpop::Policy policy;
    policy.allowed = dpop::kAsymmetricAlgs;
    auto outcome = dpop::validate_proof(proof, request, policy);
    if (outcome.ok() && outcome.value().jwk_thumbprint.size() != 43) std::abort();
    if (!outcome.ok() && outcome.refusal().message.empty()) std::abort();

    auto a = dpop::normalize_url(url);
    auto b = dpop::normalize_url(url);
    if (a.ok() != b.ok() || (a.ok() && a.value() != b.value())) std::abort();
    (void)dpop::is_ipv6_address(proof);
    return 0;
}
