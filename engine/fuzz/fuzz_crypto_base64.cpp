// The lenient Base64 reader, the Fernet token reader and the strict unpadded one: no crash on any
// input; each fast path agrees with a plain character-by-character reading of the same rules;
// every decoded value re-encodes to text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "korva/engine/crypto_base64.hpp"

namespace {

int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The rules, one character at a time: skip strangers, stop at a "=" run that completes the
// group, refuse a dangling group.
bool reference_decode(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    int pos = 0;
    int pads = 0;
    unsigned left = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            if (pos >= 2 && pos + ++pads >= 4) return true;
            continue;
        }
        const int v = value_of(c);
        if (v < 0) continue;
        pads = 0;
        if (pos == 0) {
            left = static_cast<unsigned>(v);
        } else if (pos == 1) {
            out.push_back(
                static_cast<unsigned char>((left << 2) | (static_cast<unsigned>(v) >> 4)));
            left = static_cast<unsigned>(v) & 0x0f;
        } else if (pos == 2) {
            out.push_back(
                static_cast<unsigned char>((left << 4) | (static_cast<unsigned>(v) >> 2)));
            left = static_cast<unsigned>(v) & 0x03;
        } else {
            out.push_back(static_cast<unsigned char>((left << 6) | static_cast<unsigned>(v)));
        }
        pos = (pos + 1) % 4;
    }
    return pos == 0;
}

// The token rules, one character at a time: URL-safe alphabet, whitespace ignored, "=" only at
// the end and no more than the last group needs.
bool reference_token(std::string_view text, std::vector<unsigned char>& out) {
    out.clear();
    std::size_t symbols = 0;
    std::size_t pads = 0;
    unsigned acc = 0;
    int bits = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        const int v = (c == '+' || c == '/') ? -1 : value_of(c);
        if (v < 0 || pads != 0) return false;
        ++symbols;
        acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    const std::size_t rest = symbols % 4;
    return rest != 1 && pads <= (rest == 0 ? 0 : 4 - rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace b64 = korva::engine::crypto::b64;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> out;
    std::vector<unsigned char> again;
    std::vector<unsigned char> expected;

    const bool ok = static_cast<bool>(b64::decode(text, out, /*ascii_only=*/false));
    if (ok != reference_decode(text, expected) || (ok && out != expected)) std::abort();
    if (ok) {
        const auto encoded = b64::encode(out);
        if (!b64::decode(encoded, again) || again != out) std::abort();
    }
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (static_cast<bool>(b64::decode(text, again, /*ascii_only=*/true)) != (ok && ascii))
        std::abort();

    const bool token_ok = b64::decode_token(text, out);
    if (token_ok != reference_token(text, expected) || (token_ok && out != expected)) std::abort();
    if (token_ok && (!b64::decode_token(b64::encode(out), again) || again != out)) std::abort();

    if (b64::decode_unpadded_strict(text, out)) {
        if (b64::encode(out, b64::Alphabet::standard, false) != text) std::abort();
    }
    return 0;
}
