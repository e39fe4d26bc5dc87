// Names and printouts for the rows of parameterised tables, so that a failing case says which
// row it is instead of showing the row's raw bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva::engine::testing {

// gtest allows only letters, digits and '_' in a name, and each name must be unique in its
// suite: the row number comes first (rows may differ only in punctuation), then the label with
// every other run of characters turned into one '_' and '*' spelled "star".
inline std::string case_name(std::size_t row, std::string_view label) {
    std::string name = (row < 10 ? "0" : "") + std::to_string(row);
    bool gap = true;
    for (char c : label) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || c == '*') {
            if (gap) name += '_';
            name += alnum ? std::string(1, c) : std::string("star");
            gap = c == '*';
        } else {
            gap = true;
        }
    }
    return name;
}

// A text in double quotes, on one line: quotes, backslashes and every byte outside printable
// ASCII escaped.
inline std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out + '"';
}

inline std::string quoted(const char* text) {
    return text == nullptr ? "null" : quoted(std::string_view(text));
}

}  // namespace korva::engine::testing
