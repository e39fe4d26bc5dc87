/*
 * Encodes bytes as unpadded base64url, and decodes such text by appending to a caller's string.
 * encode_bytes serves both unsigned-char spans and string_views by converting each element to
 * unsigned char. decode_into looks each character up in kTable, which is built at compile time
 * from kAlphabet. It rejects characters outside the alphabet, impossible lengths and non-canonical
 * final characters, and erases its partial output on failure.
 */
#include "korva/engine/base64url.hpp"

#include <array>
#include <cstdint>

#include "korva/engine/secure.hpp"

namespace korva::engine::base64url {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte that is not in kAlphabet maps to -1, so a looked-up value is negative only for an
// invalid character.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto kTable = make_table();

template <class Bytes>
std::string encode_bytes(const Bytes* data, std::size_t size) {
    std::string out;
    out.resize(encoded_size(size));
    char* o = out.data();
    std::size_t i = 0;
    // Each full 3-byte group becomes four 6-bit indices, taken from the top of a 24-bit value.
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(data[i + 2])};
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One trailing byte gives two characters and two trailing bytes give three; no padding is
    // added.
    const std::size_t rest = size - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{static_cast<unsigned char>(data[i])} << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(data[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(data[i + 1])} << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace

std::string encode(std::span<const unsigned char> data) {
    return encode_bytes(data.data(), data.size());
}

std::string encode(std::string_view data) { return encode_bytes(data.data(), data.size()); }

Status decode_into(std::string_view text, std::string& out) {
    const std::size_t n = text.size();
    // A single leftover character carries only 6 bits, fewer than one byte, so such a length can
    // never be valid.
    if (n % 4 == 1) return make_error(ErrorKind::invalid_input, "Invalid base64url length");
    const std::size_t old = out.size();
    // Output grows by 3 bytes per full group plus one less than the number of leftover characters;
    // for n = 6 that is 3 + 1 = 4 bytes.
    out.resize(old + (n / 4) * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
    char* o = out.data() + old;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Invalid characters are tracked by OR-ing the table values into bad, which turns negative as
    // soon as a -1 is seen. Decoding carries on, and bad is checked once at the end.
    int bad = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]],
                  d = kTable[p[i + 3]];
        bad |= a | b | c | d;
        // Masking with 63 keeps the shifts defined when a value is -1; output made from such
        // values is discarded later.
        const std::uint32_t v = (std::uint32_t(a & 63) << 18) | (std::uint32_t(b & 63) << 12) |
                                (std::uint32_t(c & 63) << 6) | std::uint32_t(d & 63);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    const std::size_t rest = n - i;
    if (rest == 2) {
        const int a = kTable[p[i]], b = kTable[p[i + 1]];
        bad |= a | b;
        // For "QQ": a = b = 16, b & 15 is 0, and the byte written is (16 << 2) | (16 >> 4) = 65.
        if ((b & 15) != 0) bad = -1;  // non-zero unused bits: not the canonical encoding
        *o++ = static_cast<char>(((a & 63) << 2) | ((b & 63) >> 4));
    } else if (rest == 3) {
        const int a = kTable[p[i]], b = kTable[p[i + 1]], c = kTable[p[i + 2]];
        bad |= a | b | c;
        if ((c & 3) != 0) bad = -1;
        *o++ = static_cast<char>(((a & 63) << 2) | ((b & 63) >> 4));
        *o++ = static_cast<char>((((b & 63) & 15) << 4) | ((c & 63) >> 2));
    }
    // Only the bytes appended by this call are wiped and dropped, so the earlier contents of out
    // survive a failure.
    if (bad < 0) {
        secure::wipe(out.data() + old, out.size() - old);  // may be key material
        out.resize(old);
        return make_error(ErrorKind::invalid_input, "Invalid base64url text");
    }
    return Unit{};
}

Result<std::string> decode(std::string_view text) {
    std::string out;
    if (auto st = decode_into(text, out); !st) return st.error();
    return out;
}

}  // namespace korva::engine::base64url
