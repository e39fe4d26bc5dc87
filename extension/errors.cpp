/*
 * Creates the module's four exception types and turns engine errors and DPoP refusals into Python
 * exceptions. register_exceptions builds each type with PyErr_NewException as
 * korva._engine.<name>, sets it on the module and keeps a pointer in a file-level global that the
 * accessors and raise helpers read, so it must run before raise_jose or raise_refusal. Every raise
 * helper sets the Python error and then throws nb::python_error, letting nanobind carry the
 * pending exception to the caller; none returns normally. JoseError and DPoPRefusal instances also
 * get a kind or check attribute taken from the enum-to-name switches.
 */
#include "errors.hpp"

#include <string>

namespace nb = nanobind;

namespace korva::ext {

namespace {

// Null until register_exceptions runs; the helpers use them without a check.
PyObject* g_invalid_tag = nullptr;
PyObject* g_invalid_token = nullptr;
PyObject* g_jose_error = nullptr;
PyObject* g_dpop_refusal = nullptr;

const char* kind_name(engine::ErrorKind kind) noexcept {
    using engine::ErrorKind;
    switch (kind) {
        case ErrorKind::invalid_input:
            return "invalid_input";
        case ErrorKind::invalid_signature:
            return "invalid_signature";
        case ErrorKind::unsupported:
            return "unsupported";
        case ErrorKind::expired:
            return "expired";
        case ErrorKind::not_yet_valid:
            return "not_yet_valid";
        case ErrorKind::claim_invalid:
            return "claim_invalid";
        case ErrorKind::crypto_failure:
            return "crypto_failure";
        case ErrorKind::internal:
            return "internal";
    }
    // Reached only for a value outside the listed enumerators, which is then reported as internal.
    return "internal";
}

const char* check_name(engine::dpop::Check check) noexcept {
    using engine::dpop::Check;
    switch (check) {
        case Check::malformed_jwt:
            return "malformed_jwt";
        case Check::typ:
            return "typ";
        case Check::algorithm:
            return "algorithm";
        case Check::missing_jwk:
            return "missing_jwk";
        case Check::key_type:
            return "key_type";
        case Check::private_key:
            return "private_key";
        case Check::ec_mismatch:
            return "ec_mismatch";
        case Check::rsa_mismatch:
            return "rsa_mismatch";
        case Check::invalid_jwk:
            return "invalid_jwk";
        case Check::signature:
            return "signature";
        case Check::missing_claim:
            return "missing_claim";
        case Check::decode:
            return "decode";
        case Check::window:
            return "window";
        case Check::htm:
            return "htm";
        case Check::htu:
            return "htu";
        case Check::ath_required:
            return "ath_required";
        case Check::ath_mismatch:
            return "ath_mismatch";
        case Check::nonce:
            return "nonce";
        case Check::malformed:
            return "malformed";
        case Check::jti:
            return "jti";
    }
    // As above, a value outside the enumerators falls back to the generic malformed name.
    return "malformed";
}

nb::object text(std::string_view s, const char* errors) {
    // The error handler is chosen per caller: "strict" for error codes and JSON, "replace" for
    // engine messages, "surrogatepass" for refusal messages.
    PyObject* obj = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), errors);
    if (obj == nullptr) throw nb::python_error();
    return nb::steal(obj);
}

PyObject* new_exception(nb::module_& m, const char* name, PyObject* base, nb::dict attrs) {
    const std::string qualified = std::string("korva._engine.") + name;
    PyObject* type = PyErr_NewException(qualified.c_str(), base, attrs.ptr());
    if (type == nullptr) throw nb::python_error();
    m.attr(name) = nb::handle(type);  // the module keeps a reference for the process
    return type;
}

// Python's str() of a JSON value: the form a refusal shows a non-text "alg" in.
nb::object python_str_of_json(const std::string& json_text) {
    // Parses the JSON and shows Python's str of the result: the JSON 123 shows as 123, null as
    // None, true as True, and a list as Python prints it.
    nb::object value = nb::module_::import_("json").attr("loads")(text(json_text, "strict"));
    return nb::str(value);
}

}  // namespace

void register_exceptions(nb::module_& m) {
    nb::dict tag;
    tag["__doc__"] = nb::str("AES-GCM authentication failed (wrong key, AAD or data).");
    g_invalid_tag = new_exception(m, "InvalidTag", PyExc_Exception, tag);

    nb::dict token;
    token["__doc__"] = nb::str("A Fernet token was rejected (key, signature or format).");
    g_invalid_token = new_exception(m, "InvalidToken", PyExc_Exception, token);

    nb::dict jose;
    jose["__doc__"] = nb::str(
        "A token, key or JOSE structure was refused. `kind` names the reason: invalid_input, "
        "invalid_signature, unsupported, expired, not_yet_valid, claim_invalid, crypto_failure "
        "or internal. Messages never contain token or key material.");
    // A class-level default; raise_jose sets kind on each instance, which shadows this value.
    jose["kind"] = nb::str("internal");
    g_jose_error = new_exception(m, "JoseError", PyExc_ValueError, jose);

    nb::dict refusal;
    refusal["__doc__"] = nb::str(
        "A DPoP proof was refused: args are (error_code, message) and `check` names the rule "
        "that refused it. The Python layer turns it into DPoPValidationError.");
    refusal["check"] = nb::str("malformed");
    g_dpop_refusal = new_exception(m, "DPoPRefusal", PyExc_Exception, refusal);
}

PyObject* invalid_tag_type() noexcept { return g_invalid_tag; }
PyObject* invalid_token_type() noexcept { return g_invalid_token; }
PyObject* jose_error_type() noexcept { return g_jose_error; }
PyObject* dpop_refusal_type() noexcept { return g_dpop_refusal; }

void raise(PyObject* type, std::string_view message) {
    // "replace" turns bytes that are not valid UTF-8 into U+FFFD, so building the message cannot
    // itself fail on bad text.
    nb::object msg = text(message, "replace");
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}

void raise_error(const engine::Error& err, bool resource_is_memory) {
    using engine::ErrorKind;
    // Each branch calls raise, which throws, so no case falls through into the next. invalid_input
    // and unsupported become ValueError; crypto_failure becomes MemoryError only when
    // resource_is_memory is set; every other kind becomes RuntimeError.
    switch (err.kind) {
        case ErrorKind::invalid_input:
        case ErrorKind::unsupported:
            raise(PyExc_ValueError, err.message);
        case ErrorKind::crypto_failure:
            raise(resource_is_memory ? PyExc_MemoryError : PyExc_RuntimeError, err.message);
        default:
            raise(PyExc_RuntimeError, err.message);
    }
}

void raise_jose(engine::ErrorKind kind, std::string_view message) {
    nb::object msg = text(message, "replace");
    // Builds the instance with the message as its only argument and then sets kind on it;
    // PyErr_SetObject given an instance raises that instance itself, so the attribute is kept.
    nb::object exc = nb::steal(PyObject_CallOneArg(g_jose_error, msg.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    exc.attr("kind") = nb::str(kind_name(kind));
    PyErr_SetObject(g_jose_error, exc.ptr());
    throw nb::python_error();
}

void raise_jose(const engine::Error& err) { raise_jose(err.kind, err.message); }

void raise_refusal(const engine::dpop::Refusal& r) {
    nb::object message;
    // A non-text alg is reported through its Python form, e.g. alg_json "null" gives "Unsupported
    // algorithm: None".
    if (r.alg_json) {
        message =
            nb::str("Unsupported algorithm: {}").attr("format")(python_str_of_json(*r.alg_json));
    } else {
        message = text(r.message, "surrogatepass");
    }
    // The error code is decoded strictly, while the message has already been decoded with
    // surrogatepass or built from the alg.
    nb::object args = nb::make_tuple(text(r.error_code(), "strict"), message);
    nb::object exc = nb::steal(PyObject_CallObject(g_dpop_refusal, args.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    exc.attr("check") = nb::str(check_name(r.check));
    PyErr_SetObject(g_dpop_refusal, exc.ptr());
    throw nb::python_error();
}

void raise_type(const char* what, const char* expected, PyObject* obj) {
    // Gives e.g. "key must be str or bytes, not 'int'", the shared wording for every bind file.
    PyErr_Format(PyExc_TypeError, "%s must be %s, not '%s'", what, expected, Py_TYPE(obj)->tp_name);
    throw nb::python_error();
}

void raise_not_utf8(const char* what) {
    // E.g. "secret_key is not encodable as UTF-8 (lone surrogate)", raised as ValueError through
    // raise.
    raise(PyExc_ValueError, std::string(what) + " is not encodable as UTF-8 (lone surrogate)");
}

}  // namespace korva::ext
