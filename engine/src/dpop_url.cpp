// Mirrors urllib.parse.urlparse of CPython 3.13 for the parts DPoP compares; the unit tests
// check the two side by side on a table of awkward URLs.
#include "korva/engine/dpop_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korva::engine::dpop {

namespace {

// Every refusal in normalize_url returns this one message, so callers cannot tell which check
// rejected the URL.
constexpr std::string_view kRefused = "URL refused by the URL parser";

bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Besides letters and digits a scheme may hold '+', '-' and '.'; normalize_url also requires its
// first character to be a letter.
bool is_scheme_char(char c) noexcept {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Schemes whose last path segment urlparse splits at ";" (urllib.parse.uses_params).
bool uses_params(std::string_view scheme) noexcept {
    // A linear search over sixteen entries, called with the scheme already lowercased by
    // normalize_url.
    static constexpr std::array<std::string_view, 16> kSchemes = {
        "",     "ftp",   "hdl",   "prospero", "http", "imap", "https", "shttp",
        "rtsp", "rtsps", "rtspu", "sip",      "sips", "mms",  "sftp",  "tel"};
    return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

// Code points whose NFKC form contains one of "/?#@:" (urlsplit refuses them in a netloc).
bool expands_to_delimiter(std::uint32_t cp) noexcept {
    // std::binary_search needs this table in ascending order; an entry added out of order may
    // silently stop matching.
    static constexpr std::array<std::uint32_t, 19> kPoints = {
        0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106, 0x2A74, 0xFE13, 0xFE16,
        0xFE55, 0xFE56, 0xFE5F, 0xFE6B, 0xFF03, 0xFF0F, 0xFF1A, 0xFF1F, 0xFF20};
    return std::binary_search(kPoints.begin(), kPoints.end(), cp);
}

// Walks UTF-8 (or WTF-8) text one code point at a time; a stray byte counts as itself.
bool any_code_point(std::string_view s, bool (*pred)(std::uint32_t) noexcept) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        std::uint32_t cp = b;
        // The lead byte fixes the sequence length and keeps only its payload bits, so E2 keeps 0x2
        // and announces three bytes; bytes below C2, including lone continuation bytes, stay
        // one-byte values.
        if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07U;
        } else if (b >= 0xE0) {
            len = 3;
            cp = b & 0x0FU;
        } else if (b >= 0xC2 && b < 0xE0) {
            len = 2;
            cp = b & 0x1FU;
        }
        if (len > 1) {
            // A sequence cut off by the end of the text is tested as its lead byte alone, so the
            // walk never reads past s.size().
            if (i + len > s.size()) {
                len = 1;
                cp = b;
            } else {
                for (std::size_t k = 1; k < len; ++k) {
                    const auto cb = static_cast<unsigned char>(s[i + k]);
                    // A byte not of the form 10xxxxxx ends the sequence early: only the lead byte
                    // is consumed, and the broken byte is examined again as the start of the next
                    // value.
                    if ((cb & 0xC0U) != 0x80U) {
                        len = 1;
                        cp = b;
                        break;
                    }
                    cp = (cp << 6) | (cb & 0x3FU);
                }
            }
        }
        if (pred(cp)) return true;
        i += len;
    }
    return false;
}

bool is_ascii(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Empty fields are kept, so "a::b" gives {"a", "", "b"} and ":" gives {"", ""}. The views point
// into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// One to three digits, no leading zero, value at most 255: "0" and "255" pass, while "010", "256"
// and "" fail. The length check keeps value below 1000.
bool parse_octet(std::string_view octet) noexcept {
    if (octet.empty() || octet.size() > 3) return false;
    if (!std::all_of(octet.begin(), octet.end(), is_ascii_digit)) return false;
    if (octet.size() > 1 && octet[0] == '0') return false;
    int value = 0;
    for (char c : octet) value = value * 10 + (c - '0');
    return value <= 255;
}

bool parse_hextet(std::string_view hextet) noexcept {
    // int("", 16) fails too, so an empty hextet is refused like a bad digit.
    return !hextet.empty() && hextet.size() <= 4 &&
           std::all_of(hextet.begin(), hextet.end(), is_hex_digit);
}

// IPv6 without a scope id, following ipaddress.IPv6Address._ip_int_from_string.
bool parse_ipv6_body(std::string_view text) {
    constexpr std::size_t kHextets = 8;
    if (text.empty()) return false;
    std::vector<std::string_view> parts = split(text, ':');
    // Any IPv6 text has at least two colons, so fewer than three fields is refused; "::" splits
    // into three empty fields.
    if (parts.size() < 3) return false;
    if (parts.back().find('.') != std::string_view::npos) {
        if (!is_ipv4_address(parts.back())) return false;
        // The dotted quad stands for two hextets; their text no longer matters.
        parts.back() = "0";
        parts.emplace_back("0");
    }
    // At most nine fields: eight hextets plus one extra empty field from a "::" at either end, as
    // in "1:2:3:4:5:6:7::".
    if (parts.size() > kHextets + 1) return false;
    std::size_t skip_index = 0;
    bool have_skip = false;
    // Only interior fields are scanned. An empty one marks the "::" gap, and a second gap is
    // refused; empty first or last fields are handled below.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) {
            if (have_skip) return false;
            have_skip = true;
            skip_index = i;
        }
    }
    std::size_t parts_hi = 0;
    std::size_t parts_lo = 0;
    // For "::1" the fields are {"", "", "1"}, with the gap at 1, so hi and lo both start at 1. The
    // empty first field then drops hi to 0, leaving one hextet to check. An empty end field is
    // accepted only as part of the gap, so ":1::2" fails when hi falls from 2 to 1.
    if (have_skip) {
        parts_hi = skip_index;
        parts_lo = parts.size() - skip_index - 1;
        if (parts.front().empty()) {
            if (--parts_hi != 0) return false;
        }
        if (parts.back().empty()) {
            if (--parts_lo != 0) return false;
        }
        // The gap must stand for at least one hextet, so eight explicit hextets combined with "::"
        // are refused.
        if (parts_hi + parts_lo >= kHextets) return false;
    } else {
        // Without a gap, exactly eight non-empty fields are required.
        if (parts.size() != kHextets) return false;
        if (parts.front().empty() || parts.back().empty()) return false;
        parts_hi = parts.size();
    }
    // Only the hextets on either side of the gap are parsed; the empty gap fields are skipped.
    for (std::size_t i = 0; i < parts_hi; ++i) {
        if (!parse_hextet(parts[i])) return false;
    }
    for (std::size_t i = parts.size() - parts_lo; i < parts.size(); ++i) {
        if (!parse_hextet(parts[i])) return false;
    }
    return true;
}

// urllib.parse._check_bracketed_host: an IPvFuture literal or an IPv6 address.
bool valid_bracketed_host(std::string_view host) {
    // IPvFuture needs 'v', at least one hex digit, a dot and at least one further character of any
    // kind: "v1.x" passes, while "v.x" and "v1." fail.
    if (!host.empty() && host[0] == 'v') {
        // \Av[a-fA-F0-9]+\..+\Z
        std::size_t i = 1;
        while (i < host.size() && is_hex_digit(host[i])) ++i;
        return i > 1 && i < host.size() && host[i] == '.' && i + 1 < host.size();
    }
    if (is_ipv4_address(host)) return false;  // "An IPv4 address cannot be in brackets"
    // The host may carry a "%scope" suffix, which is_ipv6_address accepts.
    return is_ipv6_address(host);
}

}  // namespace

// Walks the dot-separated fields without allocating. A fifth field stops the walk at once, and a
// trailing dot leaves an empty octet that parse_octet refuses, so "1.2.3.4." fails, as does
// "1.2.3".
bool is_ipv4_address(std::string_view host) noexcept {
    if (host.empty()) return false;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = host.find('.', start);
        const std::string_view octet = host.substr(
            start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (++count > 4 || !parse_octet(octet)) return false;
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return count == 4;
}

// Only the part before the first '%' is parsed as the address, so "fe80::1%eth0" is checked as
// "fe80::1"; the scope itself must be non-empty and hold no further '%'.
bool is_ipv6_address(std::string_view host) noexcept {
    try {
        const std::size_t pct = host.find('%');
        if (pct != std::string_view::npos) {
            const std::string_view scope = host.substr(pct + 1);
            if (scope.empty() || scope.find('%') != std::string_view::npos) return false;
            host = host.substr(0, pct);
        }
        return parse_ipv6_body(host);
    } catch (...) {  // allocation failure
        return false;
    }
}

Result<std::string> normalize_url(std::string_view input) {
    // Leading C0 controls and spaces go; tab, CR and LF go everywhere.
    std::size_t lead = 0;
    while (lead < input.size() && static_cast<unsigned char>(input[lead]) <= 0x20) ++lead;
    std::string url;
    url.reserve(input.size() - lead);
    for (std::size_t i = lead; i < input.size(); ++i) {
        const char c = input[i];
        if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);
    }
    std::string_view rest = url;

    std::string scheme;
    // A scheme is taken only when the text before the first ':' is non-empty, starts with a letter
    // and holds only scheme characters; for "1x:y" the whole string stays in rest.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0]) &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon),
                    is_scheme_char)) {
        scheme.assign(rest.substr(0, colon));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        });
        rest.remove_prefix(colon + 1);
    }

    std::string_view netloc;
    // The netloc runs from after "//" to the first '/', '?' or '#', or to the end, and userinfo
    // and port stay in it unchanged.
    if (rest.starts_with("//")) {
        const std::size_t delim = std::min(rest.find_first_of("/?#", 2), rest.size());
        netloc = rest.substr(2, delim - 2);
        rest.remove_prefix(delim);
        const std::size_t open = netloc.find('[');
        const bool has_open = open != std::string_view::npos;
        const bool has_close = netloc.find(']') != std::string_view::npos;
        if (has_open != has_close)
            return make_error(ErrorKind::invalid_input, std::string(kRefused));
        if (has_open) {
            // Only the text between the first '[' and the ']' after it is checked as a bracketed
            // host.
            std::string_view host = netloc.substr(open + 1);
            host = host.substr(0, std::min(host.find(']'), host.size()));
            if (!valid_bracketed_host(host)) {
                return make_error(ErrorKind::invalid_input, std::string(kRefused));
            }
        }
    }

    std::string_view path = rest;
    // Query and fragment never reach the output; the path ends at whichever of '?' or '#' comes
    // first.
    path = path.substr(0, std::min(path.find('#'), path.size()));
    path = path.substr(0, std::min(path.find('?'), path.size()));

    // The code-point scan runs only for a netloc with non-ASCII bytes, because every table entry
    // lies above the ASCII range.
    if (!netloc.empty() && !is_ascii(netloc) && any_code_point(netloc, expands_to_delimiter)) {
        return make_error(ErrorKind::invalid_input, std::string(kRefused));
    }

    // Parameters are cut from the last segment only. For "/a;x/b;y" the search starts at the last
    // '/', index 4, finds ';' at 6 and keeps "/a;x/b". With no '/' at all, as in "a;b", the first
    // ';' ends the path, leaving "a".
    if (uses_params(scheme) && path.find(';') != std::string_view::npos) {
        const std::size_t slash = path.rfind('/');
        const std::size_t semi =
            slash == std::string_view::npos ? path.find(';') : path.find(';', slash);
        if (semi != std::string_view::npos) path = path.substr(0, semi);
    }

    std::string out;
    out.reserve(scheme.size() + 3 + netloc.size() + path.size());
    out.append(scheme).append("://").append(netloc).append(path);
    return out;
}

}  // namespace korva::engine::dpop
