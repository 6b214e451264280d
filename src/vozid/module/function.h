// The module's function type: Python-visible functions whose bodies are native.
#pragma once
#include "module/defs.h"
#include "module/signature.h"

namespace vz {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncDef def;
    Signature* sig;        // owned
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* globals;
    PyObject* defaults;    // tuple or nullptr
    PyObject* annotations; // dict or nullptr
    PyObject* code;        // made when first asked for
    PyObject* klass;       // the class cell, for zero-argument super()
    PyObject* dict;
    PyObject* weakrefs;
};

// A static type object with the head that the C API gives one and every slot empty (a brace list
// naming only the head would leave the slots to the half-filled-initializer warning).
PyTypeObject empty_static_type();

extern PyTypeObject FunctionType;
bool is_function(PyObject* o);
// Ready the type (once per process).
void init_function_type();
// Set the class cell of a method that uses zero-argument super().
void set_class_cell(PyObject* func, PyObject* klass);
// Look up a library function on `obj`'s class: returns it (borrowed) when the attribute found is the
// library's own function, so the caller may run the body directly; nullptr otherwise.
FunctionObject* own_function(PyObject* obj, PyObject* name);

}  // namespace vz
