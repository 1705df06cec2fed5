// runtime/modules.cpp: lazy dotted modules served from one extension by one meta-path finder
#include "runtime/modules.h"

#include <string>
#include <string_view>
#include <vector>

#include "runtime/classes.h"
#include "runtime/function.h"
#include "runtime/runtime.h"

namespace vx {

namespace {

std::span<const ModuleEntry> module_table;
// Borrowed: the modules whose bodies are running on this thread, innermost last. Module bodies run on
// whichever thread imports them, and two threads may run two bodies at once.
thread_local std::vector<PyObject *> executing_modules;
PyObject *root_module_name = nullptr;  // deliberately leaked: the default __module__ outside any body
std::string root_name;      // "vexa_core"
std::string shared_object;  // the extension file: every module's __file__
std::string search_root;    // "<directory of the .so>/vexa_core": the root's __path__ entry

const ModuleEntry *find_entry(std::string_view name) {
    for (const ModuleEntry &e : module_table)
        if (name == e.name) return &e;
    return nullptr;
}

/// The dotted package name that a __path__ entry of ours stands for, or empty.
std::string package_for_path(std::string_view path) {
    if (path.substr(0, search_root.size()) != search_root) return {};
    std::string rest(path.substr(search_root.size()));
    if (!rest.empty() && rest[0] != '/') return {};
    std::string dotted = root_name;
    for (char c : rest) dotted += c == '/' ? '.' : c;
    if (dotted != root_name && !find_entry(dotted)) return {};
    return dotted;
}

std::string path_for_package(std::string_view dotted) {
    std::string path = search_root;
    for (char c : dotted.substr(root_name.size())) path += c == '.' ? '/' : c;
    return path;
}

nb::object make_spec(nb::handle loader, const ModuleEntry &e) {
    nb::object machinery = import("importlib.machinery");
    nb::object spec = machinery.attr("ModuleSpec")(e.name, loader, nb::arg("origin") = shared_object,
                                                   nb::arg("is_package") = e.is_package);
    spec.attr("has_location") = true;
    if (e.is_package) {
        nb::list locations;
        locations.append(path_for_package(e.name));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

/// Runs a module body with its name as the default __module__ of what it defines.
void exec_entry(const ModuleEntry &e, nb::module_ &module) {
    executing_modules.push_back(module.ptr());
    try {
        e.exec(module);
    } catch (...) {
        executing_modules.pop_back();
        throw;
    }
    executing_modules.pop_back();
}

/// The importer: a meta-path finder and loader for the table's names, and a path-entry finder for
/// our __path__ entries so that pkgutil.iter_modules lists the submodules.
nb::object make_importer_class() {
    ClassBuilder cls("_NativeImporter", nb::make_tuple(), "Finds and loads the extension's dotted modules.");
    cls.method({.name = "find_spec", .params = {arg("self"), arg("fullname"), arg("path") = nb::none(), arg("target") = nb::none()}},
               [](Args &a) -> nb::object {
                   std::string fullname = nb::cast<std::string>(nb::str(a[1]));
                   const ModuleEntry *e = find_entry(fullname);
                   if (!e) return nb::none();
                   return make_spec(a[0], *e);
               });
    cls.method({.name = "create_module", .params = {arg("self"), arg("spec")}},
               [](Args &) -> nb::object { return nb::none(); });
    cls.method({.name = "exec_module", .params = {arg("self"), arg("module")}}, [](Args &a) -> nb::object {
        nb::module_ module = nb::borrow<nb::module_>(a[1]);
        std::string name = nb::cast<std::string>(module.attr("__name__"));
        const ModuleEntry *e = find_entry(name);
        if (!e) raise_format(PyExc_ImportError, "cannot load module %R", module.attr("__name__").ptr());
        exec_entry(*e, module);
        return nb::none();
    });
    cls.method({.name = "is_package", .params = {arg("self"), arg("fullname")}}, [](Args &a) -> nb::object {
        const ModuleEntry *e = find_entry(nb::cast<std::string>(nb::str(a[1])));
        return nb::bool_(e && e->is_package);
    });
    cls.method({.name = "get_source", .params = {arg("self"), arg("fullname")}},
               [](Args &) -> nb::object { return nb::none(); });
    cls.method({.name = "iter_modules", .params = {arg("self"), arg("prefix") = nb::str("")}}, [](Args &a) -> nb::object {
        nb::object path = nb::getattr(a[0], "_path", nb::none());
        nb::list found;
        if (path.is_none()) return found;
        std::string package = package_for_path(nb::cast<std::string>(path));
        std::string prefix = nb::cast<std::string>(nb::str(a[1]));
        for (const ModuleEntry &e : module_table) {
            std::string_view name = e.name;
            if (name.size() <= package.size() + 1 || name.substr(0, package.size()) != package || name[package.size()] != '.')
                continue;
            std::string_view leaf = name.substr(package.size() + 1);
            if (leaf.find('.') != std::string_view::npos) continue;
            found.append(nb::make_tuple(prefix + std::string(leaf), e.is_package));
        }
        return found.attr("__iter__")();
    });
    cls.method({.name = "invalidate_caches", .params = {arg("self")}}, [](Args &) -> nb::object { return nb::none(); });
    // Made by calling `type` itself, which runs no Python code: see init_modules.
    return steal(PyObject_CallFunction((PyObject *) &PyType_Type, "sOO", "_NativeImporter", nb::tuple().ptr(),
                                       cls.ns().ptr()));
}

}  // namespace

nb::object executing_module_name() noexcept {
    if (executing_modules.empty()) return nb::borrow(root_module_name);
    nb::object name = nb::steal(PyModule_GetNameObject(executing_modules.back()));
    if (!name.is_valid()) PyErr_Clear();
    return name;
}

nb::handle importing_module() noexcept {
    return executing_modules.size() >= 2 ? executing_modules[executing_modules.size() - 2] : nullptr;
}

nb::object defining_namespace(nb::handle name) noexcept {
    if (!name || !PyUnicode_Check(name.ptr())) return {};
    if (!executing_modules.empty()) {
        nb::object body_name = executing_module_name();
        if (body_name.is_valid() && PyUnicode_Compare(body_name.ptr(), name.ptr()) == 0)
            return module_dict(executing_modules.back());
    }
    // Read from sys.modules directly: PyImport_GetModule waits for a module whose import is under way.
    nb::object modules = loaded_modules();
    if (!PyDict_Check(modules.ptr())) return {};
    try {
        nb::object module = dict_get(modules, name);
        return module.is_valid() && PyModule_Check(module.ptr()) ? module_dict(module) : nb::object();
    } catch (const nb::python_error &) {
        return {};  // a key that fails to compare names no module here
    }
}

nb::module_ import(const char *name) { return nb::borrow<nb::module_>(steal(PyImport_ImportModule(name))); }

nb::object import_from(const char *module, const char *name) { return import(module).attr(name); }

nb::module_ from_import(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    nb::module_ source = import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
    return source;
}

void set_all(nb::module_ &m, std::initializer_list<const char *> names) {
    nb::list all;
    for (const char *name : names) all.append(name);
    m.attr("__all__") = all;
}

namespace {

/// Installs the importer: a meta-path finder for the table's names and a path hook that claims only our
/// own __path__ entries.
void install_importer() {
    nb::object importer_class = make_importer_class();
    nb::object importer = importer_class();
    nb::module_ sys = import("sys");
    sys.attr("meta_path").attr("insert")(0, importer);
    nb::object hook = function(
        {.name = "_native_path_hook", .params = {arg("path")}}, captures(importer_class), [](Args &a, nb::handle importer_class) -> nb::object {
            if (!PyUnicode_Check(a[0].ptr()) || package_for_path(nb::cast<std::string>(a[0])).empty())
                raise(PyExc_ImportError, "not a vexa_core path");
            nb::object finder = importer_class();
            finder.attr("_path") = a[0];
            return finder;
        });
    sys.attr("path_hooks").attr("insert")(0, hook);
    sys.attr("path_importer_cache").attr("pop")(search_root, nb::none());
}

/// The Py_mod_create step of the root: runs while the import system holds the root's import lock and
/// before the module is in sys.modules. The spec becomes a package's spec here, so the import system
/// gives the module its __path__ and __package__ before any other thread can see it, and the importer
/// is in place by then too: a thread that finds the root in sys.modules goes straight to __path__ and
/// the finders, without waiting for the root's import to end, as it would for a pure-Python package.
PyObject *create_package(PyObject *spec_ptr, PyModuleDef *) noexcept {
    PyObject *name = PyObject_GetAttrString(spec_ptr, "name");
    if (!name) return nullptr;
    PyObject *root_ptr = PyModule_NewObject(name);
    Py_DECREF(name);
    // nanobind's state is anchored in the root's namespace, for the root's lifetime.
    if (!root_ptr || !nb::register_module(root_ptr)) {
        Py_XDECREF(root_ptr);
        return nullptr;
    }
    nb::module_ root = nb::steal<nb::module_>(root_ptr);
    try {
        nb::handle spec(spec_ptr);
        root_name = nb::cast<std::string>(root.attr("__name__"));
        shared_object = nb::cast<std::string>(spec.attr("origin"));
        search_root = shared_object.substr(0, shared_object.rfind('/') + 1) + root_name;
        nb::list locations;
        locations.append(search_root);
        spec.attr("submodule_search_locations") = locations;
        Py_XSETREF(root_module_name, nb::object(root.attr("__name__")).release().ptr());
        init_runtime(root);
        install_importer();
        register_coroutine_type();
        return root.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace

PyObject *package_definition(const char *name, const char *doc, std::span<const ModuleEntry> table) noexcept {
    module_table = table;
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, (void *) &create_package},
#if PY_VERSION_HEX >= 0x030C0000
        // The runtime's types and the finder are per process.
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
        {0, nullptr}};
    static PyModuleDef definition = {PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&definition);
}

}  // namespace vx
