// The engine's exceptions and the one conversion of engine failures into Python exceptions.
// Every bind file raises through these; none registers exception types of its own.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string_view>

#include "korva/engine/dpop.hpp"
#include "korva/engine/result.hpp"

namespace korva::ext {

// Creates InvalidTag, InvalidToken, JoseError and DPoPRefusal once and adds them to `m`.
void register_exceptions(nanobind::module_& m);

// The registered types (valid after register_exceptions).
PyObject* invalid_tag_type() noexcept;
PyObject* invalid_token_type() noexcept;
PyObject* jose_error_type() noexcept;
PyObject* dpop_refusal_type() noexcept;

// Sets `type(message)` (message decoded as UTF-8, invalid bytes replaced) and throws.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// A plain engine failure: invalid input and unsupported choices are ValueError, a resource
// failure (memory, threads) MemoryError when `resource_is_memory`, anything else RuntimeError.
[[noreturn]] void raise_error(const engine::Error& err, bool resource_is_memory = false);

// JoseError(message) with `kind` set to the ErrorKind's name.
[[noreturn]] void raise_jose(engine::ErrorKind kind, std::string_view message);
[[noreturn]] void raise_jose(const engine::Error& err);

// DPoPRefusal(error_code, message) with `check` set to the name of the rule that refused.
[[noreturn]] void raise_refusal(const engine::dpop::Refusal& refusal);

// TypeError "<what> must be <expected>, not '<type name>'": the one wording for arguments.
[[noreturn]] void raise_type(const char* what, const char* expected, PyObject* obj);

// ValueError "<what> is not encodable as UTF-8 (lone surrogate)": the interpreter's own codec
// error would quote the character and hold the whole value.
[[noreturn]] void raise_not_utf8(const char* what);

}  // namespace korva::ext
