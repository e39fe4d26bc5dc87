/*
 * Produces and checks bcrypt "$2b$" hashes through crypt_gensalt_rn and crypt_rn from <crypt.h>.
 * hash draws random salt bytes, turns them into a setting string and runs bcrypt through run.
 * verify first checks the shape of the stored hash with parse, then reruns bcrypt with the stored
 * hash as the setting and compares the result with it. Both paths refuse over-long or
 * NUL-containing passwords through check_input, and the crypt_data scratch area is wiped after
 * each run.
 */
#include "korva/engine/bcrypt.hpp"

#include <crypt.h>

#include <array>
#include <cstring>
#include <memory>

#include "korva/engine/random.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::crypto::bcrypt {

namespace {

constexpr std::size_t kHashLength = 60;
constexpr std::size_t kSaltBytes = 16;

bool is_bcrypt_b64(char c) {
    return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// NUL is refused because crypt_rn reads the password as a C string and would stop at the first
// NUL.
Status check_input(std::string_view input) {
    if (input.size() > kMaxInput) {
        return make_error(ErrorKind::invalid_input, "password cannot be longer than 72 bytes");
    }
    if (input.find('\0') != std::string_view::npos) {
        return make_error(ErrorKind::invalid_input, "password must not contain NUL bytes");
    }
    return Unit{};
}

// Scratch state for crypt_rn; it holds key-dependent material, so it is wiped after use.
struct Scratch {
    Scratch() : data(std::make_unique<crypt_data>()) {}
    ~Scratch() { secure::wipe(data.get(), sizeof(crypt_data)); }
    std::unique_ptr<crypt_data> data;
};

// Runs bcrypt over `input` with the salt and cost of `setting` (a full hash or a salt string).
Result<std::string> run(std::string_view input, const std::string& setting) {
    // The password is copied into a SecretString to get the NUL-terminated text that crypt_rn
    // reads.
    secure::SecretString phrase{std::string(input)};
    Scratch scratch;
    const char* out =
        crypt_rn(phrase.str().c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
    // Output that is null, or that does not start with "$", is treated as a bad setting.
    if (out == nullptr || out[0] != '$') {
        return make_error(ErrorKind::invalid_input, "Invalid salt");
    }
    return std::string(out);
}

}  // namespace

Result<Parsed> parse(std::string_view hashed) {
    const auto bad = [] { return make_error(ErrorKind::invalid_input, "Invalid salt"); };
    // The accepted shape is exactly 60 characters: "$2", a minor letter, "$", two cost digits,
    // "$", then 53 characters from bcrypt's base64 alphabet.
    if (hashed.size() != kHashLength || hashed[0] != '$' || hashed[1] != '2' || hashed[3] != '$' ||
        hashed[6] != '$')
        return bad();
    const char minor = hashed[2];
    if (minor != 'a' && minor != 'b' && minor != 'y') return bad();
    if (hashed[4] < '0' || hashed[4] > '9' || hashed[5] < '0' || hashed[5] > '9') return bad();
    // The two ASCII digits give the cost; for example, "12" yields 1 * 10 + 2 = 12.
    const int cost = (hashed[4] - '0') * 10 + (hashed[5] - '0');
    if (cost < kMinCost || cost > kMaxCost) return bad();
    for (std::size_t i = 7; i < kHashLength; ++i) {
        if (!is_bcrypt_b64(hashed[i])) return bad();
    }
    return Parsed{minor, cost};
}

Result<std::string> hash(std::string_view input, int cost) {
    // The upper limit is kMaxVerifyCost rather than kMaxCost, because verify answers false for any
    // cost above kMaxVerifyCost.
    if (cost < kMinCost || cost > kMaxVerifyCost) {
        return make_error(ErrorKind::invalid_input,
                          "bcrypt cost must be 4-16 (higher costs would not verify)");
    }
    if (auto st = check_input(input); !st) return st.error();
    std::array<unsigned char, kSaltBytes> salt{};
    if (auto st = random_fill(salt); !st) return st.error();
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    const char* made = crypt_gensalt_rn(
        "$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt.data()),
        static_cast<int>(salt.size()), setting.data(), static_cast<int>(setting.size()));
    // The raw salt bytes are wiped once they have been encoded into setting.
    secure::wipe(salt.data(), salt.size());
    if (made == nullptr) {
        return make_error(ErrorKind::crypto_failure, "bcrypt salt generation failed");
    }
    auto out = run(input, std::string(made));
    // An error from run here comes from a setting made just above, so it is reported as
    // crypto_failure instead of invalid_input.
    if (!out) return make_error(ErrorKind::crypto_failure, "bcrypt hashing failed");
    return out;
}

Result<bool> verify(std::string_view input, std::string_view hashed) {
    auto parsed = parse(hashed);
    if (!parsed) return parsed.error();
    if (auto st = check_input(input); !st) return st.error();
    // A cost that parse accepts but that exceeds kMaxVerifyCost counts as a mismatch, and bcrypt
    // is not run for it.
    if (parsed.value().cost > kMaxVerifyCost) return false;
    // The stored hash serves as the setting, so crypt_rn reuses its salt and cost, and a correct
    // password reproduces the same 60-character string.
    auto computed = run(input, std::string(hashed));
    if (!computed) return computed.error();
    const bool match = secure::equal(computed.value(), hashed);
    secure::wipe(computed.value());
    return match;
}

}  // namespace korva::engine::crypto::bcrypt
