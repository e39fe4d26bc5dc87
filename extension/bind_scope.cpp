// scope_matches / is_permitted: the hot path of every API key, agent and delegation check.
#include <string>
#include <string_view>

#include "convert.hpp"
#include "korva/engine/scope.hpp"
#include "registry.hpp"

namespace nb = nanobind;

namespace {

// Uses the message Python gives for `x in obj` when obj is not iterable, so mixed-type arguments
// fail with that familiar TypeError.
[[noreturn]] void raise_not_container(PyObject* obj) {
    PyErr_Format(PyExc_TypeError, "argument of type '%s' is not iterable", Py_TYPE(obj)->tp_name);
    throw nb::python_error();
}

bool rich_equal(PyObject* a, PyObject* b) {
    // A result of -1 means the comparison itself raised; that error is propagated rather than read
    // as unequal.
    const int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Same rules as the engine, for values that are not both str: equality decides first,
// then the colon test raises the usual TypeError for a non-text value.
bool match_objects(PyObject* granted, PyObject* required) {
    // Only when both are str does the engine decide.
    if (PyUnicode_Check(granted) && PyUnicode_Check(required)) {
        std::string gs, rs;
        std::string_view g, r;
        if (!korva::ext::utf8_view(granted, g, gs) || !korva::ext::utf8_view(required, r, rs))
            throw nb::python_error();
        return korva::engine::scope::matches(g, r);
    }
    // Traced cases: (5, 5) is True by equality; ("*", 5) is True through the wildcard; (5, "x")
    // raises naming int; ("ab", 5) is False since "ab" has no colon; ("a:b", 5) raises naming int
    // for required.
    if (rich_equal(granted, required)) return true;
    nb::object star = nb::str("*");
    if (rich_equal(granted, star.ptr())) return true;
    if (!PyUnicode_Check(granted)) raise_not_container(granted);
    std::string gs;
    std::string_view g;
    if (!korva::ext::utf8_view(granted, g, gs)) throw nb::python_error();
    if (g.find(':') == std::string_view::npos) return false;
    raise_not_container(required);
}

}  // namespace

KORVA_BIND(scope) {
    m.def(
        "scope_matches",
        [](nb::handle granted, nb::handle required) {
            return match_objects(granted.ptr(), required.ptr());
        },
        nb::arg("granted").none(), nb::arg("required").none(),
        "Whether one granted scope covers the required scope (wildcards on the granted side "
        "only).",
        nb::sig("def scope_matches(granted: str, required: str) -> bool"));

    m.def(
        "is_permitted",
        [](nb::handle granted_scopes, nb::handle required_scope) {
            // None is let through by .none(), so iter(None) raises the ordinary TypeError here.
            PyObject* it = PyObject_GetIter(granted_scopes.ptr());
            if (it == nullptr) throw nb::python_error();
            nb::object iter = nb::steal(it);
            PyObject* req = required_scope.ptr();
            std::string rs;
            std::string_view r;
            // Decided once for the whole loop: utf8_view returns false only with an error set,
            // while a non-str required sends every item through match_objects.
            const bool fast = PyUnicode_Check(req) && korva::ext::utf8_view(req, r, rs);
            if (!fast && PyErr_Occurred()) throw nb::python_error();
            while (PyObject* item = PyIter_Next(it)) {
                nb::object owned = nb::steal(item);
                bool hit;
                if (fast && PyUnicode_Check(item)) {
                    std::string gs;
                    std::string_view g;
                    if (!korva::ext::utf8_view(item, g, gs)) throw nb::python_error();
                    hit = korva::engine::scope::matches(g, r);
                } else {
                    hit = match_objects(item, req);
                }
                // The first match returns, so items after it are never read and any TypeError they
                // would raise never happens; an empty iterable gives False.
                if (hit) return true;
            }
            // PyIter_Next returns null both at the end and on an error; only the pending error
            // tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        },
        nb::arg("granted_scopes").none(), nb::arg("required_scope").none(),
        "Whether at least one granted scope covers the required scope.",
        nb::sig("def is_permitted(granted_scopes: collections.abc.Iterable[str], required_scope: "
                "str) -> bool"));
}
