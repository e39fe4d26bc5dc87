/*
 * SHA-2 digests, plus an HMAC built by hand on top of them, for the JOSE code. md fetches the
 * three digest algorithms once and returns the cached one, and md_size gives their output lengths.
 * Both digest and hmac write into a fixed 64-byte buffer of which the first md_size(hash) bytes
 * are valid. hmac hashes an over-long key with digest, then runs the inner and outer passes
 * itself, wiping every key-derived buffer on return.
 */
#include "jose_digest.hpp"

#include <cstring>

#include "korva/engine/ossl.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::jose_detail {

namespace {

EVP_MD* fetch(const char* name) noexcept {
    // An explicit fetch once avoids the implicit per-call lookup of EVP_sha256() and friends.
    EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
    // A failed fetch leaves an entry on the error queue; it is cleared here, and the null result
    // is what md then returns.
    ossl::clear_errors();
    return m;
}

}  // namespace

const char* md_name(Hash hash) noexcept {
    switch (hash) {
        case Hash::sha256:
            return "SHA256";
        case Hash::sha384:
            return "SHA384";
        case Hash::sha512:
            return "SHA512";
    }
    // Reached only for a value outside the enum, which falls back to the SHA-256 name, whereas md
    // returns null and md_size returns 0 for it.
    return "SHA256";
}

const EVP_MD* md(Hash hash) noexcept {
    // The three fetches run on the first call and are shared by every later call.
    static EVP_MD* const sha256 = fetch("SHA256");
    static EVP_MD* const sha384 = fetch("SHA384");
    static EVP_MD* const sha512 = fetch("SHA512");
    switch (hash) {
        case Hash::sha256:
            return sha256;
        case Hash::sha384:
            return sha384;
        case Hash::sha512:
            return sha512;
    }
    return nullptr;
}

std::size_t md_size(Hash hash) noexcept {
    switch (hash) {
        case Hash::sha256:
            return 32;
        case Hash::sha384:
            return 48;
        case Hash::sha512:
            return 64;
    }
    return 0;
}

Status digest(Hash hash, std::initializer_list<std::string_view> parts, DigestBuf& out) {
    const EVP_MD* m = md(hash);
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    // A null algorithm, a failed context allocation and a failed init all give the same error.
    if (m == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), m, nullptr) != 1) {
        ossl::clear_errors();
        return make_error(ErrorKind::crypto_failure, "Digest unavailable");
    }
    for (std::string_view p : parts) {
        if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) {
            ossl::clear_errors();
            return make_error(ErrorKind::crypto_failure, "Digest failed");
        }
    }
    unsigned int len = 0;
    // Fills the first md_size(hash) bytes of out and leaves the rest of the buffer untouched.
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) {
        ossl::clear_errors();
        return make_error(ErrorKind::crypto_failure, "Digest failed");
    }
    return Unit{};
}

Status hmac(Hash hash, std::string_view key, std::string_view data, DigestBuf& out) {
    const EVP_MD* m = md(hash);
    if (m == nullptr) return make_error(ErrorKind::crypto_failure, "Digest unavailable");
    const std::size_t block = static_cast<std::size_t>(EVP_MD_get_block_size(m));
    const std::size_t size = md_size(hash);
    // K0 = key padded with zeros to the block size, or its digest when it is longer.
    std::array<unsigned char, 128> k0{};
    std::array<unsigned char, 128> pad{};
    DigestBuf inner{};
    // The guard's destructor runs on every return path, wiping k0, pad and inner even when a step
    // fails.
    struct Wipe {
        std::array<unsigned char, 128>& a;
        std::array<unsigned char, 128>& b;
        DigestBuf& c;
        ~Wipe() {
            secure::wipe(a.data(), a.size());
            secure::wipe(b.data(), b.size());
            secure::wipe(c.data(), c.size());
        }
    } wipe{k0, pad, inner};
    if (key.size() > block) {
        if (auto st = digest(hash, {key}, inner); !st) return st;
        // inner is borrowed here to hold the hashed key before it holds the inner digest.
        std::memcpy(k0.data(), inner.data(), size);
    } else if (!key.empty()) {
        std::memcpy(k0.data(), key.data(), key.size());
    }
    ossl::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return make_error(ErrorKind::crypto_failure, "HMAC failed");
    // Inner pass: the block-sized key XOR 0x36, followed by the message.
    for (std::size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x36;
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex2(ctx.get(), m, nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), pad.data(), block) == 1 &&
              EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) == 1;
    if (ok) {
        // Outer pass: the key XOR 0x5c, followed by the size bytes of the inner digest.
        for (std::size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x5c;
        ok = EVP_DigestInit_ex2(ctx.get(), m, nullptr) == 1 &&
             EVP_DigestUpdate(ctx.get(), pad.data(), block) == 1 &&
             EVP_DigestUpdate(ctx.get(), inner.data(), size) == 1 &&
             EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
    }
    if (!ok) {
        ossl::clear_errors();
        return make_error(ErrorKind::crypto_failure, "HMAC failed");
    }
    return Unit{};
}

}  // namespace korva::engine::jose_detail
