// Digest and HMAC helpers shared by the JOSE sources (private to the engine).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "korva/engine/result.hpp"

namespace korva::engine::jose_detail {

enum class Hash : unsigned char { sha256, sha384, sha512 };

// Fetched once per process; never freed.
const EVP_MD* md(Hash hash) noexcept;
const char* md_name(Hash hash) noexcept;
std::size_t md_size(Hash hash) noexcept;

inline constexpr std::size_t kMaxDigest = 64;
using DigestBuf = std::array<unsigned char, kMaxDigest>;

// One-shot digest of `parts` concatenated.
Status digest(Hash hash, std::initializer_list<std::string_view> parts, DigestBuf& out);

// RFC 2104 HMAC over `data` with `key`; writes md_size(hash) bytes. Key-derived state is wiped.
Status hmac(Hash hash, std::string_view key, std::string_view data, DigestBuf& out);

}  // namespace korva::engine::jose_detail
