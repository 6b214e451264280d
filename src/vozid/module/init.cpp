// The module's entry point: multi-phase initialisation with one module object per process.
#include <cstdint>

#include "module/defs.h"

#ifndef VOZID_BUILT_PY_VERSION
// Creates and fills the extension module in two phases and keeps it to one object in one
// interpreter per process. The import system gets the definition from PyInit_vozid, then runs
// vozid_create and vozid_exec on it. They share g_module, which is set only while loading runs or
// after it succeeded, so a repeated import gets the same object and a failed one can be tried
// again.
#define VOZID_BUILT_PY_VERSION "3.11"
#endif

namespace vz {
void load_module(py::dict ns);
void init_runtime_types(py::dict ns);
}  // namespace vz

namespace {
namespace py = pybind11;

PyObject* g_module = nullptr;       // the initialised module object (borrowed: sys.modules owns it)
bool g_have_interpreter = false;
int64_t g_interpreter_id = -1;

// Copies one attribute of the import spec onto the module. The returned module is only a success
// mark and carries no new reference; null means a Python error is set. An attribute that the spec
// lacks is skipped.
PyObject* copy_spec_attr(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
    PyObject* v = PyObject_GetAttrString(spec, from);
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return module;
        }
        return nullptr;
    }
    int rc = 0;
    if (!(skip_none && v == Py_None)) rc = PyObject_SetAttrString(module, to, v);
    Py_DECREF(v);
    return rc < 0 ? nullptr : module;
}

PyObject* vozid_create(PyObject* spec, PyModuleDef*) {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    // The first interpreter to get here claims the process for good, even if its import then
    // fails.
    if (!g_have_interpreter) {
        g_have_interpreter = true;
        g_interpreter_id = id;
    } else if (id != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (g_module) {
        // The caller receives an owned reference, while g_module is only borrowed.
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    if (!copy_spec_attr(spec, module, "loader", "__loader__", false) ||
        !copy_spec_attr(spec, module, "origin", "__file__", false) ||
        !copy_spec_attr(spec, module, "parent", "__package__", false) ||
        !copy_spec_attr(spec, module, "submodule_search_locations", "__path__", true)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

int vozid_exec(PyObject* module) {
    if (g_module) {
        // This is the second half of a repeated import: vozid_create returned the existing module,
        // so nothing is run again.
        if (g_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pyzel' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    const char* py_version = Py_GetVersion();
    // The runtime interpreter may differ from the one the module was compiled against.
    char running[16];
    int major = 0, minor = 0;
    // Only major and minor count: "3.11.4 (main, ...)" becomes "3.11".
    sscanf(py_version, "%d.%d", &major, &minor);
    snprintf(running, sizeof running, "%d.%d", major, minor);
    if (strcmp(running, VOZID_BUILT_PY_VERSION) != 0) {
        // The result is negative when warning filters turn the warning into an error; the import
        // then stops before any state has changed.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compiletime version %s of module '%.100s' does not match runtime version %s",
                             VOZID_BUILT_PY_VERSION, "vozid", running) < 0)
            return -1;
    }
    PyObject* ns_ptr = PyModule_GetDict(module);
    if (!ns_ptr) return -1;
    // Set before loading so that an import of this module from within the load gets this same
    // object.
    g_module = module;
    try {
        py::dict ns = py::reinterpret_borrow<py::dict>(ns_ptr);
        if (PyDict_SetItemString(ns_ptr, "__builtins__", PyEval_GetBuiltins()) < 0) throw py::error_already_set();
        PyObject* modules = PyImport_GetModuleDict();
        // Adds the plain name only if it is absent, for a module imported under another name, such
        // as inside a package.
        if (!PyDict_GetItemString(modules, "vozid") && PyDict_SetItemString(modules, "vozid", module) < 0)
            throw py::error_already_set();
        vz::init_runtime_types(ns);
        vz::load_module(ns);
    } catch (...) {
        // Undone first, so that a later import starts afresh and does not get a half-filled
        // module.
        g_module = nullptr;
        try {
            // Rethrown to sort it by type: a Python error is restored as it was, another standard
            // exception becomes ImportError unless a Python error is already pending.
            throw;
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (std::exception& e) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, e.what());
        }
        // Returning -1 without an error set would surface as a SystemError.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init pyzel");
#if PY_VERSION_HEX < 0x030D0000
        // Newer interpreters keep this helper internal; there the error goes on without the entry.
        _PyTraceback_Add("init pyzel", "vozid", 0);
#endif
        return -1;
    }
    return 0;
}

PyModuleDef_Slot vozid_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(vozid_create)},
    {Py_mod_exec, reinterpret_cast<void*>(vozid_exec)},
    {0, nullptr},
};

// The size of 0 means no per-module state; what the module keeps lives in the globals above.
PyModuleDef vozid_def = {
    PyModuleDef_HEAD_INIT, "vozid", nullptr, 0, nullptr, vozid_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module, which is what makes the import system run the slots.
extern "C" PYBIND11_EXPORT PyObject* PyInit_vozid() { return PyModuleDef_Init(&vozid_def); }
