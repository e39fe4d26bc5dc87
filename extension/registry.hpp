// Each bind_*.cpp registers its part of korva._engine with KORVA_BIND(name) { ... }.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace korva::ext {

using Binder = void (*)(nanobind::module_&);

// Being a function-local static, the list exists on first call, so Registrar objects in any file
// can append during static initialization; module init sorts it by name before binding.
std::vector<std::pair<const char*, Binder>>& binders();

struct Registrar {
    // Appends without checking for duplicate names.
    Registrar(const char* name, Binder binder) { binders().emplace_back(name, binder); }
};

}  // namespace korva::ext

// The macro's last line opens the bind function's definition, so the braces after KORVA_BIND(name)
// become its body.
#define KORVA_BIND(name)                                                                    \
    static void korva_bind_##name(nanobind::module_& m);                                    \
    static const ::korva::ext::Registrar korva_registrar_##name(#name, &korva_bind_##name); \
    static void korva_bind_##name(nanobind::module_& m)
