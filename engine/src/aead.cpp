/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL, in the layout nonce, then
 * ciphertext, then tag. create copies the key into a State that also keeps two pools of cipher
 * contexts, one for each direction. seal draws a random nonce and passes it to seal_with_nonce.
 * seal_with_nonce and open each lease a context that is already keyed for their direction, so a
 * call only sets the nonce before feeding in AAD and data. Failures clear the OpenSSL error queue
 * before returning, and in open a failed decryption or tag check is reported as invalid_signature.
 */
#include "korva/engine/aead.hpp"

#include <climits>

#include "crypto_pool.hpp"
#include "korva/engine/ossl.hpp"
#include "korva/engine/random.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::crypto {

namespace {

using CipherPool = detail::ContextPool<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CipherLease = detail::Lease<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// Returns null when the fetch fails; create checks for this before building any state, so later
// calls can hand the pointer straight to OpenSSL.
const EVP_CIPHER* gcm_cipher() {
    // Fetched once: implicit fetches on every init cost more than the encryption of a short value.
    static const ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    return cipher.get();
}

// Clears the OpenSSL error queue so that entries from this failure are not reported by a later,
// unrelated OpenSSL call.
Error failure(const char* what) {
    ossl::clear_errors();
    return make_error(ErrorKind::crypto_failure, what);
}

// OpenSSL's update calls take int lengths, so sizes above INT_MAX are refused before the
// static_cast<int> calls in seal_with_nonce and open.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// Owns the key bytes and the two context pools; AesGcm holds it through a unique_ptr, so moving an
// AesGcm moves only a pointer.
struct AesGcm::State {
    std::array<unsigned char, kAes256KeySize> key{};
    CipherPool encrypters;
    CipherPool decrypters;

    ~State() { secure::wipe(key.data(), key.size()); }

    // A context keyed for one direction; the nonce is set per operation.
    CipherLease lease(bool encrypt) {
        // A pooled context is reused as it is. Only when the pool hands back null is a fresh
        // context created and keyed without a nonce. If keying fails, that context is freed and
        // the lease carries null, which callers test with !ctx.
        CipherPool& pool = encrypt ? encrypters : decrypters;
        EVP_CIPHER_CTX* ctx = pool.take();
        if (ctx == nullptr) {
            ctx = EVP_CIPHER_CTX_new();
            if (ctx != nullptr && EVP_CipherInit_ex2(ctx, gcm_cipher(), key.data(), nullptr,
                                                     encrypt ? 1 : 0, nullptr) != 1) {
                EVP_CIPHER_CTX_free(ctx);
                ctx = nullptr;
            }
        }
        return CipherLease(pool, ctx);
    }
};

// The move operations and the destructor are defaulted here, where State is a complete type,
// because unique_ptr<State> must be able to destroy it.
AesGcm::AesGcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcm::AesGcm(AesGcm&& other) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&& other) noexcept = default;
AesGcm::~AesGcm() = default;

// Rejects every key length other than kAes256KeySize and checks that the cipher can be fetched
// before copying the key into a fresh State.
Result<AesGcm> AesGcm::create(std::span<const unsigned char> key) {
    if (key.size() != kAes256KeySize) {
        return make_error(ErrorKind::invalid_input, "AES-256-GCM keys are exactly 32 bytes");
    }
    if (gcm_cipher() == nullptr) return failure("AES-256-GCM is not available");
    auto state = std::make_unique<State>();
    std::copy(key.begin(), key.end(), state->key.begin());
    return AesGcm(std::move(state));
}

// Draws a fresh random nonce for every call; a failure of the random source is returned unchanged.
Result<std::vector<unsigned char>> AesGcm::seal(
    std::span<const unsigned char> plaintext,
    std::optional<std::span<const unsigned char>> aad) const {
    std::array<unsigned char, kGcmNonceSize> nonce{};
    if (auto st = random_fill(nonce); !st) return st.error();
    return seal_with_nonce(plaintext, aad, nonce);
}

Result<std::vector<unsigned char>> AesGcm::seal_with_nonce(
    std::span<const unsigned char> plaintext, std::optional<std::span<const unsigned char>> aad,
    std::span<const unsigned char, kGcmNonceSize> nonce) const {
    if (!fits_int(plaintext.size()) || (aad && !fits_int(aad->size()))) {
        return make_error(ErrorKind::invalid_input, "data too large for AES-256-GCM");
    }
    // The leased context is already keyed for encryption; passing a null cipher and a null key
    // sets only the nonce.
    CipherLease ctx = state_->lease(true);
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, nonce.data(), nullptr) != 1)
        return failure("AES-256-GCM initialisation failed");
    // GCM output is as long as its input, so the buffer is sized exactly: the nonce, then
    // plaintext.size() bytes of ciphertext, then the tag.
    std::vector<unsigned char> out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    int len = 0;
    // AAD is passed with a null output pointer, so it is authenticated but not written out; empty
    // or absent AAD skips the call.
    if (aad && !aad->empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad->data(), static_cast<int>(aad->size())) !=
            1)
        return failure("AES-256-GCM encryption failed");
    unsigned char* ct = out.data() + kGcmNonceSize;
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1)
            return failure("AES-256-GCM encryption failed");
        written = len;
    }
    // Final writes just after the bytes that Update reported, so the offset stays right even if
    // Update held some output back.
    if (EVP_EncryptFinal_ex(ctx.get(), ct + written, &len) != 1)
        return failure("AES-256-GCM encryption failed");
    // The tag can only be read after Final; it is stored directly after the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            out.data() + kGcmNonceSize + plaintext.size()) != 1)
        return failure("AES-256-GCM encryption failed");
    // done is reached only after every step has succeeded; each early return above leaves the
    // lease without it.
    ctx.done();
    return out;
}

Result<std::vector<unsigned char>> AesGcm::open(
    std::span<const unsigned char> sealed,
    std::optional<std::span<const unsigned char>> aad) const {
    // A payload no longer than the nonce is reported as malformed input. A payload that holds a
    // nonce but is shorter than a tag is reported as an authentication failure.
    if (sealed.size() <= kGcmNonceSize) {
        return make_error(ErrorKind::invalid_input, "encrypted payload too short");
    }
    const auto tag_fail = [] {
        ossl::clear_errors();
        return make_error(ErrorKind::invalid_signature, "authentication failed");
    };
    // With nonce size N and tag size T, a sealed length of N + T + 5 gives a body of T + 5 and a
    // ct_len of 5.
    const std::size_t body = sealed.size() - kGcmNonceSize;
    if (body < kGcmTagSize) return tag_fail();
    const std::size_t ct_len = body - kGcmTagSize;
    if (!fits_int(ct_len) || (aad && !fits_int(aad->size()))) {
        return make_error(ErrorKind::invalid_input, "data too large for AES-256-GCM");
    }
    CipherLease ctx = state_->lease(false);
    // The nonce is read from the first kGcmNonceSize bytes of sealed.
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, sealed.data(), nullptr) != 1)
        return failure("AES-256-GCM initialisation failed");
    int len = 0;
    if (aad && !aad->empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad->data(), static_cast<int>(aad->size())) !=
            1)
        return failure("AES-256-GCM decryption failed");
    std::vector<unsigned char> plain(ct_len);
    int written = 0;
    if (ct_len != 0) {
        if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kGcmNonceSize,
                              static_cast<int>(ct_len)) != 1) {
            // The decrypted bytes are not yet authenticated at this point, so they are wiped
            // before the failure is returned.
            secure::wipe(plain);
            return tag_fail();
        }
        written = len;
    }
    // The tag buffer is only read by OpenSSL despite the non-const parameter.
    auto* tag = const_cast<unsigned char*>(sealed.data() + kGcmNonceSize + ct_len);
    // The expected tag must be set before EVP_DecryptFinal_ex, which is where the tag is compared;
    // on a mismatch the unauthenticated plaintext is wiped.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) !=
            1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &len) != 1) {
        secure::wipe(plain);
        return tag_fail();
    }
    ctx.done();
    return plain;
}

}  // namespace korva::engine::crypto
