// HMAC-SHA256, constant-time comparison, the MFA binding tag and the API key verification memo.
// All fast: the GIL stays held.
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

#include "convert.hpp"
#include "korva/engine/mac.hpp"
#include "korva/engine/secure.hpp"
#include "registry.hpp"

namespace nb = nanobind;
namespace crypto = korva::engine::crypto;

namespace {

// Bytes of a str (strict UTF-8) or of a bytes-like object, valid while this lives.
class ByteArg {
public:
    ByteArg() = default;
    ByteArg(const ByteArg&) = delete;
    ByteArg& operator=(const ByteArg&) = delete;
    ~ByteArg() {
        if (held_) PyBuffer_Release(&buffer_);
    }

    // False (with no Python error set) when the object is text without a UTF-8 form.
    // Objects of other types raise TypeError.
    bool read(nb::handle obj, const char* what) {
        PyObject* o = obj.ptr();
        if (PyUnicode_Check(o)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(o, &size);
            if (data == nullptr) {
                PyErr_Clear();
                return false;
            }
            view_ = std::string_view(data, static_cast<size_t>(size));
            return true;
        }
        if (!PyUnicode_Check(o) && PyObject_CheckBuffer(o)) {
            if (PyObject_GetBuffer(o, &buffer_, PyBUF_SIMPLE) != 0) throw nb::python_error();
            held_ = true;
            view_ = std::string_view(static_cast<const char*>(buffer_.buf),
                                     static_cast<size_t>(buffer_.len));
            return true;
        }
        PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not '%s'", what,
                     Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }

    [[nodiscard]] std::string_view view() const noexcept { return view_; }

private:
    Py_buffer buffer_{};
    bool held_ = false;
    std::string_view view_;
};

[[noreturn]] void raise_value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw nb::python_error();
}

void read_strict(nb::handle obj, const char* what, ByteArg& out) {
    if (!out.read(obj, what)) {
        raise_value_error(std::string(what) + " is not encodable as UTF-8 (lone surrogate)");
    }
}

void require_str(nb::handle obj, const char* what) {
    if (!PyUnicode_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not '%s'", what,
                     Py_TYPE(obj.ptr())->tp_name);
        throw nb::python_error();
    }
}

// Code points of a str, lone surrogates included.
std::u32string code_points(nb::handle obj, const char* what) {
    require_str(obj, what);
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
    if (!korva::ext::utf8_view(obj.ptr(), out, storage)) throw nb::python_error();
    return out;
}

[[noreturn]] void raise_engine_error(const korva::engine::Error& err) {
    PyErr_SetString(PyExc_RuntimeError, err.message.c_str());
    throw nb::python_error();
}

}  // namespace

KORVA_BIND(mac) {
    m.def(
        "hmac_sha256_hex",
        [](nb::handle key, nb::handle message) {
            ByteArg k, msg;
            read_strict(key, "key", k);
            read_strict(message, "message", msg);
            auto hex = crypto::hmac_sha256_hex(k.view(), msg.view());
            if (!hex) raise_engine_error(hex.error());
            return hex.value();
        },
        nb::arg("key"), nb::arg("message"),
        "Lower-case hex HMAC-SHA256 of message under key (text as UTF-8).");

    m.def(
        "constant_time_equal",
        [](nb::handle a, nb::handle b) {
            ByteArg x, y;
            const bool read_a = x.read(a, "a");
            const bool read_b = y.read(b, "b");
            if (!read_a || !read_b) return false;
            return korva::engine::secure::equal(x.view(), y.view());
        },
        nb::arg("a"), nb::arg("b"),
        "Whether two values are equal, compared in constant time (text as UTF-8). Text with no "
        "UTF-8 form and values of different lengths compare unequal.");

    m.def(
        "mfa_binding_tag",
        [](nb::handle secret_key, nb::handle challenge_id, nb::handle organization_id,
           nb::handle provider_id, nb::handle external_id) {
            std::string secret_storage;
            const std::string_view secret = text_view(secret_key, "secret_key", secret_storage);
            const std::u32string c = code_points(challenge_id, "challenge_id");
            const std::u32string o = code_points(organization_id, "organization_id");
            const std::u32string p = code_points(provider_id, "provider_id");
            const std::u32string e = code_points(external_id, "external_id");
            auto tag = crypto::mfa_binding_tag(secret, c, o, p, e);
            korva::engine::secure::wipe(secret_storage);
            if (!tag) raise_engine_error(tag.error());
            return tag.value();
        },
        nb::arg("secret_key"), nb::arg("challenge_id"), nb::arg("organization_id"),
        nb::arg("provider_id"), nb::arg("external_id"),
        "The hex HMAC-SHA256 tag binding a pending MFA sign-in to its external identity.");

    nb::class_<crypto::ApiKeyMemo>(
        m, "ApiKeyMemo",
        "Remembers which API key last verified against a stored hash, so a repeated request "
        "skips the slow hash check. Keeps only a keyed MAC of the key; thread-safe, bounded "
        "(least recently used entries go first).")
        .def(
            "__init__",
            [](crypto::ApiKeyMemo* self, long long capacity) {
                if (capacity < 0) raise_value_error("capacity must not be negative");
                new (self) crypto::ApiKeyMemo(static_cast<size_t>(capacity));
            },
            nb::arg("capacity") = 10000)
        .def(
            "check",
            [](crypto::ApiKeyMemo& self, nb::handle presented_key, nb::handle stored_hash) {
                std::string ks, hs;
                const std::string_view k = text_view(presented_key, "presented_key", ks);
                const std::string_view h = text_view(stored_hash, "stored_hash", hs);
                const bool hit = self.check(k, h);
                korva::engine::secure::wipe(ks);
                return hit;
            },
            nb::arg("presented_key"), nb::arg("stored_hash"),
            "Whether presented_key is the key remembered for stored_hash.")
        .def(
            "remember",
            [](crypto::ApiKeyMemo& self, nb::handle presented_key, nb::handle stored_hash) {
                std::string ks, hs;
                const std::string_view k = text_view(presented_key, "presented_key", ks);
                const std::string_view h = text_view(stored_hash, "stored_hash", hs);
                self.remember(k, h);
                korva::engine::secure::wipe(ks);
            },
            nb::arg("presented_key"), nb::arg("stored_hash"),
            "Records that presented_key verified against stored_hash.")
        .def(
            "forget",
            [](crypto::ApiKeyMemo& self, nb::handle stored_hash) {
                std::string hs;
                self.forget(text_view(stored_hash, "stored_hash", hs));
            },
            nb::arg("stored_hash"), "Drops the entry for stored_hash, if any.")
        .def("clear", &crypto::ApiKeyMemo::clear, "Drops every entry.")
        .def("__len__", &crypto::ApiKeyMemo::size);
}
