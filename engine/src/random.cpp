#include "korva/engine/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <climits>

#include "korva/engine/crypto_base64.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::crypto {

Status random_fill(std::span<unsigned char> out) noexcept {
    // The kernel's CSPRNG directly: cheaper than OpenSSL's DRBG for the short nonces and salts
    // drawn here, and with no user-space state that a fork could duplicate.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (done == out.size()) return Unit{};
    // No getrandom (very old kernels, some sandboxes): OpenSSL's seeded DRBG instead.
    const std::size_t rest = out.size() - done;
    if (rest > static_cast<std::size_t>(INT_MAX) ||
        RAND_bytes(out.data() + done, static_cast<int>(rest)) != 1) {
        ERR_clear_error();
        return make_error(ErrorKind::crypto_failure, "the random source failed");
    }
    return Unit{};
}

Result<std::string> generate_key_text() {
    std::array<unsigned char, 32> raw{};
    if (auto st = random_fill(raw); !st) return st.error();
    std::string text = b64::encode(raw, b64::Alphabet::urlsafe, true);
    secure::wipe(raw.data(), raw.size());
    return text;
}

}  // namespace korva::engine::crypto
