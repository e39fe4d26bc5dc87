// Shared helpers for the bindings: reading Python text without copies, raising errors.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace korva::ext {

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

}  // namespace korva::ext
