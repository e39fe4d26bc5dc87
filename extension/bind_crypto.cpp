// Encryption at rest (AES-256-GCM, Fernet), PBKDF2, and secret hashing (bcrypt, Argon2).
// Hashing and key derivation run with the GIL released; inputs are copied first, so a mutable
// buffer changed by another thread cannot race the computation.
#include <nanobind/stl/string.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "korva/engine/aead.hpp"
#include "korva/engine/argon2.hpp"
#include "korva/engine/bcrypt.hpp"
#include "korva/engine/crypto_base64.hpp"
#include "korva/engine/fernet.hpp"
#include "korva/engine/kdf.hpp"
#include "korva/engine/random.hpp"
#include "korva/engine/secure.hpp"
#include "registry.hpp"

namespace nb = nanobind;
namespace crypto = korva::engine::crypto;
using korva::engine::Error;
using korva::engine::ErrorKind;
using korva::ext::Buffer;
using korva::ext::raise;
using korva::ext::raise_error;
using korva::ext::read_bytes;
using korva::ext::read_u32;
using korva::ext::read_utf8;
using korva::ext::read_utf8_or_bytes;

namespace {

// As the host's lenient decoder takes input: ASCII-only text, or any bytes-like object.
void read_b64_input(nb::handle obj, Buffer& out, bool& ascii_only) {
    // A str is accepted only when every character is ASCII; for such a string the UTF-8 form is
    // the characters byte for byte, so the decoder sees the same bytes either way.
    if (PyUnicode_Check(obj.ptr())) {
        if (!PyUnicode_IS_ASCII(obj.ptr()))
            raise(PyExc_ValueError, "string argument should contain only ASCII characters");
        Py_ssize_t size = 0;
        // PyUnicode_AsUTF8AndSize returns storage owned by the str object, so the bytes are copied
        // into out at once and out does not depend on the str; a null return means a Python
        // exception is already set.
        const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
        if (data == nullptr) throw nb::python_error();
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        out.data.assign(p, p + size);
        // The flag records which input path was taken and is passed on as the decoder's third
        // argument.
        ascii_only = true;
        return;
    }
    // Anything that is neither a str nor a buffer copy_buffer accepts gets a TypeError naming its
    // type; for example, an int argument yields "... not 'int'".
    if (!copy_buffer(obj.ptr(), out)) {
        PyErr_Format(PyExc_TypeError,
                     "argument should be a bytes-like object or ASCII string, not '%s'",
                     Py_TYPE(obj.ptr())->tp_name);
        throw nb::python_error();
    }
    ascii_only = false;
}

// None and an empty buffer differ: None reaches the engine as std::nullopt, while b"" reaches it
// as an empty span.
std::optional<Buffer> read_aad(nb::handle obj) {
    if (obj.is_none()) return std::nullopt;
    Buffer b;
    read_bytes(obj, "associated_data", b);
    return b;
}

// Decrypted bytes as str, then wiped. The codec's own error would quote plaintext bytes, so an
// invalid sequence gets a fixed message.
nb::object plaintext_to_str(std::vector<unsigned char>& plain) {
    // Decoding runs before the wipe, so the vector is cleared whether decoding succeeds or fails;
    // after success the plaintext lives only in the new str.
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(plain.data()),
                                          static_cast<Py_ssize_t>(plain.size()), "strict");
    korva::engine::secure::wipe(plain);
    if (text == nullptr) {
        // The pending UnicodeDecodeError is discarded before the ValueError is raised.
        PyErr_Clear();
        raise(PyExc_ValueError, "decrypted data is not valid UTF-8 text");
    }
    return nb::steal(text);
}

// "v{version}:{payload}" split the way ENCRYPTED_PATTERN (r"^v(\d+):(.+)$", re.match) splits it,
// without the regex engine's full scan: version digits are any Unicode decimal digits, the
// payload runs to the first line break, and a line break is allowed only as the last character.
nb::object split_versioned(nb::handle obj) {
    // Returns None for any text outside the format and raises TypeError only for a non-str
    // argument.
    PyObject* text = obj.ptr();
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "expected string, got '%s'", Py_TYPE(text)->tp_name);
        throw nb::python_error();
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    // The shortest text that can match is four characters, as in "v1:x": the 'v', one digit, the
    // colon and one payload character.
    if (n < 4 || PyUnicode_READ(kind, data, 0) != 'v') return nb::none();
    Py_ssize_t i = 1;
    while (i < n && Py_UNICODE_ISDECIMAL(PyUnicode_READ(kind, data, i))) ++i;
    // i == 1 means no digit followed the 'v', and i >= n means the digits ran to the end with no
    // colon. For "v12:abc" the loop stops at i = 3, where ':' sits, so the payload starts at 4.
    if (i == 1 || i >= n || PyUnicode_READ(kind, data, i) != ':') return nb::none();
    const Py_ssize_t start = i + 1;
    // The search runs forward from the payload start; -1 means no line break and -2 means a Python
    // error.
    const Py_ssize_t newline = PyUnicode_FindChar(text, '\n', start, n, 1);
    if (newline == -2) throw nb::python_error();
    const Py_ssize_t end = newline < 0 ? n : newline;
    // For "v1:abc\n", end is 6 and the payload is "abc". "v1:ab\ncd" is refused because its line
    // break is not last, and "v1:\n" is refused because the payload would be empty.
    if (end == start || (newline >= 0 && newline != n - 1)) return nb::none();
    nb::object digits = nb::steal(PyUnicode_Substring(text, 1, i));
    if (!digits.is_valid()) throw nb::python_error();
    // Base 10 conversion accepts any Unicode decimal digits, as \d does, and ignores leading
    // zeros, so "v007:x" yields version 7.
    nb::object version = nb::steal(PyLong_FromUnicodeObject(digits.ptr(), 10));
    if (!version.is_valid()) throw nb::python_error();
    nb::object payload = nb::steal(PyUnicode_Substring(text, start, end));
    if (!payload.is_valid()) throw nb::python_error();
    return nb::make_tuple(version, payload);
}

// Maps the parsed variant to its PHC prefix name; the default branch returns "argon2id".
const char* variant_name(crypto::argon2::Variant v) {
    switch (v) {
        case crypto::argon2::Variant::d:
            return "argon2d";
        case crypto::argon2::Variant::i:
            return "argon2i";
        default:
            return "argon2id";
    }
}

// The engine objects come only from fallible factories, so these holders are filled by placement
// new in __init__ after the factory succeeds; if it fails, nothing is constructed in self.
struct PyAesGcm {
    crypto::AesGcm impl;
};

struct PyFernet {
    crypto::Fernet impl;
};

}  // namespace

// Registers the crypto functions and classes on module m.
KORVA_BIND(crypto) {
    m.def(
        "crypto_urlsafe_b64decode",
        [](nb::handle data) {
            Buffer in;
            bool ascii_only = true;
            read_b64_input(data, in, ascii_only);
            std::vector<unsigned char> out;
            // Any decoding failure becomes a ValueError carrying the engine's message.
            const auto st = crypto::b64::decode(in.view(), out, ascii_only);
            if (!st) raise(PyExc_ValueError, st.error().message);
            // The bytes object holds its own storage, so the decoded vector can be wiped right
            // after and the returned value keeps the data.
            nb::bytes result = korva::ext::py_bytes(out);
            korva::engine::secure::wipe(out);
            return result;
        },
        nb::arg("data"),
        "URL-safe Base64 decoding with the host's lenient rules (both alphabets, padding "
        "required, stray characters skipped).",
        nb::sig("def crypto_urlsafe_b64decode(data: str | collections.abc.Buffer) -> bytes"));

    m.def("split_versioned", &split_versioned, nb::arg("text"),
          "(version, payload) of a \"v{version}:{payload}\" text, or None when it is outside "
          "the format; the same answer as ENCRYPTED_PATTERN.match.",
          nb::sig("def split_versioned(text: str) -> tuple[int, str] | None"));

    m.def(
        "generate_encryption_key",
        [] {
            // 32 random bytes encode as 11 four-character groups, giving 44 characters with one
            // '=' of padding; an engine failure is raised through raise_error.
            auto key = crypto::generate_key_text();
            if (!key) raise_error(key.error());
            return std::move(key).value();
        },
        "A new random 32-byte key as padded URL-safe Base64 (44 characters).");

    nb::class_<PyAesGcm>(m, "AesGcm", "AES-256-GCM under one 32-byte key.")
        .def(
            "__init__",
            [](PyAesGcm* self, nb::handle key) {
                Buffer raw;
                // The key is read as raw bytes; create decides whether they form a usable key, and
                // self stays unconstructed unless it does.
                read_bytes(key, "key", raw);
                auto made = crypto::AesGcm::create(raw.span());
                if (!made) raise_error(made.error());
                new (self) PyAesGcm{std::move(made).value()};
            },
            nb::arg("key"), nb::sig("def __init__(self, key: collections.abc.Buffer) -> None"))
        .def(
            "seal",
            [](const PyAesGcm& self, nb::handle plaintext, nb::handle aad) {
                Buffer data;
                // The plaintext is taken as text, per the signature, and read into a local copy.
                read_utf8(plaintext, "plaintext", data);
                const auto ad = read_aad(aad);
                // Two separate calls are needed because a conditional expression cannot pick
                // between a span and std::nullopt, which have no common type.
                auto sealed = ad ? self.impl.seal(data.span(), ad->span())
                                 : self.impl.seal(data.span(), std::nullopt);
                if (!sealed) raise_error(sealed.error());
                // The sealed bytes are returned as URL-safe Base64 text, which open does not
                // accept directly: callers must decode it first, for example with
                // crypto_urlsafe_b64decode.
                return crypto::b64::encode(sealed.value(), crypto::b64::Alphabet::urlsafe, true);
            },
            nb::arg("plaintext"), nb::arg("aad").none() = nb::none(),
            "Encrypts with a fresh nonce; returns URL-safe Base64 of nonce, ciphertext and tag.",
            nb::sig(
                "def seal(self, plaintext: str, aad: collections.abc.Buffer | None = None) -> str"))
        .def(
            "open",
            [](const PyAesGcm& self, nb::handle sealed, nb::handle aad) {
                Buffer data;
                // Takes the raw sealed bytes; the aad must match what seal was given, and None is
                // not the same as b"".
                read_bytes(sealed, "data", data);
                const auto ad = read_aad(aad);
                auto plain = ad ? self.impl.open(data.span(), ad->span())
                                : self.impl.open(data.span(), std::nullopt);
                if (!plain) {
                    // A failed authentication becomes InvalidTag with an empty message; every
                    // other engine error goes through raise_error.
                    if (plain.error().kind == ErrorKind::invalid_signature)
                        raise(korva::ext::invalid_tag_type(), "");
                    raise_error(plain.error());
                }
                // plain is a non-const local, so plaintext_to_str can wipe its vector in place.
                return plaintext_to_str(plain.value());
            },
            nb::arg("data"), nb::arg("aad").none() = nb::none(),
            "Decrypts nonce || ciphertext || tag to text; raises InvalidTag when authentication "
            "fails, ValueError when the plaintext is not UTF-8.",
            nb::sig("def open(self, data: collections.abc.Buffer, aad: collections.abc.Buffer | "
                    "None = None) -> str"));

    nb::class_<PyFernet>(m, "Fernet", "Fernet tokens under one key (no time-to-live).")
        .def(
            "__init__",
            [](PyFernet* self, nb::handle key) {
                // The key is read as the UTF-8 bytes of its text, so characters beyond ASCII
                // are skipped like any other character outside the alphabet.
                Buffer in;
                // The key may be given as text or as bytes.
                read_utf8_or_bytes(key, "key", in);
                auto made = crypto::Fernet::from_key_text(in.view(), /*ascii_only=*/false);
                if (!made) raise_error(made.error());
                new (self) PyFernet{std::move(made).value()};
            },
            nb::arg("key"),
            nb::sig("def __init__(self, key: str | collections.abc.Buffer) -> None"))
        .def(
            "encrypt",
            [](const PyFernet& self, nb::handle data) {
                Buffer in;
                read_utf8(data, "data", in);
                // Each call takes the current time and a fresh IV inside the engine, so encrypting
                // the same text twice gives different tokens.
                auto token = self.impl.encrypt(in.span());
                if (!token) raise_error(token.error());
                return std::move(token).value();
            },
            nb::arg("data"), "A new token (current time, fresh IV) as text.",
            nb::sig("def encrypt(self, data: str) -> str"))
        .def(
            "_encrypt_at",
            [](const PyFernet& self, nb::handle data, std::uint64_t timestamp, nb::handle iv) {
                Buffer in;
                Buffer iv_bytes;
                read_utf8(data, "data", in);
                read_bytes(iv, "iv", iv_bytes);
                // The fixed-extent span below reads exactly kIvSize bytes from the buffer, so any
                // other length is refused first.
                if (iv_bytes.data.size() != crypto::Fernet::kIvSize)
                    raise(PyExc_ValueError, "iv must be 16 bytes");
                auto token =
                    self.impl.encrypt_at(in.span(), timestamp,
                                         std::span<const unsigned char, crypto::Fernet::kIvSize>(
                                             iv_bytes.data.data(), 16));
                if (!token) raise_error(token.error());
                return std::move(token).value();
            },
            nb::arg("data"), nb::arg("timestamp"), nb::arg("iv"),
            "Deterministic token for known-answer tests.",
            nb::sig("def _encrypt_at(self, data: str, timestamp: int, iv: collections.abc.Buffer) "
                    "-> str"))
        .def(
            "decrypt",
            [](const PyFernet& self, nb::handle token) {
                Buffer in;
                // A str token must be strict UTF-8, so a str with a lone surrogate raises
                // InvalidToken instead of an encoding error; other objects are read as bytes.
                if (PyUnicode_Check(token.ptr())) {
                    std::string_view text;
                    if (!korva::ext::strict_utf8(token.ptr(), text)) {
                        raise(korva::ext::invalid_token_type(), "");
                    }
                    // The text is copied into the local buffer.
                    in.assign(text);
                } else {
                    read_bytes(token, "token", in);
                }
                auto plain = self.impl.decrypt(in.view());
                // Every decryption failure becomes the same InvalidToken with an empty message, so
                // callers cannot tell a bad signature from a bad format.
                if (!plain) raise(korva::ext::invalid_token_type(), "");
                return plaintext_to_str(plain.value());
            },
            nb::arg("token"),
            "The plaintext of a token as text; raises InvalidToken when the token is rejected, "
            "ValueError when the plaintext is not UTF-8.",
            nb::sig("def decrypt(self, token: str | collections.abc.Buffer) -> str"));

    m.def(
        "pbkdf2_hmac_sha256",
        [](nb::handle password, nb::handle salt, long long iterations, long long length) {
            Buffer pw;
            Buffer s;
            read_bytes(password, "password", pw);
            read_bytes(salt, "salt", s);
            // Both counts are checked as signed values before the casts below; without this,
            // iterations = -1 would become 2**64 - 1 as uint64.
            if (iterations < 1) raise(PyExc_ValueError, "iterations must be at least 1");
            if (length < 1) raise(PyExc_ValueError, "length must be at least 1");
            // Declared outside the release scope so that the result outlives it; it is assigned
            // while the GIL is released and read after the GIL is taken back.
            korva::engine::Result<std::vector<unsigned char>> out = Error{ErrorKind::internal, ""};
            {
                nb::gil_scoped_release release;
                out = crypto::pbkdf2_hmac_sha256(pw.span(), s.span(),
                                                 static_cast<std::uint64_t>(iterations),
                                                 static_cast<std::size_t>(length));
            }
            // Errors and the bytes object are produced only after the GIL is held again, since
            // both create Python objects.
            if (!out) raise_error(out.error());
            nb::bytes result = korva::ext::py_bytes(out.value());
            // Only the vector is wiped; the returned bytes keep the derived key.
            korva::engine::secure::wipe(out.value());
            return result;
        },
        nb::arg("password"), nb::arg("salt"), nb::arg("iterations"), nb::arg("length") = 32,
        "PBKDF2 with HMAC-SHA256 (GIL released).",
        nb::sig("def pbkdf2_hmac_sha256(password: collections.abc.Buffer, salt: "
                "collections.abc.Buffer, iterations: int, length: int = 32) -> bytes"));

    m.def(
        "bcrypt_hash",
        [](nb::handle password, int rounds) {
            Buffer pw;
            // The password is copied into pw before the GIL is released.
            read_bytes(password, "password", pw);
            korva::engine::Result<std::string> out = Error{ErrorKind::internal, ""};
            {
                nb::gil_scoped_release release;
                // The engine enforces the input rules in the docstring (at most 72 bytes, no NUL)
                // and the limits on rounds; its error becomes an exception after the GIL returns.
                out = crypto::bcrypt::hash(pw.view(), rounds);
            }
            if (!out) raise_error(out.error());
            return std::move(out).value();
        },
        nb::arg("password"), nb::arg("rounds"),
        "A new \"$2b$\" bcrypt hash (GIL released). Input: at most 72 bytes, no NUL.",
        nb::sig("def bcrypt_hash(password: collections.abc.Buffer, rounds: int) -> str"));

    m.def(
        "bcrypt_verify",
        [](nb::handle password, nb::handle hashed) {
            Buffer pw;
            Buffer h;
            read_bytes(password, "password", pw);
            // The stored hash may be given as text or as bytes.
            read_utf8_or_bytes(hashed, "hashed_password", h);
            korva::engine::Result<bool> out = Error{ErrorKind::internal, ""};
            {
                nb::gil_scoped_release release;
                // A mismatch returns false; only a malformed hash or an unusable input produces an
                // error.
                out = crypto::bcrypt::verify(pw.view(), h.view());
            }
            if (!out) raise_error(out.error());
            return out.value();
        },
        nb::arg("password"), nb::arg("hashed_password"),
        "Whether the input matches a \"$2a$\", \"$2b$\" or \"$2y$\" hash (GIL released); "
        "ValueError for a malformed hash or an unusable input.",
        nb::sig("def bcrypt_verify(password: collections.abc.Buffer, hashed_password: str | "
                "collections.abc.Buffer) -> bool"));

    m.def(
        "argon2id_hash",
        [](nb::handle password, long long time_cost, long long memory_cost, long long parallelism,
           long long salt_len, long long hash_len) {
            Buffer pw;
            read_bytes(password, "password", pw);
            // Positional initialisation must follow the field order of Costs. Braced initialisers
            // run left to right, so when several values are invalid, the error for time_cost comes
            // first.
            crypto::argon2::Costs costs{
                read_u32(time_cost, "time_cost"), read_u32(memory_cost, "memory_cost"),
                read_u32(parallelism, "parallelism"), read_u32(salt_len, "salt_len"),
                read_u32(hash_len, "hash_len")};
            korva::engine::Result<std::string> out = Error{ErrorKind::internal, ""};
            {
                nb::gil_scoped_release release;
                // hash_id draws the salt itself, salt_len bytes long, as the docstring says.
                out = crypto::argon2::hash_id(pw.view(), costs);
            }
            if (!out) raise_error(out.error());
            return std::move(out).value();
        },
        nb::arg("password"), nb::arg("time_cost"), nb::arg("memory_cost"), nb::arg("parallelism"),
        nb::arg("salt_len") = 16, nb::arg("hash_len") = 32,
        "A new Argon2id (v=19) PHC string with a fresh salt (GIL released); ValueError for "
        "costs past what verification accepts (2 GiB, 100 passes, 64 lanes, 8 GiB-passes).",
        nb::sig("def argon2id_hash(password: collections.abc.Buffer, time_cost: int, memory_cost: "
                "int, parallelism: int, salt_len: int = 16, hash_len: int = 32) -> str"));

    m.def(
        "argon2_verify",
        [](nb::handle hashed, nb::handle password) {
            Buffer h;
            Buffer pw;
            // The hash may be text or bytes; the variant is taken from its prefix.
            read_utf8_or_bytes(hashed, "hash", h);
            read_bytes(password, "password", pw);
            korva::engine::Result<bool> out = Error{ErrorKind::internal, ""};
            {
                nb::gil_scoped_release release;
                out = crypto::argon2::verify(h.view(), pw.view());
            }
            if (!out) raise_error(out.error(), /*resource_is_memory=*/true);
            return out.value();
        },
        nb::arg("hash"), nb::arg("password"),
        "Whether the password matches an Argon2 PHC string (variant from its prefix; GIL "
        "released); False without running Argon2 when the string asks for more than 2 GiB, 100 "
        "passes, 64 lanes or 8 GiB-passes; ValueError when the string is not a usable Argon2 "
        "hash.",
        nb::sig("def argon2_verify(hash: str | collections.abc.Buffer, password: "
                "collections.abc.Buffer) -> bool"));

    m.def(
        "argon2_parameters",
        [](nb::handle hashed) {
            Buffer h;
            read_utf8_or_bytes(hashed, "hash", h);
            // parse only reads the string and runs no Argon2, so the GIL stays held.
            auto p = crypto::argon2::parse(h.view());
            if (!p) raise_error(p.error());
            const auto& v = p.value();
            // Note the tuple order: memory_cost comes before time_cost, while argon2id_hash takes
            // time_cost first.
            return nb::make_tuple(variant_name(v.variant), v.version, v.memory_cost, v.time_cost,
                                  v.parallelism, v.salt_length, v.hash_length);
        },
        nb::arg("hash"),
        "(variant, version, memory_cost, time_cost, parallelism, salt_len, hash_len) of an "
        "Argon2 PHC string; ValueError when it is malformed.",
        nb::sig("def argon2_parameters(hash: str | collections.abc.Buffer) -> tuple[str, int, int, "
                "int, int, int, int]"));

    m.def(
        "hash_cost_over_bound",
        [](nb::handle hashed) -> nb::object {
            Buffer h;
            read_utf8_or_bytes(hashed, "hash", h);
            const std::string_view text = h.view();
            // Text starting with "$argon2" goes to the Argon2 parser; anything else is tried as
            // bcrypt.
            if (text.starts_with("$argon2")) {
                auto p = crypto::argon2::parse(text);
                // A malformed hash gives None, not an error; only well-formed hashes over the
                // bound are reported.
                if (!p) return nb::none();
                const auto& v = p.value();
                if (crypto::argon2::within_bounds(v.memory_cost, v.time_cost, v.parallelism))
                    return nb::none();
                // The cost text has the form "m=65536,t=3,p=4": the memory, time and parallelism
                // values joined with commas.
                const std::string cost = "m=" + std::to_string(v.memory_cost) +
                                         ",t=" + std::to_string(v.time_cost) +
                                         ",p=" + std::to_string(v.parallelism);
                return nb::make_tuple(variant_name(v.variant), cost);
            }
            auto p = crypto::bcrypt::parse(text);
            // A parse failure or a cost within kMaxVerifyCost gives None; a cost c above it gives
            // ("bcrypt", "cost c").
            if (!p || p.value().cost <= crypto::bcrypt::kMaxVerifyCost) return nb::none();
            return nb::make_tuple("bcrypt", "cost " + std::to_string(p.value().cost));
        },
        nb::arg("hash"),
        "(algorithm, costs) of a well-formed bcrypt or Argon2 hash whose costs are above what "
        "one verification may run (such a hash never verifies), else None.",
        nb::sig("def hash_cost_over_bound(hash: str | collections.abc.Buffer) -> tuple[str, str] | "
                "None"));
}
