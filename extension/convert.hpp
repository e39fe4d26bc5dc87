// Reading arguments and building results, with one wording for every bind file: text, bytes
// and integers arrive as untyped handles (the signatures say what they accept) and are read
// here. Type errors read "<what> must be <expected>, not '<type>'".
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "korva/engine/secure.hpp"

namespace korva::ext {

// ---- views (valid while the argument lives; str and bytes are immutable) --------------------

// UTF-8 view of a str object. Lone surrogates go through "surrogatepass" into `storage`,
// which keeps equality and the position of ASCII characters intact.
inline bool utf8_view(PyObject* obj, std::string_view& out, std::string& storage) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data != nullptr) {
        out = std::string_view(data, static_cast<size_t>(size));
        return true;
    }
    PyErr_Clear();
    PyObject* encoded = PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass");
    if (encoded == nullptr) return false;
    storage.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    out = storage;
    return true;
}

// Text as UTF-8, lone surrogates passed through (one-to-one, so equality still holds; such
// text never equals what a token carries).
struct Text {
    std::string storage;
    std::string_view view;
};

inline void read_text(nanobind::handle obj, const char* what, Text& out) {
    if (!PyUnicode_Check(obj.ptr())) raise_type(what, "str", obj.ptr());
    if (!utf8_view(obj.ptr(), out.view, out.storage)) throw nanobind::python_error();
}

inline std::optional<std::string_view> read_optional_text(nanobind::handle obj, const char* what,
                                                          Text& out) {
    if (obj.is_none()) return std::nullopt;
    read_text(obj, what, out);
    return out.view;
}

// Strict UTF-8 of a str; false (no Python error set) when it holds a lone surrogate.
inline bool strict_utf8(PyObject* obj, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<size_t>(size));
    return true;
}

// Bytes of a str (strict UTF-8) or of a bytes-like object, without a copy.
class ByteView {
public:
    ByteView() = default;
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() {
        if (held_) PyBuffer_Release(&buffer_);
    }

    // False (no Python error set) for text without a UTF-8 form; TypeError for other types.
    bool read(nanobind::handle obj, const char* what, const char* expected = "str or bytes") {
        PyObject* o = obj.ptr();
        if (PyUnicode_Check(o)) return strict_utf8(o, view_);
        if (!PyObject_CheckBuffer(o)) raise_type(what, expected, o);
        if (PyObject_GetBuffer(o, &buffer_, PyBUF_SIMPLE) != 0) throw nanobind::python_error();
        held_ = true;
        view_ = std::string_view(static_cast<const char*>(buffer_.buf),
                                 static_cast<size_t>(buffer_.len));
        return true;
    }

    // As read(), with text that has no UTF-8 form a ValueError.
    void read_strict(nanobind::handle obj, const char* what) {
        if (!read(obj, what)) raise_not_utf8(what);
    }

    [[nodiscard]] std::string_view view() const noexcept { return view_; }

private:
    Py_buffer buffer_{};
    bool held_ = false;
    std::string_view view_;
};

// ---- owned copies (for work that runs with the GIL released) ---------------------------------

// Wiped, owned copy of an argument's bytes: a mutable buffer changed by another thread cannot
// race the computation, and secrets do not outlive it.
struct Buffer {
    std::vector<unsigned char> data;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&&) noexcept = default;
    Buffer& operator=(Buffer&&) noexcept = default;
    ~Buffer() { engine::secure::wipe(data); }
    [[nodiscard]] std::string_view view() const {
        return {reinterpret_cast<const char*>(data.data()), data.size()};
    }
    [[nodiscard]] std::span<const unsigned char> span() const { return data; }
    void assign(std::string_view s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        data.assign(p, p + s.size());
    }
};

inline bool copy_buffer(PyObject* obj, Buffer& out) {
    if (!PyObject_CheckBuffer(obj)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) != 0) throw nanobind::python_error();
    const auto* p = static_cast<const unsigned char*>(view.buf);
    out.data.assign(p, p + view.len);
    PyBuffer_Release(&view);
    return true;
}

// Bytes-like objects only (str refused), like the reference libraries' byte arguments.
inline void read_bytes(nanobind::handle obj, const char* what, Buffer& out) {
    if (PyUnicode_Check(obj.ptr()) || !copy_buffer(obj.ptr(), out)) {
        raise_type(what, "bytes-like", obj.ptr());
    }
}

// Text only, as strict UTF-8.
inline void read_utf8(nanobind::handle obj, const char* what, Buffer& out) {
    if (!PyUnicode_Check(obj.ptr())) raise_type(what, "str", obj.ptr());
    std::string_view v;
    if (!strict_utf8(obj.ptr(), v)) raise_not_utf8(what);
    out.assign(v);
}

// Text (as strict UTF-8) or bytes-like.
inline void read_utf8_or_bytes(nanobind::handle obj, const char* what, Buffer& out) {
    if (PyUnicode_Check(obj.ptr())) {
        std::string_view v;
        if (!strict_utf8(obj.ptr(), v)) raise_not_utf8(what);
        out.assign(v);
        return;
    }
    if (!copy_buffer(obj.ptr(), out)) raise_type(what, "str or bytes-like", obj.ptr());
}

// ---- integers --------------------------------------------------------------------------------

// A Python int clamped to the 64-bit range (a configuration may hold any int).
inline std::int64_t saturating_int(nanobind::handle obj, const char* what) {
    if (!PyLong_Check(obj.ptr())) raise_type(what, "int", obj.ptr());
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    if (v == -1 && PyErr_Occurred()) throw nanobind::python_error();
    return v;
}

// An int in [0, 2^32 - 1]; ValueError "<what> out of range" otherwise.
inline std::uint32_t read_u32(long long v, const char* what) {
    if (v < 0 || v > 0xFFFFFFFFLL) raise(PyExc_ValueError, std::string(what) + " out of range");
    return static_cast<std::uint32_t>(v);
}

// ---- results ---------------------------------------------------------------------------------

// Engine text (UTF-8, lone surrogates as produced by utf8_view) back to str.
inline nanobind::object py_text(std::string_view s) {
    PyObject* obj =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (obj == nullptr) throw nanobind::python_error();
    return nanobind::steal(obj);
}

inline nanobind::object py_optional_text(const std::optional<std::string>& s) {
    return s ? py_text(*s) : nanobind::none();
}

inline nanobind::bytes py_bytes(std::span<const unsigned char> v) {
    return nanobind::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace korva::ext
