/*
 * Hashes passwords with Argon2id and checks passwords against encoded Argon2 strings using the
 * reference argon2 library. parse walks the "$argon2<variant>$v=..$m=..,t=..,p=..$salt$digest"
 * text with consume and read_u32. It decodes the salt and digest with the strict unpadded base64
 * reader only to measure their lengths, then checks each field against the library's limits.
 * verify runs parse and within_bounds before handing the string to argon2_verify, so costs are
 * checked before any memory is spent. hash_id refuses costs that verify would later reject.
 */
#include "korva/engine/argon2.hpp"

#include <argon2.h>

#include <charconv>
#include <limits>
#include <vector>

#include "korva/engine/crypto_base64.hpp"
#include "korva/engine/random.hpp"
#include "korva/engine/secure.hpp"

namespace korva::engine::crypto::argon2 {

namespace {

Error invalid(const char* why) {
    return make_error(ErrorKind::invalid_input, std::string("Invalid Argon2 hash: ") + why);
}

// Advances s past prefix only when s starts with it; on a mismatch s is left untouched.
bool consume(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// Reads a run of decimal digits. from_chars reports a value above the uint32 range as an error, so
// an oversized number fails instead of wrapping, and s advances only on success.
bool read_u32(std::string_view& s, std::uint32_t& out) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + n, out);
    if (ec != std::errc() || ptr != s.data() + n) return false;
    s.remove_prefix(n);
    return true;
}

// Variant::id, and any other value not listed, maps to Argon2_id.
argon2_type to_type(Variant v) {
    switch (v) {
        case Variant::d:
            return Argon2_d;
        case Variant::i:
            return Argon2_i;
        default:
            return Argon2_id;
    }
}

}  // namespace

// Each prefix includes its closing "$", so a "$argon2id$..." string cannot match the "$argon2i$"
// test.
Result<Variant> variant_of(std::string_view encoded) {
    if (encoded.starts_with("$argon2id$")) return Variant::id;
    if (encoded.starts_with("$argon2i$")) return Variant::i;
    if (encoded.starts_with("$argon2d$")) return Variant::d;
    return invalid("unknown prefix");
}

Result<Params> parse(std::string_view encoded) {
    auto variant = variant_of(encoded);
    if (!variant) return variant.error();
    std::string_view s = encoded;
    // Removes 9 characters for "$argon2id" and 8 for "$argon2i" or "$argon2d", which leaves s at
    // the "$" that begins the next field.
    s.remove_prefix(variant.value() == Variant::id ? 9 : 8);  // up to, not including, the "$"
    // The version defaults to ARGON2_VERSION_10 because the "$v=" field is optional; the remaining
    // fields stay zero until they are read.
    Params p{variant.value(), ARGON2_VERSION_10, 0, 0, 0, 0, 0};
    if (consume(s, "$v=")) {
        if (!read_u32(s, p.version)) return invalid("bad version");
    }
    if (!consume(s, "$m=") || !read_u32(s, p.memory_cost)) return invalid("bad memory cost");
    if (!consume(s, ",t=") || !read_u32(s, p.time_cost)) return invalid("bad time cost");
    if (!consume(s, ",p=") || !read_u32(s, p.parallelism)) return invalid("bad parallelism");
    if (!consume(s, "$")) return invalid("missing salt");
    // The salt runs up to the next "$". Everything after it, including any further "$", goes to
    // the digest decoder, which rejects a "$".
    const std::size_t salt_end = s.find('$');
    if (salt_end == std::string_view::npos) return invalid("missing digest");
    std::vector<unsigned char> buf;
    if (!b64::decode_unpadded_strict(s.substr(0, salt_end), buf)) return invalid("bad salt");
    // buf is reused for both decodes; only its size is kept.
    p.salt_length = buf.size();
    if (!b64::decode_unpadded_strict(s.substr(salt_end + 1), buf)) return invalid("bad digest");
    p.hash_length = buf.size();
    if (p.version != ARGON2_VERSION_10 && p.version != ARGON2_VERSION_13)
        return invalid("unsupported version");
    if (p.salt_length < ARGON2_MIN_SALT_LENGTH) return invalid("salt too short");
    if (p.hash_length < ARGON2_MIN_OUTLEN) return invalid("digest too short");
    if (p.time_cost < ARGON2_MIN_TIME) return invalid("time cost too small");
    if (p.parallelism < ARGON2_MIN_LANES || p.parallelism > ARGON2_MAX_LANES)
        return invalid("parallelism out of range");
    // The Argon2 memory cost is counted in KiB and must be at least 8 per lane; for example, 4
    // lanes need m of at least 32.
    if (p.memory_cost < 8ULL * p.parallelism || p.memory_cost > ARGON2_MAX_MEMORY)
        return invalid("memory cost out of range");
    return p;
}

Result<std::string> hash_id(std::string_view password, const Costs& costs) {
    if (password.size() > ARGON2_MAX_PWD_LENGTH) {
        return make_error(ErrorKind::invalid_input, "password too long for Argon2");
    }
    // within_bounds is shared with verify, which keeps new hashes within the costs that
    // verification accepts.
    if (!within_bounds(costs.memory_cost, costs.time_cost, costs.parallelism)) {
        return make_error(ErrorKind::invalid_input,
                          "Argon2 costs exceed what verification accepts (memory 2 GiB, "
                          "100 passes, 64 lanes, memory x passes 8 GiB)");
    }
    std::vector<unsigned char> salt(costs.salt_length);
    if (auto st = random_fill(salt); !st) return st.error();
    // argon2_encodedlen sizes the buffer for the encoded text of exactly these parameters.
    const std::size_t len =
        argon2_encodedlen(costs.time_cost, costs.memory_cost, costs.parallelism,
                          static_cast<std::uint32_t>(costs.salt_length),
                          static_cast<std::uint32_t>(costs.hash_length), Argon2_id);
    std::string encoded(len, '\0');
    const int rc = argon2id_hash_encoded(costs.time_cost, costs.memory_cost, costs.parallelism,
                                         password.data(), password.size(), salt.data(), salt.size(),
                                         costs.hash_length, encoded.data(), len);
    // Allocation and thread failures are reported as crypto_failure; every other library error is
    // put down to the supplied costs or lengths.
    if (rc != ARGON2_OK) {
        const auto kind = (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
                              ? ErrorKind::crypto_failure
                              : ErrorKind::invalid_input;
        return make_error(kind, argon2_error_message(rc));
    }
    // The library writes a NUL-terminated string into a buffer that can be longer than the text,
    // so the string is cut at the first NUL.
    encoded.resize(encoded.find('\0'));
    return encoded;
}

Result<bool> verify(std::string_view encoded, std::string_view password) {
    auto variant = variant_of(encoded);
    if (!variant) return variant.error();
    // argon2_verify takes a C string, so an embedded NUL would cut short the text it reads; such
    // input is refused here.
    if (encoded.find('\0') != std::string_view::npos) return invalid("embedded NUL");
    if (password.size() > ARGON2_MAX_PWD_LENGTH) {
        return make_error(ErrorKind::invalid_input, "password too long for Argon2");
    }
    // The costs are read before Argon2 runs with them.
    auto params = parse(encoded);
    if (!params) return params.error();
    const Params& p = params.value();
    // Costs outside what within_bounds accepts count as a mismatch rather than an error, and
    // Argon2 is never run with them.
    if (!within_bounds(p.memory_cost, p.time_cost, p.parallelism)) return false;
    // Copied into a std::string to get the terminating NUL that argon2_verify needs, which a
    // string_view does not provide.
    const std::string text(encoded);
    const int rc =
        argon2_verify(text.c_str(), password.data(), password.size(), to_type(variant.value()));
    switch (rc) {
        case ARGON2_OK:
            return true;
        case ARGON2_VERIFY_MISMATCH:
            return false;
        case ARGON2_MEMORY_ALLOCATION_ERROR:
        case ARGON2_THREAD_FAIL:
            return make_error(ErrorKind::crypto_failure, argon2_error_message(rc));
        default:
            return make_error(ErrorKind::invalid_input,
                              std::string("Invalid Argon2 hash: ") + argon2_error_message(rc));
    }
}

}  // namespace korva::engine::crypto::argon2
