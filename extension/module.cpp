// Module init: builds the package `korva`, attaches korva._engine and installs the importer
// that serves every korva.* module from the table embedded in this shared object.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors.hpp"
#include "registry.hpp"

namespace nb = nanobind;

extern "C" const unsigned char korva_embedded_start[];
extern "C" const unsigned char korva_embedded_end[];

namespace korva::ext {

std::vector<std::pair<const char*, Binder>>& binders() {
    static std::vector<std::pair<const char*, Binder>> list;
    return list;
}

namespace {

std::string shared_object_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&korva_embedded_start), &info) != 0 &&
        info.dli_fname != nullptr) {
        return info.dli_fname;
    }
    return {};
}

}  // namespace
}  // namespace korva::ext

NB_MODULE(korva, m) {
    nb::module_ engine = m.def_submodule("_engine", "korva's native engine (private interface).");
    korva::ext::register_exceptions(engine);
    auto& list = korva::ext::binders();
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
    for (const auto& [name, bind] : list) bind(engine);

    nb::module_ sys = nb::module_::import_("sys");
    sys.attr("modules")["korva._engine"] = engine;

    // nanobind's stub generator sets NB_STUBGEN: it only needs the engine, and the build that
    // runs it may not have the Python layer's dependencies installed.
    if (std::getenv("NB_STUBGEN") != nullptr) return;

    const auto size = static_cast<size_t>(korva_embedded_end - korva_embedded_start);
    nb::bytes blob(reinterpret_cast<const char*>(korva_embedded_start), size);
    nb::module_ marshal = nb::module_::import_("marshal");
    nb::dict table = nb::borrow<nb::dict>(marshal.attr("loads")(blob));
    nb::tuple boot = nb::borrow<nb::tuple>(nb::object(table["__bootstrap__"]));
    nb::object code = marshal.attr("loads")(boot[2]);

    nb::dict ns;
    ns["__name__"] = "korva._bootstrap";
    ns["__builtins__"] = nb::module_::import_("builtins");
    nb::module_::import_("builtins").attr("exec")(code, ns);
    nb::object install = ns["install"];
    nb::str so_path(korva::ext::shared_object_path().c_str());
    PyObject* done =
        PyObject_CallFunctionObjArgs(install.ptr(), m.ptr(), table.ptr(), so_path.ptr(), nullptr);
    if (done == nullptr) throw nb::python_error();
    Py_DECREF(done);
}
