// AES-256-GCM opening of arbitrary payloads: refused or authentic, never a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "korva/engine/aead.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korva::engine::crypto::AesGcm;
    static const std::array<unsigned char, 32> raw{};
    static const AesGcm gcm = std::move(AesGcm::create(raw)).value();
    const std::span<const unsigned char> input(data, size);
    // The first byte chooses whether part of the input serves as AAD.
    std::optional<std::span<const unsigned char>> aad;
    std::span<const unsigned char> payload = input;
    if (size > 1 && (data[0] & 1) != 0) {
        const std::size_t split = data[0] % size;
        aad = input.first(split);
        payload = input.subspan(split);
    }
    auto opened = gcm.open(payload, aad);
    auto sealed = gcm.seal(payload, aad);
    if (!sealed) std::abort();
    auto back = gcm.open(sealed.value(), aad);
    if (!back || back.value() != std::vector<unsigned char>(payload.begin(), payload.end()))
        std::abort();
    (void)opened;
    return 0;
}
