// JOSE: JWT signing and verification with claim checks, JWK keys, thumbprints and the DPoP
// access-token hash. Claims go straight between Python objects and the engine's JSON values
// (no json module round trip); signing and verifying run with the GIL released.
#include <Python.h>
// clang-format off
#include <datetime.h>
// clang-format on
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "korva/engine/claims.hpp"
#include "korva/engine/json.hpp"
#include "korva/engine/jwk.hpp"
#include "korva/engine/jws.hpp"
#include "korva/engine/secure.hpp"
#include "registry.hpp"

namespace nb = nanobind;
namespace json = korva::engine::json;
namespace jwk = korva::engine::jwk;
namespace jws = korva::engine::jws;
namespace claims = korva::engine::claims;
using korva::engine::Error;
using korva::engine::ErrorKind;

namespace {

using korva::ext::raise_jose;

// Python objects nest no deeper than tokens may.
constexpr int kMaxDepth = 128;

// Always throws: sets a TypeError from a printf-style format whose single %s receives the type
// name of obj, then hands it to nanobind as the pending Python error.
[[noreturn]] void raise_type_format(const char* format, PyObject* obj) {
    PyErr_Format(PyExc_TypeError, format, Py_TYPE(obj)->tp_name);
    throw nb::python_error();
}

// ---- Python -> JSON --------------------------------------------------------------------------

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Shifts the year to start in March so the leap day falls at the end of the counted year.
    // Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080; 4*146097 +
    // 135080 - 719468 = 0. For 2000-03-01: era 5, yoe 0, doy 0, giving 730485 - 719468 = 11017
    // days.
    y -= m <= 2;
    // Subtracting 399 before dividing makes the division round toward negative infinity for years
    // before 0, so each 400-year era begins on a whole era boundary.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Division rounded toward negative infinity, where C++ '/' truncates toward zero. For a = -1500000
// and b = 1000000, q is -1 and the remainder -500000 is nonzero with opposite signs, so the result
// is -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A datetime as a NumericDate: whole seconds since the epoch, fractions dropped; a naive
// datetime is read as UTC.
std::int64_t numeric_date(PyObject* dt) {
    // Builds microseconds since the epoch from the date and clock fields as if the datetime were
    // UTC; the offset is removed below.
    std::int64_t us = (days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt),
                                       PyDateTime_GET_DAY(dt)) *
                           86400 +
                       PyDateTime_DATE_GET_HOUR(dt) * 3600 + PyDateTime_DATE_GET_MINUTE(dt) * 60 +
                       PyDateTime_DATE_GET_SECOND(dt)) *
                          1000000 +
                      PyDateTime_DATE_GET_MICROSECOND(dt);
    // Calls the Python method, so a tzinfo subclass can run arbitrary code or fail; a NULL result
    // becomes the pending Python error.
    nb::object offset = nb::steal(PyObject_CallMethod(dt, "utcoffset", nullptr));
    if (!offset.is_valid()) throw nb::python_error();
    // None means the datetime is naive, so the fields are taken as UTC unchanged.
    if (!offset.is_none()) {
        if (!PyDelta_Check(offset.ptr()))
            raise_type_format("utcoffset() returned '%s'", offset.ptr());
        // timedelta keeps days possibly negative and seconds in 0..86399, so -05:00 arrives as
        // days=-1, seconds=68400, i.e. -18000 s; subtracting it turns 07:00-05:00 into 12:00 UTC.
        us -= (static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(offset.ptr())) * 86400 +
               PyDateTime_DELTA_GET_SECONDS(offset.ptr())) *
                  1000000 +
              PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
    }
    // Floors rather than truncates so a moment 1.5 s before the epoch yields -2, keeping fractions
    // dropped in the same direction on both sides of zero.
    return floor_div(us, 1000000);
}

// Copies the str's UTF-8 text; a str holding lone surrogates cannot be encoded and raises the
// pending Python error.
std::string utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw nb::python_error();
    return {data, static_cast<std::size_t>(size)};
}

// Integers that fit in 64 bits become plain engine integers; larger ones keep their exact decimal
// digits as a big integer.
json::Value int_value(PyObject* obj) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
        // -1 is also a legitimate value, so only a set error distinguishes a failure such as an
        // unconvertible subclass.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return json::Value(static_cast<std::int64_t>(v));
    }
    // int.__repr__, not the subclass's: an IntEnum member writes its number.
    nb::object text = nb::steal(PyLong_Type.tp_repr(obj));
    // int repr can fail, for example when the number exceeds the interpreter's digit limit for str
    // conversion.
    if (!text.is_valid()) throw nb::python_error();
    return json::Value(json::BigInt{utf8_of(text.ptr())});
}

// Reads the C double directly, so the caller must already have checked PyFloat_Check; NaN and the
// infinities are rejected with the json module's message.
double float_value(PyObject* obj) {
    const double d = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(d)) {
        PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
        throw nb::python_error();
    }
    return d;
}

// Member names as Python's json module writes them; returns whether the name was converted.
bool key_text(PyObject* key, std::string& out) {
    // A str key is used as is and reported as unconverted, because distinct str keys in one dict
    // can never collide.
    if (PyUnicode_Check(key)) {
        out = utf8_of(key);
        return false;
    }
    // Identity checks come before PyLong_Check because True and False are int instances and would
    // otherwise be written as 1 and 0.
    if (key == Py_True || key == Py_False) {
        out = key == Py_True ? "true" : "false";
    } else if (key == Py_None) {
        out = "null";
    } else if (PyLong_Check(key)) {
        json::Value v = int_value(key);
        out = v.is_integer() ? std::to_string(v.as_integer()) : v.as_big_integer().digits;
    } else if (PyFloat_Check(key)) {
        out.clear();
        // A finite float is formatted by the engine's number writer; a false return means it could
        // not be written and is reported like a non-finite value.
        if (!json::write_double(out, float_value(key))) {
            PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
            throw nb::python_error();
        }
    } else {
        raise_type_format("keys must be str, int, float, bool or None, not %s", key);
    }
    return true;
}

// Forward declaration: dicts and arrays recurse back into to_json. claims_set defaults to false so
// only the top-level mapping gets datetime handling.
json::Value to_json(PyObject* obj, int depth, bool claims_set = false);

// Converts a dict member by member in iteration order; with claims_set a datetime under "exp",
// "iat" or "nbf" becomes a NumericDate, while every other value goes through to_json one level
// deeper.
json::Value dict_to_json(PyObject* dict, int depth, bool claims_set) {
    json::Object members;
    members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    bool converted = false;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        // Holds strong references because key and value conversion can call back into Python
        // (repr, utcoffset), which could otherwise release the borrowed objects.
        nb::object key = nb::borrow(k);
        nb::object value = nb::borrow(v);
        json::Member m;
        converted |= key_text(key.ptr(), m.key);
        if (claims_set && PyDateTime_Check(value.ptr()) &&
            (m.key == "exp" || m.key == "iat" || m.key == "nbf")) {
            m.value = json::Value(numeric_date(value.ptr()));
        } else {
            // Nested values are converted without claims_set, so a datetime inside a nested
            // mapping is rejected as not serialisable.
            m.value = to_json(value.ptr(), depth + 1);
        }
        members.push_back(std::move(m));
    }
    // Duplicate check runs only if some key was converted from a non-str, since then two dict keys
    // can give one name, e.g. {1: "a", "1": "b"} both yield "1". The pairwise scan is quadratic in
    // the member count.
    if (converted) {
        for (std::size_t i = 1; i < members.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (members[i].key == members[j].key) {
                    PyErr_SetString(PyExc_ValueError,
                                    "Two keys of one mapping give the same member name");
                    throw nb::python_error();
                }
            }
        }
    }
    return json::Value(std::move(members));
}

json::Value to_json(PyObject* obj, int depth, bool claims_set) {
    // The top-level call passes depth 0, so containers nested more than 128 levels below it fail
    // here instead of exhausting the C stack.
    if (depth > kMaxDepth) {
        PyErr_SetString(PyExc_ValueError, "Value nests too deeply to serialise");
        throw nb::python_error();
    }
    // Singletons are compared by identity first; bool must be settled before PyLong_Check because
    // bool subclasses int.
    if (obj == Py_None) return json::Value(nullptr);
    if (obj == Py_True) return json::Value(true);
    if (obj == Py_False) return json::Value(false);
    if (PyUnicode_Check(obj)) return json::Value(utf8_of(obj));
    if (PyLong_Check(obj)) return int_value(obj);
    if (PyFloat_Check(obj)) return json::Value(float_value(obj));
    // The Check macros also accept subclasses, so str, int, float and dict subclasses convert like
    // their base types.
    if (PyDict_Check(obj)) return dict_to_json(obj, depth, claims_set);
    // Lists and tuples both become JSON arrays; any other type, including sets, bytes and
    // datetimes outside a claim slot, falls through to the TypeError.
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        nb::object seq = nb::steal(PySequence_Tuple(obj));  // a stable snapshot of the items
        if (!seq.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
        json::Array items;
        items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Each element converts at depth + 1, and the tuple snapshot keeps the items alive
            // even if converting one of them mutates the source list.
            items.push_back(to_json(PyTuple_GET_ITEM(seq.ptr(), i), depth + 1));
        }
        return json::Value(std::move(items));
    }
    raise_type_format("Object of type %s is not JSON serializable", obj);
}

// ---- JSON -> Python --------------------------------------------------------------------------

// Interned str objects for the member names tokens carry most, so decoding reuses them (and
// their cached hashes) instead of building a new str per member.
constexpr const char* kCommonNames[] = {"sub",
                                        "iss",
                                        "aud",
                                        "exp",
                                        "iat",
                                        "nbf",
                                        "jti",
                                        "typ",
                                        "alg",
                                        "kid",
                                        "jwk",
                                        "kty",
                                        "crv",
                                        "x",
                                        "y",
                                        "n",
                                        "e",
                                        "htm",
                                        "htu",
                                        "ath",
                                        "nonce",
                                        "cnf",
                                        "jkt",
                                        "org",
                                        "organization_id",
                                        "sid",
                                        "user_id",
                                        "scope",
                                        "act",
                                        "task_id",
                                        "task_purpose",
                                        "data_sensitivity",
                                        "resource_constraints",
                                        "max_actions",
                                        "delegation_chain",
                                        "principal_id",
                                        "principal_type",
                                        "delegated_at",
                                        "scopes",
                                        "profile",
                                        "email",
                                        "email_verified",
                                        "name"};
std::vector<std::pair<std::string_view, PyObject*>> g_common_names;

void intern_common_names() {
    for (const char* name : kCommonNames) {
        PyObject* s = PyUnicode_InternFromString(name);
        if (s == nullptr) throw nb::python_error();
        g_common_names.emplace_back(name, s);  // kept for the life of the process
    }
}

PyObject* member_name(const std::string& key) {
    for (const auto& [name, obj] : g_common_names) {
        if (name.size() == key.size() && name == key) return Py_NewRef(obj);
    }
    return PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
}

// Returns a new reference, or NULL with a Python error set; it never throws, so callers must check
// the result. Partially built containers are released on failure.
PyObject* to_py(const json::Value& v) {
    switch (v.type()) {
        case json::Type::null:
            return Py_NewRef(Py_None);
        case json::Type::boolean:
            return PyBool_FromLong(v.as_bool() ? 1 : 0);
        case json::Type::integer:
            return PyLong_FromLongLong(v.as_integer());
        case json::Type::big_integer:
            // Parses the stored decimal digits; this can fail when the number exceeds the
            // interpreter's limit on integer string conversion.
            return PyLong_FromString(v.as_big_integer().digits.c_str(), nullptr, 10);
        case json::Type::number:
            return PyFloat_FromDouble(v.as_double());
        case json::Type::string: {
            const std::string& s = v.as_string();
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
        }
        case json::Type::array: {
            const json::Array& a = v.as_array();
            PyObject* list = PyList_New(static_cast<Py_ssize_t>(a.size()));
            if (list == nullptr) return nullptr;
            for (std::size_t i = 0; i < a.size(); ++i) {
                PyObject* item = to_py(a[i]);
                if (item == nullptr) {
                    Py_DECREF(list);
                    return nullptr;
                }
                // PyList_SET_ITEM takes over the item's reference, so item is not released here;
                // the slot was allocated empty by PyList_New.
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
            }
            return list;
        }
        case json::Type::object: {
            PyObject* dict = PyDict_New();
            if (dict == nullptr) return nullptr;
            for (const json::Member& m : v.as_object()) {
                // Member names are decoded freshly for each member. Members are inserted in order,
                // so if an object repeats a name the later value replaces the earlier one.
                PyObject* key = PyUnicode_DecodeUTF8(
                    m.key.data(), static_cast<Py_ssize_t>(m.key.size()), nullptr);
                PyObject* value = key != nullptr ? to_py(m.value) : nullptr;
                // rc stays -1 when the key or value failed, sending both failure paths through the
                // same cleanup below.
                const int rc = value != nullptr ? PyDict_SetItem(dict, key, value) : -1;
                // PyDict_SetItem holds its own references, so the local key and value are released
                // whether or not insertion succeeded.
                Py_XDECREF(key);
                Py_XDECREF(value);
                if (rc != 0) {
                    Py_DECREF(dict);
                    return nullptr;
                }
            }
            return dict;
        }
    }
    // Reached only if v.type() returns something outside the handled cases.
    PyErr_SetString(PyExc_SystemError, "unknown JSON value");
    return nullptr;
}

// A verified token's JSON as Python objects. A value the interpreter refuses (an integer past
// its digit limit) makes the token unreadable, not a crash.
nb::object claims_to_py(const json::Value& v) {
    PyObject* obj = to_py(v);
    if (obj == nullptr) {
        // Memory exhaustion stays a Python MemoryError; any other conversion failure is cleared
        // and reported as an invalid payload.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
        PyErr_Clear();
        raise_jose(ErrorKind::invalid_input, "Invalid payload string: value out of range");
    }
    return nb::steal(obj);
}

// ---- arguments -------------------------------------------------------------------------------

// Token text: str or bytes, both immutable, so views stay valid with the GIL released.
std::string_view token_view(nb::handle token) {
    // The returned view borrows the object's buffer, so it stays usable only while the caller
    // keeps the token object alive.
    PyObject* obj = token.ptr();
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        // Encoding fails for a str with lone surrogates; that becomes a JoseError rather than a
        // UnicodeEncodeError.
        if (data == nullptr) {
            PyErr_Clear();
            raise_jose(ErrorKind::invalid_input, "Invalid token: not valid text");
        }
        return {data, static_cast<std::size_t>(size)};
    }
    if (PyBytes_Check(obj)) {
        return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
    }
    raise_jose(ErrorKind::invalid_input, "Invalid token type: expected str or bytes");
}

// An HMAC secret: str (as UTF-8) or bytes.
std::optional<std::string_view> secret_view(nb::handle key) {
    // Returns nullopt for any other type so the caller can try the argument as a key object
    // instead.
    PyObject* obj = key.ptr();
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
        if (data == nullptr) {
            PyErr_Clear();
            korva::ext::raise_not_utf8("key");
        }
        return std::string_view(data, static_cast<std::size_t>(size));
    }
    if (PyBytes_Check(obj)) {
        return std::string_view(PyBytes_AS_STRING(obj),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    }
    return std::nullopt;
}

// A single str is taken as one algorithm name rather than iterated character by character;
// otherwise any iterable of str is accepted, and a non-str item raises TypeError.
std::vector<jws::Alg> allowed_algorithms(nb::handle algorithms) {
    std::vector<jws::Alg> out;
    auto add = [&](PyObject* name) {
        if (!PyUnicode_Check(name)) korva::ext::raise_type("algorithm names", "str", name);
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(name, &size);
        // A name that cannot be encoded as UTF-8 is dropped with its error cleared, like an
        // unknown name.
        if (data == nullptr) {
            PyErr_Clear();
            return;
        }
        // Unknown names, "none" included, never match a token.
        if (auto alg = jws::alg_from_name({data, static_cast<std::size_t>(size)})) {
            out.push_back(*alg);
        }
    };
    if (PyUnicode_Check(algorithms.ptr())) {
        add(algorithms.ptr());
        return out;
    }
    nb::object it = nb::steal(PyObject_GetIter(algorithms.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    // PyIter_Next returns NULL both at the end and on error; the PyErr_Occurred check after the
    // loop separates the two.
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        add(item);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Normalises a str or an iterable of str into a vector of UTF-8 strings; a lone str becomes one
// entry, so audience="api" means ["api"].
std::vector<std::string> string_list(nb::handle values, const char* what) {
    std::vector<std::string> out;
    if (PyUnicode_Check(values.ptr())) {
        out.push_back(utf8_of(values.ptr()));
        return out;
    }
    nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
    // Replaces the iteration error with a message naming the argument, so an int audience reports
    // "audience must be a string, ...".
    if (!it.is_valid()) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be a string, an iterable of strings or None", what);
        throw nb::python_error();
    }
    while (PyObject* item = PyIter_Next(it.ptr())) {
        nb::object owned = nb::steal(item);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s must be a string, an iterable of strings or None",
                         what);
            throw nb::python_error();
        }
        out.push_back(utf8_of(item));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Only a real dict (or subclass) is accepted, and it converts without claims_set, so datetime
// values are rejected here.
json::Value mapping_to_json(nb::handle obj, const char* what) {
    if (!PyDict_Check(obj.ptr())) {
        korva::ext::raise_type(what, "a dict", obj.ptr());
    }
    return to_json(obj.ptr(), 0);
}

// Returns nullopt for a name the engine does not know, which callers report as an unsupported
// curve.
std::optional<jwk::Curve> curve_arg(const std::string& crv) { return jwk::curve_from_name(crv); }

// ---- operations ------------------------------------------------------------------------------

nb::object decode(nb::handle token, nb::handle key, nb::handle algorithms, nb::handle audience,
                  std::optional<std::string> issuer, nb::handle require, bool verify_exp,
                  bool verify_nbf, bool verify_iat, bool verify_aud, double leeway, double skew,
                  std::optional<double> now) {
    // Arguments are all read and validated while the GIL is held; the released section below only
    // touches C++ values and the views into token and key, which the caller keeps alive.
    const std::string_view text = token_view(token);
    const std::optional<std::string_view> secret = secret_view(key);
    const jwk::PublicKey* public_key = nullptr;
    if (!secret) {
        // Neither str nor bytes: the key must be a bound JwkPublicKey; a failed cast or a
        // None-derived null pointer raises TypeError.
        if (!nb::try_cast<const jwk::PublicKey*>(key, public_key) || public_key == nullptr) {
            korva::ext::raise_type("key", "a str or bytes secret or a JwkPublicKey", key.ptr());
        }
    }
    const std::vector<jws::Alg> allowed = allowed_algorithms(algorithms);
    claims::Options options;
    options.leeway = leeway;
    options.skew = skew;
    options.verify_exp = verify_exp;
    options.verify_nbf = verify_nbf;
    options.verify_iat = verify_iat;
    options.verify_aud = verify_aud;
    // None leaves the audience and required lists unset, which differs from an empty list given
    // explicitly.
    if (!audience.is_none()) options.audience = string_list(audience, "audience");
    options.issuer = std::move(issuer);
    if (!require.is_none()) options.required = string_list(require, "require");

    std::optional<jws::Verified> verified;
    std::optional<Error> error;
    {
        nb::gil_scoped_release release;
        // The clock is read only when no explicit now was given, and inside the released section
        // so it is taken just before the checks.
        options.now = now ? *now : claims::system_now();
        auto v =
            secret ? jws::verify(text, *secret, allowed) : jws::verify(text, *public_key, allowed);
        if (!v) {
            error = v.error();
        } else if (auto st = claims::check(v.value().payload, options); !st) {
            error = st.error();
        } else {
            verified.emplace(std::move(v).value());
        }
    }
    // Errors are stored and raised only here because raising a Python exception needs the GIL,
    // which the block above released.
    if (error) raise_jose(*error);
    // Reaching this line means neither step failed, so verified holds the payload.
    return claims_to_py(verified->payload);
}

std::string encode(nb::handle claims_obj, nb::handle key, const std::string& algorithm,
                   nb::handle headers) {
    // Validation order is claims type, algorithm name, headers, claims conversion, then key type,
    // so the first bad argument in that order decides the error.
    if (!PyDict_Check(claims_obj.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "Expecting a dict object, as JWT only supports JSON objects as payloads.");
        throw nb::python_error();
    }
    const auto alg = jws::alg_from_name(algorithm);
    if (!alg) raise_jose(ErrorKind::unsupported, "Algorithm not supported");
    json::Object extra;
    // mapping_to_json has already required a dict, so the converted value is a JSON object and
    // as_object holds.
    if (!headers.is_none()) extra = mapping_to_json(headers, "headers").as_object();
    // claims_set is true only here, so top-level exp/iat/nbf datetimes become NumericDates.
    const json::Value payload = to_json(claims_obj.ptr(), 0, true);
    const std::optional<std::string_view> secret = secret_view(key);
    const jwk::EcPrivateKey* ec_key = nullptr;
    if (!secret) {
        if (!nb::try_cast<const jwk::EcPrivateKey*>(key, ec_key) || ec_key == nullptr) {
            korva::ext::raise_type("key", "a str or bytes secret or an EcPrivateKey", key.ptr());
        }
    }
    std::optional<korva::engine::Result<std::string>> signed_token;
    {
        nb::gil_scoped_release release;
        // Signs with the GIL released; payload and extra are engine values, so no Python object is
        // touched while signing.
        signed_token.emplace(secret ? jws::sign(payload, *secret, *alg, extra)
                                    : jws::sign(payload, *ec_key, *alg, extra));
    }
    // The Result is checked after the GIL is back so the failure can be raised as a JoseError.
    if (!*signed_token) raise_jose(signed_token->error());
    return std::move(*signed_token).value();
}

}  // namespace

KORVA_BIND(jose) {
    // The datetime C API must be loaded before any PyDateTime_* macro in numeric_date or
    // dict_to_json runs; a failed import leaves the API pointer NULL.
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw nb::python_error();
    intern_common_names();

    nb::class_<jwk::PublicKey>(m, "JwkPublicKey",
                               "An EC or RSA public key imported from a JWK, for verifying.")
        .def_static(
            "from_jwk",
            [](nb::handle jwk_obj) {
                // The dict is converted to engine JSON first, so non-JSON values raise TypeError
                // or ValueError before the import sees them.
                const json::Value v = mapping_to_json(jwk_obj, "jwk");
                auto key = jwk::import_public(v);
                if (!key) raise_jose(key.error());
                return std::move(key).value();
            },
            nb::arg("jwk"),
            "Imports the public part of an EC (P-256/384/521, point checked on the curve) or RSA "
            "(2048 to 16384 bits) JWK; raises JoseError.",
            nb::sig("def from_jwk(jwk: dict[str, typing.Any]) -> JwkPublicKey"))
        .def_prop_ro("kty", [](const jwk::PublicKey& k) {
            // Any key type other than EC is reported as "RSA".
            return k.type() == jwk::KeyType::ec ? "EC" : "RSA";
        });

    nb::class_<jwk::EcPrivateKey>(m, "EcPrivateKey", "An EC key pair for signing proofs.")
        .def_static(
            "generate",
            [](const std::string& crv) {
                // Unknown curve names are turned into an unsupported-algorithm error before
                // generation is attempted.
                const auto curve = curve_arg(crv);
                if (!curve) raise_jose(ErrorKind::unsupported, "Unsupported EC curve");
                auto key = jwk::EcPrivateKey::generate(*curve);
                if (!key) raise_jose(key.error());
                return std::move(key).value();
            },
            nb::arg("crv") = "P-256", "A new key on \"P-256\", \"P-384\" or \"P-521\".")
        .def_static(
            "from_jwk",
            [](nb::handle jwk_obj) {
                const json::Value v = mapping_to_json(jwk_obj, "jwk");
                auto key = jwk::EcPrivateKey::import(v);
                if (!key) raise_jose(key.error());
                return std::move(key).value();
            },
            nb::arg("jwk"), "Imports a private EC JWK (\"crv\", \"x\", \"y\", \"d\").",
            nb::sig("def from_jwk(jwk: dict[str, typing.Any]) -> EcPrivateKey"))
        .def_prop_ro(
            "crv",
            [](const jwk::EcPrivateKey& k) { return std::string(jwk::curve_name(k.curve())); })
        .def(
            "public_jwk",
            [](const jwk::EcPrivateKey& k) {
                auto v = k.public_jwk();
                if (!v) raise_jose(v.error());
                // Engine JSON becomes a fresh Python dict; conversion failures surface as
                // JoseError through claims_to_py.
                return claims_to_py(v.value());
            },
            "The public JWK: {\"kty\", \"crv\", \"x\", \"y\"} in that order.",
            nb::sig("def public_jwk(self) -> dict[str, typing.Any]"))
        .def(
            "private_jwk",
            [](const jwk::EcPrivateKey& k) {
                auto v = k.private_jwk();
                if (!v) raise_jose(v.error());
                // The dict is built first, so it holds its own str objects before the engine's
                // copy is overwritten.
                nb::object out = claims_to_py(v.value());
                // Overwrites the last member's string, which the docstring places as "d", so the
                // private scalar does not linger in the engine value after it is returned.
                korva::engine::secure::wipe(v.value().as_object().back().value.as_string());
                return out;
            },
            "The public JWK followed by the private scalar \"d\".",
            nb::sig("def private_jwk(self) -> dict[str, typing.Any]"))
        .def(
            "public_key",
            [](const jwk::EcPrivateKey& k) {
                auto v = k.public_key();
                if (!v) raise_jose(v.error());
                return std::move(v).value();
            },
            "The matching JwkPublicKey.");

    // Header order and "typ" handling come from the engine signer; the binding only supplies the
    // extra header members.
    m.def(
        "jwt_encode", &encode, nb::arg("claims"), nb::arg("key"), nb::arg("algorithm") = "HS256",
        nb::arg("headers").none() = nb::none(),
        "Signs a claims dict as a compact JWT. The header is {\"alg\", \"typ\": \"JWT\"} plus "
        "`headers`, members sorted. Top-level exp/iat/nbf datetimes become NumericDates (a "
        "naive datetime is UTC). HS* take a str/bytes secret, ES* an EcPrivateKey.",
        nb::sig("def jwt_encode(claims: dict[str, typing.Any], key: str | bytes | EcPrivateKey, "
                "algorithm: str = 'HS256', headers: dict[str, typing.Any] | None = None) -> str"));

    // token and the optionals accept None at the binding layer; a None token then fails in
    // token_view with the type error rather than a nanobind signature error.
    m.def("jwt_decode", &decode, nb::arg("token").none(), nb::arg("key"), nb::arg("algorithms"),
          nb::kw_only(), nb::arg("audience").none() = nb::none(),
          nb::arg("issuer").none() = nb::none(), nb::arg("require").none() = nb::none(),
          nb::arg("verify_exp") = true, nb::arg("verify_nbf") = true, nb::arg("verify_iat") = true,
          nb::arg("verify_aud") = true, nb::arg("leeway") = 0.0, nb::arg("skew") = 0.0,
          nb::arg("now").none() = nb::none(),
          "Verifies a compact JWT (header alg must be in `algorithms` and fit the key), checks "
          "the registered claims against `now` (default: the system clock) and returns the "
          "claims as a dict. `leeway` seconds of tolerance hold for exp, nbf and iat; `skew` "
          "further seconds for nbf and iat alone (the issuer's clock may run ahead of this "
          "one). Raises JoseError.",
          nb::sig("def jwt_decode(token: str | bytes, key: str | bytes | JwkPublicKey, algorithms: "
                  "collections.abc.Iterable[str], *, audience: str | collections.abc.Iterable[str] "
                  "| None = None, issuer: str | None = None, require: "
                  "collections.abc.Iterable[str] | None = None, verify_exp: bool = True, "
                  "verify_nbf: bool = True, verify_iat: bool = True, verify_aud: bool = True, "
                  "leeway: float = 0.0, skew: float = 0.0, now: float | None = None) -> "
                  "dict[str, typing.Any]"));

    m.def(
        "jwt_header",
        [](nb::handle token) {
            // The header is decoded without any key or signature check, so its contents must not
            // be trusted.
            const std::string_view text = token_view(token);
            auto header = jws::read_header(text);
            if (!header) raise_jose(header.error());
            return claims_to_py(header.value());
        },
        nb::arg("token").none(), "The protected header of a compact JWS, unverified.",
        nb::sig("def jwt_header(token: str | bytes) -> dict[str, typing.Any]"));

    m.def(
        "jwk_thumbprint",
        [](nb::handle jwk_obj) {
            // Converted through the same dict check as key import; which members count and the
            // hashing are done by the engine.
            const json::Value v = mapping_to_json(jwk_obj, "jwk");
            auto t = jwk::thumbprint(v);
            if (!t) raise_jose(t.error());
            return std::move(t).value();
        },
        nb::arg("jwk"), "RFC 7638 SHA-256 thumbprint of an EC or RSA JWK (base64url, no padding).",
        nb::sig("def jwk_thumbprint(jwk: dict[str, typing.Any]) -> str"));

    m.def(
        "access_token_hash",
        [](nb::handle token) {
            PyObject* obj = token.ptr();
            nb::object ascii;
            std::string_view bytes;
            // A str must be pure ASCII: PyUnicode_AsASCIIString raises UnicodeEncodeError
            // otherwise, and that error propagates unchanged.
            if (PyUnicode_Check(obj)) {
                ascii = nb::steal(PyUnicode_AsASCIIString(obj));
                if (!ascii.is_valid()) throw nb::python_error();
                obj = ascii.ptr();
            }
            if (!PyBytes_Check(obj)) korva::ext::raise_type("access_token", "str or bytes", obj);
            // The view borrows either the caller's bytes or the temporary ascii object, which
            // stays alive until the lambda returns after hashing.
            bytes = {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
            return jwk::access_token_hash(bytes);
        },
        nb::arg("access_token"),
        "The DPoP ath value: base64url SHA-256 of the token's ASCII bytes, no padding.",
        nb::sig("def access_token_hash(access_token: str | bytes) -> str"));
}
