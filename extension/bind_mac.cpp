// HMAC-SHA256, constant-time comparison, the MFA binding tag and the API key verification memo.
// All fast: the GIL stays held.
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

#include "convert.hpp"
#include "errors.hpp"
#include "korva/engine/mac.hpp"
#include "korva/engine/secure.hpp"
#include "registry.hpp"

namespace nb = nanobind;
namespace crypto = korva::engine::crypto;

namespace {

using korva::ext::ByteView;

// Raises TypeError in the shared wording, e.g. "challenge_id must be str, not 'int'", so the
// helpers below only ever go on with a str object.
void require_str(nb::handle obj, const char* what) {
    if (!PyUnicode_Check(obj.ptr())) korva::ext::raise_type(what, "str", obj.ptr());
}

// Code points of a str, lone surrogates included.
std::u32string code_points(nb::handle obj, const char* what) {
    require_str(obj, what);
    // PyUnicode_AsUCS4Copy returns a fresh buffer with a trailing NUL; the length is taken from
    // PyUnicode_GET_LENGTH so the terminator stays out of the copy, and the buffer is freed once
    // copied.
    Py_UCS4* data = PyUnicode_AsUCS4Copy(obj.ptr());
    if (data == nullptr) throw nb::python_error();
    std::u32string out(reinterpret_cast<const char32_t*>(data),
                       static_cast<size_t>(PyUnicode_GET_LENGTH(obj.ptr())));
    PyMem_Free(data);
    return out;
}

// UTF-8 with lone surrogates passed through: one-to-one, which is all equality needs.
std::string_view text_view(nb::handle obj, const char* what, std::string& storage) {
    require_str(obj, what);
    std::string_view out;
    // utf8_view leaves a Python error set only when it returns false, so throwing python_error
    // carries that error (from the surrogatepass encoding) up to the caller.
    if (!korva::ext::utf8_view(obj.ptr(), out, storage)) throw nb::python_error();
    return out;
}

}  // namespace

// Registers on m the two module functions for MAC and comparison, the binding tag function and the
// ApiKeyMemo class; none of them releases the GIL.
KORVA_BIND(mac) {
    m.def(
        "hmac_sha256_hex",
        [](nb::handle key, nb::handle message) {
            ByteView k, msg;
            // read_strict turns text with a lone surrogate into a ValueError, whereas
            // constant_time_equal below treats the same input as a plain mismatch.
            k.read_strict(key, "key");
            msg.read_strict(message, "message");
            auto hex = crypto::hmac_sha256_hex(k.view(), msg.view());
            // The engine result holds either an error or the hex string; raise_error throws, so
            // the return below runs only on success.
            if (!hex) korva::ext::raise_error(hex.error());
            return hex.value();
        },
        nb::arg("key"), nb::arg("message"),
        "Lower-case hex HMAC-SHA256 of message under key (text as UTF-8).",
        nb::sig("def hmac_sha256_hex(key: str | bytes, message: str | bytes) -> str"));

    m.def(
        "constant_time_equal",
        [](nb::handle a, nb::handle b) {
            ByteView x, y;
            // Both arguments are read before either result is tested, so a TypeError for b still
            // surfaces when a is text with a lone surrogate. A str and bytes with the same UTF-8
            // form compare equal, e.g. "é" and b"\xc3\xa9".
            const bool read_a = x.read(a, "a");
            const bool read_b = y.read(b, "b");
            if (!read_a || !read_b) return false;
            return korva::engine::secure::equal(x.view(), y.view());
        },
        nb::arg("a"), nb::arg("b"),
        "Whether two values are equal, compared in constant time (text as UTF-8). Text with no "
        "UTF-8 form and values of different lengths compare unequal.",
        nb::sig("def constant_time_equal(a: str | bytes, b: str | bytes) -> bool"));

    m.def(
        "mfa_binding_tag",
        [](nb::handle secret_key, nb::handle challenge_id, nb::handle organization_id,
           nb::handle provider_id, nb::handle external_id) {
            // secret_storage is filled only when the secret holds lone surrogates; otherwise the
            // view points into the str's own UTF-8 data and no copy is made.
            std::string secret_storage;
            const std::string_view secret = text_view(secret_key, "secret_key", secret_storage);
            // The four identifiers reach the engine as code points, not UTF-8, so a lone surrogate
            // in them needs no special encoding.
            const std::u32string c = code_points(challenge_id, "challenge_id");
            const std::u32string o = code_points(organization_id, "organization_id");
            const std::u32string p = code_points(provider_id, "provider_id");
            const std::u32string e = code_points(external_id, "external_id");
            auto tag = crypto::mfa_binding_tag(secret, c, o, p, e);
            // The wipe comes before raise_error, which throws, so the copy of the secret is
            // cleared on the error path as well as on success.
            korva::engine::secure::wipe(secret_storage);
            if (!tag) korva::ext::raise_error(tag.error());
            return tag.value();
        },
        nb::arg("secret_key"), nb::arg("challenge_id"), nb::arg("organization_id"),
        nb::arg("provider_id"), nb::arg("external_id"),
        "The hex HMAC-SHA256 tag binding a pending MFA sign-in to its external identity.",
        nb::sig("def mfa_binding_tag(secret_key: str, challenge_id: str, organization_id: str, "
                "provider_id: str, external_id: str) -> str"));

    nb::class_<crypto::ApiKeyMemo>(
        m, "ApiKeyMemo",
        "Remembers which API key last verified against a stored hash, so a repeated request "
        "skips the slow hash check. Keeps only a keyed MAC of the key; thread-safe, bounded "
        "(least recently used entries go first).")
        .def(
            "__init__",
            [](crypto::ApiKeyMemo* self, long long capacity) {
                // Checked while still signed: casting -1 to size_t would give the largest size_t
                // as capacity instead of an error.
                if (capacity < 0)
                    korva::ext::raise(PyExc_ValueError, "capacity must not be negative");
                // nanobind hands __init__ uninitialized storage for the object, so the memo is
                // constructed in place there.
                new (self) crypto::ApiKeyMemo(static_cast<size_t>(capacity));
            },
            nb::arg("capacity") = 10000,
            nb::sig("def __init__(self, capacity: int = 10000) -> None"))
        .def(
            "check",
            [](crypto::ApiKeyMemo& self, nb::handle presented_key, nb::handle stored_hash) {
                std::string ks, hs;
                const std::string_view k = text_view(presented_key, "presented_key", ks);
                const std::string_view h = text_view(stored_hash, "stored_hash", hs);
                // ks holds a copy only for a key with lone surrogates; it is wiped after the
                // lookup so that copy does not linger in freed memory.
                const bool hit = self.check(k, h);
                korva::engine::secure::wipe(ks);
                return hit;
            },
            nb::arg("presented_key"), nb::arg("stored_hash"),
            "Whether presented_key is the key remembered for stored_hash.",
            nb::sig("def check(self, presented_key: str, stored_hash: str) -> bool"))
        .def(
            "remember",
            [](crypto::ApiKeyMemo& self, nb::handle presented_key, nb::handle stored_hash) {
                std::string ks, hs;
                const std::string_view k = text_view(presented_key, "presented_key", ks);
                const std::string_view h = text_view(stored_hash, "stored_hash", hs);
                // The same wipe rule as check: only the presented key's copy is cleared, after the
                // memo has recorded it.
                self.remember(k, h);
                korva::engine::secure::wipe(ks);
            },
            nb::arg("presented_key"), nb::arg("stored_hash"),
            "Records that presented_key verified against stored_hash.",
            nb::sig("def remember(self, presented_key: str, stored_hash: str) -> None"))
        .def(
            "forget",
            [](crypto::ApiKeyMemo& self, nb::handle stored_hash) {
                std::string hs;
                // hs lives until the call ends because the view passed to forget may point into
                // it.
                self.forget(text_view(stored_hash, "stored_hash", hs));
            },
            nb::arg("stored_hash"), "Drops the entry for stored_hash, if any.",
            nb::sig("def forget(self, stored_hash: str) -> None"))
        .def("clear", &crypto::ApiKeyMemo::clear, "Drops every entry.")
        .def("__len__", &crypto::ApiKeyMemo::size);
}
