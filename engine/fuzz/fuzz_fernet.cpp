// Fernet token parsing: arbitrary text must be refused or decrypted, never crash; anything that
// decrypts must be a token this key made, so it re-encrypts and decrypts to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/engine/fernet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korva::engine::crypto::Fernet;
    static const Fernet key =
        std::move(Fernet::from_key_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=")).value();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto plain = key.decrypt(text);
    if (plain) {
        auto again = key.encrypt(plain.value());
        if (!again || key.decrypt(again.value()).value() != plain.value()) std::abort();
    }
    // Keys are read from the same kind of text.
    (void)Fernet::from_key_text(text, /*ascii_only=*/false);
    // The input as a plaintext always round-trips.
    auto token = key.encrypt(std::span(data, size));
    if (!token) std::abort();
    auto back = key.decrypt(token.value());
    if (!back || back.value() != std::vector<unsigned char>(data, data + size)) std::abort();
    return 0;
}
