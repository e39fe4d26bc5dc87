// Base64 as the encrypted-value formats need it: padded URL-safe output, and input read the way
// the host's lenient decoder reads it (both alphabets, stray characters skipped). Kept apart from
// the JOSE codec, whose base64url is unpadded and strict.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korva/engine/result.hpp"

namespace korva::engine::crypto::b64 {

enum class Alphabet { standard, urlsafe };

// Encodes `data`; with `pad`, the output length is a multiple of four.
std::string encode(std::span<const unsigned char> data, Alphabet alphabet = Alphabet::urlsafe,
                   bool pad = true);

// Decodes text leniently into `out` (replacing its contents): "+" "/" "-" "_" all accepted,
// other characters outside the alphabet skipped, decoding stops at a completing "=" run, and a
// last group of two or three characters needs its padding. Any byte above 0x7f is refused when
// `ascii_only` (text input) and skipped otherwise (byte input). Messages never quote the input.
Status decode(std::string_view text, std::vector<unsigned char>& out, bool ascii_only = true);

// A Fernet token's text, read as the reference implementation reads it: the URL-safe alphabet
// only, ASCII whitespace (space, tab, LF, CR, FF) ignored anywhere, and "=" only at the end and
// never more than the last group needs (none at all is fine). Unused trailing bits are ignored.
// Returns false on any other character or shape.
bool decode_token(std::string_view text, std::vector<unsigned char>& out);

// Strict unpadded standard Base64 as PHC strings carry it: every character in the alphabet,
// no padding, unused trailing bits zero. Returns false on any deviation.
bool decode_unpadded_strict(std::string_view text, std::vector<unsigned char>& out);

}  // namespace korva::engine::crypto::b64
