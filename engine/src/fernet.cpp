/*
 * Fernet tokens built from a 32-byte key that is split into an HMAC-SHA256 signing half and an
 * AES-128-CBC encryption half, both held in a State that also pools OpenSSL contexts. encrypt
 * draws a random IV and the current time and passes them to encrypt_at. encrypt_at lays out a
 * version byte, a big-endian timestamp, the IV, the padded ciphertext and a MAC over all of these,
 * then base64-encodes the result in the url-safe alphabet. decrypt reverses this, checking length,
 * version and MAC before any decryption, and reports every failure as the same invalid-token
 * error.
 */
#include "korva/engine/fernet.hpp"

#include <openssl/core_names.h>

#include <climits>
#include <ctime>

#include "crypto_pool.hpp"
#include "korva/engine/crypto_base64.hpp"
#include "korva/engine/ossl.hpp"
#include "korva/engine/random.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::crypto {

namespace {

// The only version byte decrypt accepts; a token with any other first byte is refused.
constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + Fernet::kIvSize;  // version, timestamp, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlock = 16;
constexpr char kKeyMessage[] = "Fernet key must be 32 url-safe base64-encoded bytes.";

using CipherPool = detail::ContextPool<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CipherLease = detail::Lease<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacPool = detail::ContextPool<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using MacLease = detail::Lease<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// Fetched on first use and kept in a function-local static; a failed fetch yields null, which
// from_raw checks before building any State.
const EVP_CIPHER* cbc_cipher() {
    static const ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    return cipher.get();
}

EVP_MAC* hmac() {
    static const ossl::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

// Clears the OpenSSL error queue so no stale entry is left, and gives every kind of bad token the
// same message.
Error invalid_token() {
    ossl::clear_errors();
    return make_error(ErrorKind::invalid_signature, "invalid Fernet token");
}

Error failure(const char* what) {
    ossl::clear_errors();
    return make_error(ErrorKind::crypto_failure, what);
}

}  // namespace

// Owns the two key halves and three context pools; the destructor wipes both halves when the
// Fernet goes away.
struct Fernet::State {
    std::array<unsigned char, 16> signing_key{};
    std::array<unsigned char, 16> encryption_key{};
    MacPool signers;
    CipherPool encrypters;
    CipherPool decrypters;

    ~State() {
        secure::wipe(signing_key.data(), signing_key.size());
        secure::wipe(encryption_key.data(), encryption_key.size());
    }

    // HMAC-SHA256 keyed with the signing half, ready for a fresh message.
    MacLease signer() {
        // A context taken from the pool is restarted for a new message with a null key and no
        // parameters, keeping the key and digest set when it was created. Only a fresh context
        // receives the signing key and SHA-256. If either init fails, the context is freed and the
        // lease holds null, which callers test before use.
        EVP_MAC_CTX* ctx = signers.take();
        if (ctx != nullptr) {
            if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) {  // same key, new message
                EVP_MAC_CTX_free(ctx);
                ctx = nullptr;
            }
        } else if (hmac() != nullptr && (ctx = EVP_MAC_CTX_new(hmac())) != nullptr) {
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
            if (EVP_MAC_init(ctx, signing_key.data(), signing_key.size(), params) != 1) {
                EVP_MAC_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        return MacLease(signers, ctx);
    }

    // AES-128-CBC keyed for one direction; the IV is set per operation.
    CipherLease cipher(bool encrypt) {
        // Encrypting and decrypting contexts live in separate pools because the direction is fixed
        // when the context is created. The key is set here once, and each operation later sets
        // only the IV, passing a null cipher and key.
        CipherPool& pool = encrypt ? encrypters : decrypters;
        EVP_CIPHER_CTX* ctx = pool.take();
        if (ctx == nullptr) {
            ctx = EVP_CIPHER_CTX_new();
            if (ctx != nullptr && EVP_CipherInit_ex2(ctx, cbc_cipher(), encryption_key.data(),
                                                     nullptr, encrypt ? 1 : 0, nullptr) != 1) {
                EVP_CIPHER_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        return CipherLease(pool, ctx);
    }

    // done() is called only after a full 32-byte MAC has been produced; on any failure it is
    // skipped and the error queue is cleared.
    bool sign(std::span<const unsigned char> data, std::array<unsigned char, kMacSize>& out) {
        MacLease ctx = signer();
        std::size_t len = 0;
        const bool ok = ctx && EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
                        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 &&
                        len == kMacSize;
        if (ok) {
            ctx.done();
        } else {
            ossl::clear_errors();
        }
        return ok;
    }
};

Fernet::Fernet(std::unique_ptr<State> state) : state_(std::move(state)) {}
Fernet::Fernet(Fernet&& other) noexcept = default;
Fernet& Fernet::operator=(Fernet&& other) noexcept = default;
Fernet::~Fernet() = default;

// The first 16 bytes become the signing key and the last 16 the encryption key. Any length other
// than 32 is refused with the same message as a bad key text.
Result<Fernet> Fernet::from_raw(std::span<const unsigned char> key) {
    if (key.size() != 32) return make_error(ErrorKind::invalid_input, kKeyMessage);
    if (cbc_cipher() == nullptr || hmac() == nullptr) {
        return failure("Fernet primitives are not available");
    }
    auto state = std::make_unique<State>();
    std::copy(key.begin(), key.begin() + 16, state->signing_key.begin());
    std::copy(key.begin() + 16, key.end(), state->encryption_key.begin());
    return Fernet(std::move(state));
}

// The decoded bytes are wiped whether or not from_raw accepts them, and a decode failure is
// reported with the key message rather than the decoder's own error.
Result<Fernet> Fernet::from_key_text(std::string_view key_text, bool ascii_only) {
    std::vector<unsigned char> raw;
    const Status st = b64::decode(key_text, raw, ascii_only);
    if (!st) return make_error(ErrorKind::invalid_input, kKeyMessage);
    auto out = from_raw(raw);
    secure::wipe(raw);
    return out;
}

Result<std::string> Fernet::encrypt(std::span<const unsigned char> plaintext) const {
    std::array<unsigned char, kIvSize> iv{};
    if (auto st = random_fill(iv); !st) return st.error();
    // A clock reading before the epoch is stored as timestamp 0.
    const std::time_t now = std::time(nullptr);
    return encrypt_at(plaintext, now < 0 ? 0 : static_cast<std::uint64_t>(now), iv);
}

Result<std::string> Fernet::encrypt_at(std::span<const unsigned char> plaintext,
                                       std::uint64_t timestamp,
                                       std::span<const unsigned char, kIvSize> iv) const {
    // Capping the input at INT_MAX minus one block keeps both the int length passed to OpenSSL and
    // the padded output within int range.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kBlock) {
        return make_error(ErrorKind::invalid_input, "data too large for Fernet");
    }
    // Padding always adds 1 to 16 bytes: 20 bytes of plaintext pad to 32, 16 bytes pad to 32, and
    // an empty plaintext pads to 16.
    const std::size_t padded = (plaintext.size() / kBlock + 1) * kBlock;
    std::vector<unsigned char> token(kHeader + padded + kMacSize);
    token[0] = kVersion;
    // Byte 1 gets the most significant byte of the timestamp and byte 8 the least.
    for (int i = 0; i < 8; ++i)
        token[1 + i] = static_cast<unsigned char>(timestamp >> (56 - 8 * i));
    std::copy(iv.begin(), iv.end(), token.begin() + 9);

    {
        CipherLease ctx = state_->cipher(true);
        int len = 0;
        if (!ctx || EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, iv.data(), nullptr) != 1 ||
            EVP_EncryptUpdate(ctx.get(), token.data() + kHeader, &len, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1) {
            return failure("Fernet encryption failed");
        }
        const int total = len;
        // The final call emits the padding block; the total must equal the precomputed padded
        // size, or no token is produced.
        if (EVP_EncryptFinal_ex(ctx.get(), token.data() + kHeader + total, &len) != 1 ||
            static_cast<std::size_t>(total + len) != padded) {
            return failure("Fernet encryption failed");
        }
        ctx.done();
    }
    std::array<unsigned char, kMacSize> mac{};
    // The MAC covers the version, timestamp, IV and ciphertext, and is placed right after them.
    if (!state_->sign(std::span(token.data(), kHeader + padded), mac)) {
        return failure("Fernet signing failed");
    }
    std::copy(mac.begin(), mac.end(),
              token.begin() + static_cast<std::ptrdiff_t>(kHeader + padded));
    return b64::encode(token, b64::Alphabet::urlsafe, true);
}

Result<std::vector<unsigned char>> Fernet::decrypt(std::string_view token) const {
    std::vector<unsigned char> data;
    if (!b64::decode_token(token, data)) return invalid_token();
    // The shortest acceptable token holds a header, one cipher block and a MAC.
    if (data.size() < kHeader + kBlock + kMacSize || data[0] != kVersion) return invalid_token();
    const std::size_t signed_len = data.size() - kMacSize;
    std::array<unsigned char, kMacSize> mac{};
    // The MAC is recomputed and compared with secure::equal before anything is decrypted, so
    // altered bytes or a wrong key never reach the cipher.
    if (!state_->sign(std::span(data.data(), signed_len), mac)) return invalid_token();
    if (!secure::equal(std::span<const unsigned char>(mac),
                       std::span<const unsigned char>(data.data() + signed_len, kMacSize))) {
        return invalid_token();
    }
    const std::size_t ct_len = signed_len - kHeader;
    // Even after the MAC matches, the ciphertext must be whole blocks and fit an int length for
    // OpenSSL.
    if (ct_len % kBlock != 0 || ct_len > static_cast<std::size_t>(INT_MAX)) return invalid_token();
    // One spare block of room is allocated, and the final resize trims the buffer to the length
    // OpenSSL reports after removing the padding.
    std::vector<unsigned char> plain(ct_len + kBlock);
    CipherLease ctx = state_->cipher(false);
    int len = 0;
    // The IV is read at offset 9, after the version byte and the eight timestamp bytes. The
    // timestamp is covered by the MAC but not otherwise read here.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, data.data() + 9, nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, data.data() + kHeader,
                          static_cast<int>(ct_len)) != 1) {
        secure::wipe(plain);
        return invalid_token();
    }
    int total = len;
    // Bad padding fails here, and the partial plaintext is wiped before returning.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) != 1) {
        secure::wipe(plain);
        return invalid_token();
    }
    ctx.done();
    total += len;
    plain.resize(static_cast<std::size_t>(total));
    return plain;
}

}  // namespace korva::engine::crypto
