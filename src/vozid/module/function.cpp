// The function type: argument binding with Python's own error texts, binding to instances, and the
// attributes that introspection reads (__code__, __defaults__, __qualname__, …).
#include "module/function.h"

#include <pybind11/pybind11.h>

#include <string>

#include "module/op.h"
#include "module/gil.h"

namespace vz {
namespace {

// Implements the callable Python object behind the module's native functions. make_function builds
// one from a FuncDef: it parses the signature, evaluates the default expressions in the module
// namespace and hands the object to the garbage collector last. A call enters function_vectorcall,
// which has bind_arguments fill an Args and then passes it to a coroutine, a blocking operation or
// a plain body. Args borrows its slots from the caller until take_ownership is called. The code
// object is compiled only when __code__ is first read, and calls never use it.
PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<vozid function %U at %p>", f->qualname, self);
}

// Reports the references that can lead back to the function, such as the namespace that holds it
// or the class in klass. name and qualname are strings and cannot form a cycle, so they are left
// out. Py_VISIT skips null fields.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->klass);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    return 0;
}

// Breaks cycles for the collector and also serves function_dealloc. Py_CLEAR nulls a field before
// dropping its reference, so a second run finds nothing left to release.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->klass);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->code);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Untracking comes first: the releases below can run other code and start a collection, which
    // must not traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    // Weak references go while the fields are still intact, because their callbacks may run Python
    // code.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    delete f->sig;
    Py_TYPE(self)->tp_free(self);
}

// Makes the function act as a method: read through an instance it gives a bound method that passes
// obj as first argument, read through the class (obj is null) it gives the function itself with a
// new reference.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Joins names the way Python's missing-argument message does: 'a' for one, 'a' and 'b' for two,
// 'a', 'b', and 'c' for three. An empty list gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds the call's arguments to the parameter slots; returns false with a TypeError set.
bool bind_arguments(FunctionObject* f, PyObject* const* args, size_t nargs, PyObject* kwnames, Args& out) {
    const Signature& sig = *f->sig;
    const size_t npos = sig.names.size();
    // A null slot means "not given yet"; the duplicate check and the default filling below both
    // rely on that. The slots hold borrowed references.
    out.v.assign(npos, nullptr);
    size_t take = nargs < npos ? nargs : npos;
    for (size_t i = 0; i < take; ++i) out.v[i] = args[i];
    if (nargs > npos) {
        if (sig.varargs.empty()) {
            size_t ndef = sig.default_exprs.size();
            size_t given_kw = 0;
            if (kwnames) given_kw = PyTuple_GET_SIZE(kwnames);
            (void)given_kw;
            // With three parameters, one of them defaulted, and five positional arguments the text
            // reads "takes from 2 to 3 positional arguments but 5 were given".
            if (ndef) {
                PyErr_Format(PyExc_TypeError, "%U() takes from %zu to %zu positional arguments but %zu were given",
                             f->qualname, npos - ndef, npos, nargs);
            } else {
                PyErr_Format(PyExc_TypeError, "%U() takes %zu positional argument%s but %zu %s given", f->qualname,
                             npos, npos == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
            }
            return false;
        }
        // The surplus goes into a new tuple that out owns, so its destructor frees it even when
        // binding fails later. With npos 2 and nargs 5 it holds args[2] to args[4].
        out.varargs = PyTuple_New(nargs - npos);
        if (!out.varargs) return false;
        for (size_t i = npos; i < nargs; ++i) {
            // PyTuple_SET_ITEM steals a reference and the caller's array only lends its items, so
            // each one needs its own.
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(out.varargs, i - npos, args[i]);
        }
    } else if (!sig.varargs.empty()) {
        out.varargs = PyTuple_New(0);
    }
    // A null varkw from here on means that the signature takes no extra keywords; the loop below
    // tests it for that.
    if (!sig.varkw.empty()) out.varkw = PyDict_New();
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Under the vectorcall convention keyword values follow the positional ones in the
            // same array. For f(1, b=2), nargs is 1 and kwnames is ("b",), so the value of b is
            // args[1].
            PyObject* value = args[nargs + k];
            // npos is one past the last slot and stands for "no parameter of this name".
            size_t idx = npos;
            for (size_t i = 0; i < sig.n_posonly; ++i) {
                // A positional-only name given as a keyword is an error only without varkw. With
                // it the name is free for use as an extra keyword: the next loop starts after the
                // positional-only names, so the pair lands in the dict.
                if (!out.varkw && PyUnicode_CompareWithASCIIString(key, sig.names[i].c_str()) == 0) {
                    PyErr_Format(PyExc_TypeError,
                                 "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                                 f->qualname, key);
                    return false;
                }
            }
            for (size_t i = sig.n_posonly; i < npos; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, sig.names[i].c_str()) == 0) {
                    idx = i;
                    break;
                }
            }
            if (idx == npos) {
                if (!out.varkw) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", f->qualname, key);
                    return false;
                }
                if (PyDict_SetItem(out.varkw, key, value) < 0) return false;
                continue;
            }
            // The slot is already filled when a positional argument took it, as in f(1, a=2) with
            // a as first parameter.
            if (out.v[idx]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", f->qualname, key);
                return false;
            }
            out.v[idx] = value;
        }
    }
    // The defaults belong to the last parameters, so the tuple is indexed from first_default: if
    // that is 2, parameter 2 takes item 0. Without a tuple, parameters that had defaults count as
    // missing too.
    const size_t first_default = sig.first_default();
    // Names are gathered over the whole loop so that one message can list them together.
    std::vector<std::string> missing;
    for (size_t i = 0; i < npos; ++i) {
        if (out.v[i]) continue;
        if (i >= first_default && f->defaults) {
            out.v[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
        } else {
            missing.push_back(sig.names[i]);
        }
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zu required positional argument%s: %s", f->qualname,
                     missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

// The single entry for calls, reached through the vectorcall slot or through tp_call. Returns a
// new reference, or null with a Python error set.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Declared before the Args so that it is destroyed after it: the references that Args owns are
    // released while this thread still counts as inside the library.
    InLibrary in;
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Args a;
    a.func = self;
    // PyVectorcall_NARGS strips the flag bit that a caller may set in nargsf; the raw value must
    // not be used as a count.
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, a)) return nullptr;
    // The caller is the C interpreter, through which no C++ exception may travel, so failures are
    // turned into a Python error here.
    try {
        // The kind is tested before op because a coroutine function has its op wrapped for
        // awaiting, while another function with an op runs it to its end within this call.
        // Functions without an op run their body directly.
        if (f->def.kind == Kind::Coroutine) {
            return make_coroutine(f->def.op, std::move(a), f->name, f->qualname).release().ptr();
        }
        if (f->def.op) return run_blocking(f->def.op, std::move(a)).release().ptr();
        return f->def.body(a).release().ptr();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

// Gets a genuine code object by compiling an empty function with the same parameters and taking
// its __code__. Using "async def" sets the coroutine flag that inspect reads. The stub is always
// called f, so the real names are put in with replace().
PyObject* make_code(FunctionObject* f) {
    std::string src = std::string(f->def.kind == Kind::Coroutine ? "async def " : "def ") + "f(" +
                      f->sig->plain_list() + "):\n    pass\n";
    try {
        py::dict scope;
        py::object compiled = py::module_::import("builtins").attr("compile")(src, "vozid", "exec");
        PyObject* r = PyEval_EvalCode(compiled.ptr(), scope.ptr(), scope.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        py::object code = scope["f"].attr("__code__");
        py::dict kw;
        kw["co_name"] = py::reinterpret_borrow<py::object>(f->name);
        // Only interpreters whose code objects have co_qualname accept it in replace(); elsewhere
        // the extra keyword would raise.
        if (py::hasattr(code, "co_qualname")) kw["co_qualname"] = py::reinterpret_borrow<py::object>(f->qualname);
        return code.attr("replace")(**kw).release().ptr();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

// Compiles on first use and keeps the result. If make_code fails, the field stays null, the error
// passes to the reader and the next read tries again.
PyObject* get_code(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->code) f->code = make_code(f);
    Py_XINCREF(f->code);
    return f->code;
}

PyObject* get_or_none(PyObject* o) {
    if (!o) Py_RETURN_NONE;
    Py_INCREF(o);
    return o;
}

PyObject* get_name(PyObject* self, void*) { return get_or_none(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->qualname);
}
PyObject* get_doc(PyObject* self, void*) { return get_or_none(reinterpret_cast<FunctionObject*>(self)->doc); }
PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString("vozid"); }
PyObject* get_globals(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->globals);
}
PyObject* get_defaults(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->defaults);
}
// Signature has no separate keyword-only slots here: bind_arguments can fill each named parameter
// by position.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The new dict is stored, not just returned, so that entries a caller adds are still there on
    // the next read.
    if (!f->annotations) f->annotations = PyDict_New();
    return get_or_none(f->annotations);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XINCREF(value);
    // Deleting __doc__ arrives as a null value and stores None. The new reference is taken before
    // Py_XSETREF drops the old one, which matters when both are the same object.
    Py_XSETREF(f->doc, value ? value : (Py_INCREF(Py_None), Py_None));
    return 0;
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // None and deletion both remove the defaults, after which bind_arguments demands those
    // parameters.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // The length must match the signature because bind_arguments indexes the tuple by parameter
    // position without a bounds check; a shorter tuple would be read past its end.
    if (value && static_cast<size_t>(PyTuple_GET_SIZE(value)) != f->sig->default_exprs.size()) {
        PyErr_SetString(PyExc_ValueError, "the number of defaults of a library function is fixed");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->defaults, value);
    return 0;
}

#if PY_VERSION_HEX < 0x030A0000
// Before 3.10 inspect takes a function only of its own type (for iscoroutinefunction too); isinstance
// also accepts the class that an object names as its __class__, while type() still gives this type.
PyObject* get_class(PyObject*, void*) {
    Py_INCREF(&PyFunction_Type);
    return reinterpret_cast<PyObject*>(&PyFunction_Type);
}
#endif

// Entries with a null setter are read-only from Python, where assigning to them raises
// AttributeError.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
#if PY_VERSION_HEX < 0x030A0000
    {"__class__", get_class, nullptr, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A string result tells pickle to store the object as a global, found again by this qualified name
// in its module, so unpickling gives the existing function and not a copy.
PyObject* function_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject empty_static_type() {
    // The head macro expands to a braced initializer with a trailing comma, which fits in an
    // array's list but not in a plain assignment.
    static const PyVarObject heads[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject t{};
    t.ob_base = heads[0];
    return t;
}

PyTypeObject FunctionType = empty_static_type();

// Repeated calls return at once on the ready flag, so make_function can call this each time. The
// method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without building a bound
// method, which agrees with function_get.
void init_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    FunctionType.tp_name = "vozid.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_descr_get = function_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
}

// Compares the exact type by address; subclasses would not count.
bool is_function(PyObject* o) { return Py_TYPE(o) == &FunctionType; }

void set_class_cell(PyObject* func, PyObject* klass) {
    auto* f = reinterpret_cast<FunctionObject*>(func);
    Py_INCREF(klass);
    Py_XSETREF(f->klass, klass);
}

py::object make_function(py::dict ns, const FuncDef& def, const char* qualprefix) {
    init_function_type();
    auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    // PyObject_GC_New returns raw memory without running constructors, so def is constructed in
    // place and the pointers are nulled before result takes over. From then on a throw below runs
    // function_dealloc, which must find valid or null fields.
    new (&f->def) FuncDef(def);
    f->sig = nullptr;
    f->name = f->qualname = f->doc = f->globals = f->defaults = f->annotations = nullptr;
    f->code = f->klass = f->dict = f->weakrefs = nullptr;
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->sig = new Signature(parse_signature(def.sig));
    f->name = PyUnicode_InternFromString(def.name);
    // With the prefix "Device" and the name "open" this gives "Device.open"; without a prefix it
    // is the bare name.
    std::string qual = qualprefix ? std::string(qualprefix) + "." + def.name : std::string(def.name);
    f->qualname = PyUnicode_FromString(qual.c_str());
    if (def.doc) {
        f->doc = PyUnicode_FromString(def.doc);
    } else {
        Py_INCREF(Py_None);
        f->doc = Py_None;
    }
    Py_INCREF(ns.ptr());
    f->globals = ns.ptr();
    if (!f->sig->default_exprs.empty()) {
        py::tuple defaults(f->sig->default_exprs.size());
        // Defaults are evaluated once, when the function is made, as Python does for def; later
        // calls share the same objects.
        for (size_t i = 0; i < f->sig->default_exprs.size(); ++i)
            defaults[i] = eval_in(ns, f->sig->default_exprs[i].c_str());
        f->defaults = defaults.release().ptr();
    }
    if (def.annotations) f->annotations = eval_in(ns, def.annotations).release().ptr();
    // Tracking waits until the fields are filled, since evaluating expressions above can start a
    // collection.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return result;
}

FunctionObject* own_function(PyObject* obj, PyObject* name) {
    // Searches the type and its bases in method resolution order, without binding and without
    // looking at the instance's own dict. A script's override in a subclass is found first, is not
    // of this type and so gives nullptr.
    PyObject* attr = _PyType_Lookup(Py_TYPE(obj), name);
    if (attr && is_function(attr)) return reinterpret_cast<FunctionObject*>(attr);
    return nullptr;
}

// ---- Args --------------------------------------------------------------------------------------

Args::Args(Args&& o) noexcept
    : func(std::exchange(o.func, nullptr)),
      v(std::move(o.v)),
      varargs(std::exchange(o.varargs, nullptr)),
      varkw(std::exchange(o.varkw, nullptr)),
      owned(std::exchange(o.owned, false)) {}

Args& Args::operator=(Args&& o) noexcept {
    if (this != &o) {
        // Releases the old contents and rebuilds in place; the move constructor cannot throw, so
        // the object is never left destroyed. Without the self check the contents would be lost
        // before being moved.
        this->~Args();
        new (this) Args(std::move(o));
    }
    return *this;
}

// varargs and varkw are owned from the moment they are made, but the slots and func only after
// take_ownership. Releasing them needs the GIL.
Args::~Args() {
    if (owned) {
        for (PyObject* p : v) Py_XDECREF(p);
        Py_XDECREF(func);
    }
    Py_XDECREF(varargs);
    Py_XDECREF(varkw);
}

// Needed before an Args outlives the call that filled it, because the caller's array and its
// references are only good for that call. A second call does nothing, so references are not
// counted twice.
void Args::take_ownership() {
    if (owned) return;
    for (PyObject* p : v) Py_XINCREF(p);
    Py_XINCREF(func);
    owned = true;
}

// Does what zero-argument super() does in Python, by calling super(klass, self) with the class
// stored by set_class_cell. A function that never got a class raises ValueError.
ScriptObject<py::object> Args::super() const {
    auto* f = reinterpret_cast<FunctionObject*>(func);
    if (!f->klass) throw py::value_error("super(): __class__ cell not found");
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PySuper_Type))(
        py::handle(f->klass), self().plain());
}

py::dict Args::globals() const {
    return py::reinterpret_borrow<py::dict>(reinterpret_cast<FunctionObject*>(func)->globals);
}

ScriptValue Args::global(const char* name) const {
    return lookup_global(reinterpret_cast<FunctionObject*>(func)->globals, name);
}

}  // namespace vz
