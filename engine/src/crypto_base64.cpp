/*
 * Encodes bytes as standard or URL-safe base64 with optional padding, and offers three decoders of
 * different strictness. decode accepts both alphabets, skips unknown characters and stops at
 * padding. decode_unpadded_strict accepts only the standard alphabet, with no padding and with
 * canonical trailing bits. decode_token accepts only the URL-safe alphabet, ignores whitespace and
 * allows trailing padding. decode and decode_token share a fast path that turns whole
 * four-character groups straight into three bytes and hands over to a character reader at the
 * first group that holds anything else. Each decoder clears out first, and decode and decode_token
 * erase partial output through discard when they refuse input.
 */
#include "korva/engine/crypto_base64.hpp"

#include <array>
#include <cstdint>

#include "korva/engine/secure.hpp"

namespace korva::engine::crypto::b64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlsafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// kInvalid has the top two bits set, which no value in 0..63 has, so the fast paths can test a
// whole group with & 0xc0.
constexpr unsigned char kInvalid = 0xff;

// Both alphabets in one table: "+" and "-" are 62, "/" and "_" are 63.
constexpr std::array<unsigned char, 256> make_lenient_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (unsigned char i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kStandard[i])] = i;
        t[static_cast<unsigned char>(kUrlsafe[i])] = i;
    }
    return t;
}

constexpr std::array<unsigned char, 256> make_standard_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStandard[i])] = i;
    return t;
}

constexpr std::array<unsigned char, 256> make_urlsafe_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(kUrlsafe[i])] = i;
    return t;
}

constexpr auto kLenient = make_lenient_table();
constexpr auto kStrict = make_standard_table();
constexpr auto kUrlsafeStrict = make_urlsafe_table();

// The whitespace characters that decode_token skips between symbols.
constexpr bool is_token_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Refused input is often a key short of its padding: what was decoded of it goes, not only the
// length (clear() keeps the buffer and its bytes).
void discard(std::vector<unsigned char>& out) noexcept {
    secure::wipe(out.data(), out.size());
    out.clear();
}

}  // namespace

// Example: 4 bytes give one full group and rest = 1, so the output is 4 + 2 = 6 characters
// unpadded or 8 padded.
std::string encode(std::span<const unsigned char> data, Alphabet alphabet, bool pad) {
    const char* abc = alphabet == Alphabet::urlsafe ? kUrlsafe : kStandard;
    const std::size_t full = data.size() / 3;
    const std::size_t rest = data.size() - full * 3;
    std::size_t size = full * 4;
    if (rest != 0) size += pad ? 4 : rest + 1;
    std::string out(size, '\0');
    char* o = out.data();
    const unsigned char* p = data.data();
    for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
        const std::uint32_t v =
            (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
        o[0] = abc[(v >> 18) & 63];
        o[1] = abc[(v >> 12) & 63];
        o[2] = abc[(v >> 6) & 63];
        o[3] = abc[v & 63];
    }
    // The missing low bytes count as zero, so the unused bits of the last character are zero.
    if (rest != 0) {
        const std::uint32_t v =
            (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0u);
        o[0] = abc[(v >> 18) & 63];
        o[1] = abc[(v >> 12) & 63];
        if (rest == 2) {
            o[2] = abc[(v >> 6) & 63];
            if (pad) o[3] = '=';
        } else if (pad) {
            o[2] = '=';
            o[3] = '=';
        }
    }
    return out;
}

Status decode(std::string_view text, std::vector<unsigned char>& out, bool ascii_only) {
    out.clear();
    // Non-ASCII bytes are an error only when ascii_only is set; otherwise the reader below skips
    // them as non-alphabet characters.
    if (ascii_only) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) > 0x7f) {
                return make_error(ErrorKind::invalid_input,
                                  "string argument should contain only ASCII characters");
            }
        }
    }
    // Leaves room for every full group the fast path may decode, plus 3 spare bytes. The size is
    // trimmed to the bytes actually written before the slow path appends with push_back.
    out.resize(text.size() / 4 * 3 + 3);
    unsigned char* o = out.data();
    // Fast path: whole groups of four alphabet characters (the usual input) decode directly;
    // the first group holding anything else hands over to the character-by-character reader.
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        const unsigned char a = kLenient[static_cast<unsigned char>(text[i])];
        const unsigned char b = kLenient[static_cast<unsigned char>(text[i + 1])];
        const unsigned char c = kLenient[static_cast<unsigned char>(text[i + 2])];
        const unsigned char d = kLenient[static_cast<unsigned char>(text[i + 3])];
        // Any invalid character, "=" included, sets these bits and ends the fast path at this
        // group.
        if ((a | b | c | d) & 0xc0) break;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                (std::uint32_t{c} << 6) | std::uint32_t{d};
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    // quad_pos is the position within the current group of four, and left holds the bits of the
    // previous character that have not yet been written out.
    int quad_pos = 0;
    int pads = 0;
    unsigned char left = 0;
    for (const char ch : text.substr(i)) {
        const auto c = static_cast<unsigned char>(ch);
        // For "QQ==" read here, the two Qs give quad_pos 2 and the byte 65. The first "=" makes 2
        // + 1 = 3 and the second makes 2 + 2 = 4, so decoding ends.
        if (c == '=') {
            // A "=" run that completes the current group ends the input; anything after it is
            // ignored, as the lenient reader does.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return Unit{};
            continue;
        }
        const unsigned char v = kLenient[c];
        // Characters outside both alphabets are skipped, and a valid character resets the count of
        // "=" seen so far.
        if (v == kInvalid) continue;
        pads = 0;
        switch (quad_pos) {
            case 0:
                quad_pos = 1;
                left = v;
                break;
            case 1:
                quad_pos = 2;
                out.push_back(static_cast<unsigned char>((left << 2) | (v >> 4)));
                left = v & 0x0f;
                break;
            case 2:
                quad_pos = 3;
                out.push_back(static_cast<unsigned char>((left << 4) | (v >> 2)));
                left = v & 0x03;
                break;
            default:
                quad_pos = 0;
                out.push_back(static_cast<unsigned char>((left << 6) | v));
                left = 0;
                break;
        }
    }
    // A lone character in the last group is an error. After n full groups, out holds 3n bytes, so
    // the reported count is 4n + 1; for "QUJDR" that is 5.
    if (quad_pos == 1) {
        const std::size_t chars = out.size() / 3 * 4 + 1;
        discard(out);
        return make_error(ErrorKind::invalid_input,
                          "Invalid base64-encoded string: number of data characters (" +
                              std::to_string(chars) + ") cannot be 1 more than a multiple of 4");
    }
    // Two or three characters without the "=" that would close their group are refused.
    if (quad_pos != 0) {
        discard(out);
        return make_error(ErrorKind::invalid_input, "Incorrect padding");
    }
    return Unit{};
}

// Used where no padding may appear: "=" is not in kStrict, so padded text is refused.
bool decode_unpadded_strict(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    // A length one more than a multiple of 4 leaves fewer than 8 bits for the last byte.
    if (text.size() % 4 == 1) return false;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : text) {
        const unsigned char v = kStrict[static_cast<unsigned char>(ch)];
        if (v == kInvalid) return false;
        // acc gathers 6 bits at a time. Bits shifted past the top of the 32-bit value are dropped,
        // and only the low pending bits are ever read.
        acc = (acc << 6) | v;
        bits += 6;
        // For "QQ": acc = 16 << 6 | 16 = 1040, one byte 1040 >> 4 = 65 is written, and 4 leftover
        // bits of value 0 remain, so the text is accepted; "QR" leaves 1 in those bits and is
        // refused.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero so each byte string has exactly one encoding.
    return (acc & ((1u << bits) - 1)) == 0;
}

// Decodes URL-safe token text and returns false instead of an error. Unlike decode, a character
// outside the URL-safe alphabet fails the decode rather than being skipped.
bool decode_token(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    // Uses the same sizing as decode: one spare 3-byte group beyond the full groups, trimmed once
    // reading is done.
    out.resize(text.size() / 4 * 3 + 3);
    unsigned char* o = out.data();
    // Fast path: whole groups of four alphabet characters (the usual token) decode directly;
    // the first group holding anything else hands over to the character-by-character reader.
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        const unsigned char a = kUrlsafeStrict[static_cast<unsigned char>(text[i])];
        const unsigned char b = kUrlsafeStrict[static_cast<unsigned char>(text[i + 1])];
        const unsigned char c = kUrlsafeStrict[static_cast<unsigned char>(text[i + 2])];
        const unsigned char d = kUrlsafeStrict[static_cast<unsigned char>(text[i + 3])];
        if ((a | b | c | d) & 0xc0) break;
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                (std::uint32_t{c} << 6) | std::uint32_t{d};
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t symbols = 0;  // after the fast path, so counted modulo 4 from a group boundary
    std::size_t padding = 0;
    for (const char ch : text.substr(i)) {
        // Whitespace is skipped anywhere and "=" is only counted; any symbol after a "=" fails the
        // decode.
        if (is_token_space(ch)) continue;
        if (ch == '=') {
            ++padding;
            continue;
        }
        const unsigned char v = kUrlsafeStrict[static_cast<unsigned char>(ch)];
        if (v == kInvalid || padding != 0) {
            discard(out);
            return false;
        }
        ++symbols;
        // Masking to 24 bits keeps acc bounded; at most 12 bits are ever pending at once.
        acc = ((acc << 6) | v) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<unsigned char>((acc >> bits) & 0xff);
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    // Padding is optional but may not exceed what the last group lacks. Two trailing symbols allow
    // up to two "=", three allow one, a complete group allows none, and a single trailing symbol
    // always fails.
    const std::size_t rest = symbols % 4;
    const std::size_t needed = rest == 0 ? 0 : 4 - rest;
    if (rest == 1 || padding > needed) {
        discard(out);
        return false;
    }
    return true;
}

}  // namespace korva::engine::crypto::b64
