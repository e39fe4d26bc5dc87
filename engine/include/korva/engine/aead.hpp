// AES-256-GCM for values at rest: 12-byte random nonce, 16-byte tag, optional AAD that is bound
// to the value but not stored. Stored payload = nonce || ciphertext || tag.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kAes256KeySize = 32;

class AesGcm {
public:
    // `key` must hold exactly 32 bytes.
    static Result<AesGcm> create(std::span<const unsigned char> key);

    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;
    AesGcm(AesGcm&& other) noexcept;
    AesGcm& operator=(AesGcm&& other) noexcept;
    ~AesGcm();

    // nonce || ciphertext || tag with a fresh random nonce.
    Result<std::vector<unsigned char>> seal(
        std::span<const unsigned char> plaintext,
        std::optional<std::span<const unsigned char>> aad) const;
    // The same with a caller-chosen nonce (tests and vectors only).
    Result<std::vector<unsigned char>> seal_with_nonce(
        std::span<const unsigned char> plaintext, std::optional<std::span<const unsigned char>> aad,
        std::span<const unsigned char, kGcmNonceSize> nonce) const;
    // Opens nonce || ciphertext || tag. Any authentication failure, including a remainder shorter
    // than the tag, is ErrorKind::invalid_signature; `sealed` of 12 bytes or fewer is
    // ErrorKind::invalid_input.
    Result<std::vector<unsigned char>> open(
        std::span<const unsigned char> sealed,
        std::optional<std::span<const unsigned char>> aad) const;

private:
    struct State;
    explicit AesGcm(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace korva::engine::crypto
