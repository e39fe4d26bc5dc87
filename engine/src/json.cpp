/*
 * Parses JSON text into Value trees and writes them back as compact text. Parser is a
 * recursive-descent reader over a pointer range that records only the first error message. It
 * rejects duplicate member names, overlong nesting, malformed UTF-8, lone surrogates and numbers
 * beyond the double range, keeps integers that overflow int64 as decimal text, and reads
 * underflowing numbers as zero. The writer validates and escapes strings, optionally down to
 * ASCII, and lays out doubles in the style of Python's float repr. parse checks the byte limit
 * before any parsing starts.
 */
#include "korva/engine/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace korva::engine::json {

// Integers convert directly and doubles pass through, while any non-numeric type yields NaN, so
// every ordered comparison with it is false.
double Value::to_double() const {
    switch (type()) {
        case Type::integer:
            return static_cast<double>(as_integer());
        case Type::number:
            return as_double();
        case Type::big_integer: {
            // Outside the int64 range by construction; only the sign matters for callers that
            // compare with times, and the magnitude is kept as far as a double can.
            const std::string& d = as_big_integer().digits;
            double v = 0;
            auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
            (void)p;
            // A magnitude beyond the double range becomes an infinity with the digits' sign, so a
            // 400-digit positive integer gives +infinity.
            if (ec == std::errc::result_out_of_range) {
                return d.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity();
            }
            return v;
        }
        default:
            return std::numeric_limits<double>::quiet_NaN();
    }
}

// A linear scan that returns the first member with that name, or null when the name is missing or
// the value is not an object.
const Value* Value::find(std::string_view key) const noexcept {
    const auto* obj = std::get_if<Object>(&v_);
    if (obj == nullptr) return nullptr;
    for (const Member& m : *obj) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// Accepts only well-formed UTF-8. Overlong forms (C0, C1, E0 followed by less than A0, F0 followed
// by less than 90) are refused, as are surrogates (ED followed by more than 9F) and values above
// U+10FFFF (F4 followed by more than 8F, or F5 and up). Only the second byte has a narrowed range;
// later bytes must be 80 to BF. A sequence cut short by the end of the text fails.
bool valid_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            len = 3;
        } else if (c == 0xED) {
            len = 3;
            hi = 0x9F;  // no UTF-16 surrogates
        } else if (c == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            len = 4;
        } else if (c == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

namespace {

// Chooses one to four bytes by size. parse_string passes either a BMP value outside the surrogate
// range or a combined pair value from 0x10000 to 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class Parser {
public:
    Parser(std::string_view text, const Limits& limits)
        : p_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

    Result<Value> run() {
        Value v;
        skip_ws();
        if (!parse_value(v, 0)) return make_error(ErrorKind::invalid_input, error_);
        skip_ws();
        // Only whitespace may follow the single top-level value, so "1 2" fails here.
        if (p_ != end_) return make_error(ErrorKind::invalid_input, "Extra data after JSON value");
        return v;
    }

private:
    // Keeps the first message only, so the innermost failure, which occurs first, is what reaches
    // the caller of run.
    bool fail(const char* msg) {
        if (error_.empty()) error_ = msg;
        return false;
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Compares the whole word with the remaining text, so "tru" at the end fails here. What
    // follows the word is checked by the caller, so "trueX" fails later as extra data or a missing
    // separator.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return fail("Invalid JSON value");
        }
        p_ += word.size();
        return true;
    }

    // Containers pass depth + 1, so a top-level object or array sits at depth 1, and scalars never
    // add depth.
    bool parse_value(Value& out, std::size_t depth) {
        if (p_ == end_) return fail("Unexpected end of JSON text");
        switch (*p_) {
            case '{':
                return parse_object(out, depth + 1);
            case '[':
                return parse_array(out, depth + 1);
            case '"':
                out = Value(std::string());
                return parse_string(out.as_string());
            case 't':
                if (!literal("true")) return false;
                out = Value(true);
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = Value(false);
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = Value(nullptr);
                return true;
            default:
                return parse_number(out);
        }
    }

    bool parse_object(Value& out, std::size_t depth) {
        // With max_depth 2, "[[1]]" parses but "[[[1]]]" fails when the third bracket reaches
        // depth 3.
        if (depth > limits_.max_depth) return fail("JSON nesting too deep");
        ++p_;  // '{'
        Object members;
        members.reserve(8);  // claims sets are small; avoids regrowth on the hot path
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out = Value(std::move(members));
            return true;
        }
        while (true) {
            skip_ws();
            if (p_ == end_ || *p_ != '"') return fail("Expected a member name");
            // depth is passed unchanged to parse_value, which adds one only if the member's value
            // is itself a container.
            Member& m = members.emplace_back();  // parsed in place: no moves
            if (!parse_string(m.key)) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return fail("Expected ':' after a member name");
            ++p_;
            skip_ws();
            if (!parse_value(m.value, depth)) return false;
            skip_ws();
            if (p_ == end_) return fail("Unexpected end of JSON text");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            return fail("Expected ',' or '}' in an object");
        }
        // Duplicates are checked only after the whole object has been read, so a syntax error
        // later in the object is reported instead.
        if (has_duplicates(members)) return fail("Duplicate member name in JSON object");
        out = Value(std::move(members));
        return true;
    }

    static bool has_duplicates(const Object& members) {
        const std::size_t n = members.size();
        if (n < 16) {
            for (std::size_t i = 1; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (members[i].key == members[j].key) return true;
                }
            }
            return false;
        }
        std::vector<std::string_view> keys;
        keys.reserve(n);
        for (const Member& m : members) keys.emplace_back(m.key);
        std::sort(keys.begin(), keys.end());
        return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    }

    bool parse_array(Value& out, std::size_t depth) {
        if (depth > limits_.max_depth) return fail("JSON nesting too deep");
        ++p_;  // '['
        Array items;
        items.reserve(4);
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = Value(std::move(items));
            return true;
        }
        while (true) {
            skip_ws();
            // Each element is parsed straight into a new slot. A trailing comma, as in "[1,]",
            // makes parse_value meet ']' and fail as an invalid value.
            if (!parse_value(items.emplace_back(), depth)) return false;
            skip_ws();
            if (p_ == end_) return fail("Unexpected end of JSON text");
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            return fail("Expected ',' or ']' in an array");
        }
        out = Value(std::move(items));
        return true;
    }

    // Reads exactly four hex digits into a 16-bit value, advancing p_ as it goes.
    bool hex4(std::uint32_t& cp) {
        if (end_ - p_ < 4) return fail("Invalid \\u escape");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            cp <<= 4;
            if (c >= '0' && c <= '9') {
                cp |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                cp |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                cp |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return fail("Invalid \\u escape");
            }
        }
        return true;
    }

    bool parse_string(std::string& out) {
        ++p_;  // opening quote
        // run marks the start of raw bytes not yet copied; each escape, and the closing quote,
        // flushes them in one append after a UTF-8 check.
        const char* run = p_;
        while (true) {
            if (p_ == end_) return fail("Unterminated string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                if (!flush(out, run, p_)) return false;
                ++p_;
                return true;
            }
            // Raw bytes below 0x20 must be escaped, while bytes from 0x80 up are accepted here and
            // validated when flushed.
            if (c < 0x20) return fail("Invalid control character in string");
            if (c != '\\') {
                ++p_;
                continue;
            }
            if (!flush(out, run, p_)) return false;
            ++p_;
            if (p_ == end_) return fail("Unterminated string");
            const char e = *p_++;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("Lone surrogate in string");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                            return fail("Lone surrogate in string");
                        }
                        p_ += 2;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("Lone surrogate in string");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("Invalid escape in string");
            }
            run = p_;
        }
    }

    // Only raw text needs the check; bytes produced from escapes are appended directly by the
    // caller.
    bool flush(std::string& out, const char* from, const char* to) {
        const std::string_view chunk(from, static_cast<std::size_t>(to - from));
        if (!valid_utf8(chunk)) return fail("Invalid UTF-8 in string");
        out.append(chunk);
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // For a number that does not fit a double: whether its magnitude is below 1 (it underflows)
    // rather than above (it overflows). The explicit exponent's sign alone does not tell:
    // "1" followed by 400 zeros and "e-1" is still 1e399.
    static bool below_one(std::string_view text) {
        // For "0.001" point ends at -3, and for "123" it ends at 2. Adding the explicit exponent
        // gives the power of ten of the leading significant digit.
        std::size_t i = text.front() == '-' ? 1 : 0;
        std::int64_t point = 0;  // decimal exponent of the first significant digit
        bool seen = false;
        bool fraction = false;
        for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
            if (text[i] == '.') {
                fraction = true;
            } else if (!seen && text[i] == '0') {
                if (fraction) --point;
            } else if (!seen) {
                seen = true;
                if (fraction) --point;
            } else if (!fraction) {
                ++point;
            }
        }
        // A mantissa with no nonzero digit.
        if (!seen) return true;  // zero
        std::int64_t exponent = 0;
        bool negative = false;
        if (i < text.size()) {
            ++i;
            if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
            for (; i < text.size(); ++i) {
                // Growth stops past a billion, which still settles the sign of the sum below
                // without overflowing int64.
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
            }
        }
        return point + (negative ? -exponent : exponent) < 0;
    }

    bool parse_number(Value& out) {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !digit(*p_)) return fail("Invalid JSON value");
        if (*p_ == '0') {
            ++p_;
            // "01" is refused, while "0" and "0.5" continue.
            if (p_ != end_ && digit(*p_)) return fail("Leading zero in number");
        } else {
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) return fail("Invalid number");
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return fail("Invalid number");
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        // Numbers with no fraction or exponent try int64 first. "9223372036854775808", one past
        // INT64_MAX, fails and is kept as BigInt text of 19 digits if max_integer_digits allows
        // 19; a minus sign is not counted.
        if (integral) {
            std::int64_t i = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
            if (ec == std::errc() && ptr == text.data() + text.size()) {
                out = Value(i);
                return true;
            }
            const std::size_t digits = text.size() - (text.front() == '-' ? 1 : 0);
            if (digits > limits_.max_integer_digits) return fail("Integer too long");
            out = Value(BigInt{std::string(text)});
            return true;
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
        // from_chars reports both overflow and underflow as out_of_range, and below_one tells them
        // apart: "1e-400" reads as 0.0, while "1e400" fails.
        if (ec == std::errc::result_out_of_range) {
            if (!below_one(text)) return fail("Number out of range");
            d = text.front() == '-' ? -0.0 : 0.0;  // underflow reads as zero
        } else if (ec != std::errc() || ptr != text.data() + text.size()) {
            return fail("Invalid number");
        }
        if (!std::isfinite(d)) return fail("Number out of range");
        out = Value(d);
        return true;
    }

    const char* p_;
    const char* end_;
    const Limits& limits_;
    std::string error_;
};

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out.push_back(kHex[(unit >> 12) & 15]);
    out.push_back(kHex[(unit >> 8) & 15]);
    out.push_back(kHex[(unit >> 4) & 15]);
    out.push_back(kHex[unit & 15]);
}

Status write_value(std::string& out, const Value& v, const WriteOptions& options,
                   std::size_t depth) {
    // A fixed cap of 1000 levels, independent of the parse Limits, bounds recursion for trees
    // built in code.
    if (depth > 1000) return make_error(ErrorKind::invalid_input, "JSON nesting too deep");
    switch (v.type()) {
        case Type::null:
            out += "null";
            return Unit{};
        case Type::boolean:
            out += v.as_bool() ? "true" : "false";
            return Unit{};
        case Type::integer: {
            // 24 bytes hold any int64 in decimal; the longest, "-9223372036854775808", has 20
            // characters.
            char buf[24];
            auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v.as_integer());
            (void)ec;
            out.append(buf, ptr);
            return Unit{};
        }
        case Type::big_integer:
            // Written back verbatim from the digit text kept at parse time.
            out += v.as_big_integer().digits;
            return Unit{};
        case Type::number:
            return write_double(out, v.as_double());
        case Type::string:
            return write_string(out, v.as_string(), options);
        case Type::array: {
            out.push_back('[');
            bool first = true;
            for (const Value& item : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                if (auto st = write_value(out, item, options, depth + 1); !st) return st;
            }
            out.push_back(']');
            return Unit{};
        }
        case Type::object: {
            out.push_back('{');
            bool first = true;
            // Members are written in stored order, and keys go through write_string, so one key
            // that is not UTF-8 fails the whole write.
            for (const Member& m : v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                if (auto st = write_string(out, m.key, options); !st) return st;
                out.push_back(':');
                if (auto st = write_value(out, m.value, options, depth + 1); !st) return st;
            }
            out.push_back('}');
            return Unit{};
        }
    }
    return make_error(ErrorKind::internal, "Unknown JSON value");
}

}  // namespace

// Oversized text is refused before any byte is parsed.
Result<Value> parse(std::string_view text, const Limits& limits) {
    if (text.size() > limits.max_bytes) {
        return make_error(ErrorKind::invalid_input, "JSON text too large");
    }
    return Parser(text, limits).run();
}

// Validating first lets the ASCII-mode branch below trust every lead and continuation byte.
Status write_string(std::string& out, std::string_view text, const WriteOptions& options) {
    if (!valid_utf8(text)) return make_error(ErrorKind::invalid_input, "String is not UTF-8");
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t run = i;
        while (run < n) {
            const unsigned char c = s[run];
            // In ASCII mode bytes from 0x7F up end the run. Otherwise only control bytes, the
            // quote and the backslash end it, and UTF-8 passes through raw.
            const bool plain = options.ascii_only ? (c >= 0x20 && c < 0x7F) : (c >= 0x20);
            if (!plain || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n) break;
        const unsigned char c = s[i];
        if (c >= 0x80) {
            // Only in ASCII mode: decode one (already validated) sequence, escape as UTF-16.
            std::uint32_t cp;
            std::size_t len;
            if (c < 0xE0) {
                cp = c & 0x1F;
                len = 2;
            } else if (c < 0xF0) {
                cp = c & 0x0F;
                len = 3;
            } else {
                cp = c & 0x07;
                len = 4;
            }
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
            i += len;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                append_u_escape(out, 0xD800 | (cp >> 10));
                append_u_escape(out, 0xDC00 | (cp & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                append_u_escape(out, c);  // other control characters, and DEL in ASCII mode
        }
    }
    out.push_back('"');
    return Unit{};
}

// NaN and the infinities are refused, since JSON has no text for them.
Status write_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        return make_error(ErrorKind::invalid_input,
                          "Out of range float values are not JSON compliant");
    }
    // Shortest round-trip digits, then laid out as Python's float repr: positional notation for
    // decimal exponents from -4 to 15, scientific otherwise, always with a fractional part or
    // exponent so the text reads back as a float.
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t epos = sci.find('e');
    std::string digits;
    // digits keeps the significant digits without the point, so 123.45 gives "12345" with exponent
    // 2.
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(epos + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative) out.push_back('-');
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // For 100.0 the single digit "1" is padded with two zeros to "100.0", and for 123.45
            // the point goes after int_len 3 digits, giving "123.45".
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out.push_back('.');
                out.append(digits, int_len);
            }
        } else {
            // Small values get leading zeros: 0.001234 becomes "0." followed by two zeros and
            // "1234".
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return Unit{};
    }
    // 1e16 becomes "1e+16" and 1.5e-5 becomes "1.5e-05", with at least two exponent digits.
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out.push_back('0');
    out += std::to_string(mag);
    return Unit{};
}

// Appends to out; after a failure, whatever was written before the error stays in out.
Status write_to(std::string& out, const Value& value, const WriteOptions& options) {
    return write_value(out, value, options, 0);
}

// Starts from an empty string, so a caller only ever receives complete output.
Result<std::string> write(const Value& value, const WriteOptions& options) {
    std::string out;
    if (auto st = write_to(out, value, options); !st) return st.error();
    return out;
}

}  // namespace korva::engine::json
