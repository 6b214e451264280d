// Class statements run from their records: bases, metaclass, namespace, members, class cells, binding.
#include <string>
#include <vector>

#include "module/defs.h"
#include "module/function.h"

namespace vz {

py::object eval_in(py::dict ns, const char* expr) {
    // `ns` serves as globals and locals, so the expression sees what the module has bound so far;
    // Py_eval_input takes a single expression, not statements.
    PyObject* r = PyRun_String(expr, Py_eval_input, ns.ptr(), ns.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void import_as(py::dict ns, const char* module, const char* as) {
    PyObject* m = PyImport_ImportModule(module);  // the submodule itself for dotted names
    if (!m) throw py::error_already_set();
    ns[as] = py::reinterpret_steal<py::object>(m);
}

// The null stands where def_class passes the class name: this function belongs to no class.
void def_function(py::dict ns, const FuncDef& f) { ns[f.name] = make_function(ns, f, nullptr); }

py::object lookup_global(PyObject* ns, const char* name) {
    // Module names come before builtins, as for a global name in Python code. Both lookups lend
    // their reference, so the return takes one of its own and the result outlives a rebinding of
    // the name.
    PyObject* v = PyDict_GetItemString(ns, name);
    if (!v) {
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Takes over the reference `r`, and a null `r` means a Python error is already set. The reference
// is dropped before `t` is tested, so a failing `__bool__` leaks nothing.
bool truth(PyObject* r) {
    if (!r) throw py::error_already_set();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

namespace {

// The most derived metaclass of the bases, as the class statement computes it.
py::object choose_metaclass(const py::tuple& bases) {
    // Borrowed throughout: the bases keep their types alive. With metaclasses `type` and then
    // `ABCMeta`, the winner moves from the first to the second; in the other order it stays
    // `ABCMeta`. Two unrelated metaclasses raise TypeError.
    PyObject* winner = nullptr;
    for (py::handle b : bases) {
        PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(b.ptr()));
        if (!winner) {
            winner = t;
        } else if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner), reinterpret_cast<PyTypeObject*>(t))) {
            continue;
        } else if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(t), reinterpret_cast<PyTypeObject*>(winner))) {
            winner = t;
        } else {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
                            "of the metaclasses of all its bases");
            throw py::error_already_set();
        }
    }
    if (!winner) winner = reinterpret_cast<PyObject*>(&PyType_Type);
    return py::reinterpret_borrow<py::object>(winner);
}

}  // namespace

py::object def_class(py::dict ns, const ClassDef& c) {
    py::tuple bases(c.bases.size());
    // Bases are resolved by name now, so each must be bound already; otherwise this raises
    // NameError before anything is built.
    for (size_t i = 0; i < c.bases.size(); ++i) bases[i] = lookup_global(ns.ptr(), c.bases[i]);
    py::object meta = choose_metaclass(bases);
    py::object body;
    if (c.bases.empty()) {
        body = py::dict();
    } else if (py::hasattr(meta, "__prepare__")) {
        // The metaclass may return a mapping of its own kind, so members are stored below by item
        // assignment on a generic object, in record order.
        body = meta.attr("__prepare__")(c.name, bases);
    } else {
        body = py::dict();
    }
    body["__module__"] = "vozid";
    body["__qualname__"] = c.name;
    if (c.doc) body["__doc__"] = c.doc;
    std::vector<py::object> cells;
    for (const FuncDef& m : c.members) {
        if (m.kind == Kind::Data) {
            // Evaluated in the module namespace, not in the class body: the expression cannot
            // refer to earlier members by their bare names.
            body[m.name] = eval_in(ns, m.sig);
            continue;
        }
        py::object fn = make_function(ns, m, c.name);
        // The plain function is remembered, not the property or classmethod that may wrap it
        // below, since it is the function that needs the class.
        if (m.uses_super) cells.push_back(fn);
        switch (m.kind) {
            case Kind::Property: {
                PyObject* prop = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fn.ptr());
                if (!prop) throw py::error_already_set();
                body[m.name] = py::reinterpret_steal<py::object>(prop);
                break;
            }
            case Kind::ClassMethod: {
                PyObject* cm = PyClassMethod_New(fn.ptr());
                if (!cm) throw py::error_already_set();
                body[m.name] = py::reinterpret_steal<py::object>(cm);
                break;
            }
            default:
                body[m.name] = fn;
        }
    }
    // The class object exists only once the metaclass returns, so the remembered functions get
    // their class cell after this call.
    py::object cls = meta(c.name, bases, body);
    for (auto& fn : cells) set_class_cell(fn.ptr(), cls.ptr());
    // Bound last: if an earlier step throws, the name keeps whatever it had before.
    ns[c.name] = cls;
    return cls;
}

}  // namespace vz
