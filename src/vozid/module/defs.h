// Definitions of module functions, methods and classes: the flat records that every block fills in.
#pragma once
// pybind11's objects and casts only: <pybind11/pybind11.h> compiles its own machinery into every file
// that includes it, so only the files that need py::module_, py::print or py::cpp_function include it.
#include <pybind11/cast.h>
#include <pybind11/gil.h>

#include <vector>

#include "module/self.h"

namespace vz {
namespace py = pybind11;

struct Call;
struct Op;

// The bound arguments of one call, one slot per named parameter in signature order
// (for a method, slot 0 is `self`); `varargs` / `varkw` hold *args / **kwargs when the
// signature has them.
struct Args {
    PyObject* func = nullptr;                 // the function object being called
    std::vector<PyObject*> v;                 // borrowed references, kept alive by the caller or owned
    PyObject* varargs = nullptr;              // tuple or nullptr
    PyObject* varkw = nullptr;                // dict or nullptr
    bool owned = false;                       // true when the references above are owned (coroutines)

    py::handle operator[](size_t i) const { return v[i]; }
    Self self() const { return py::handle(v[0]); }
    size_t size() const { return v.size(); }
    // super() without arguments, as seen from the method's own class: what it finds may be a script's
    // own class further along the order, so its methods are called as self's are.
    ScriptObject<py::object> super() const;
    // The module namespace (the function's __globals__).
    py::dict globals() const;
    // A module global read at call time (NameError when missing); a script may have replaced it.
    ScriptValue global(const char* name) const;

    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    Args(Args&&) noexcept;
    Args& operator=(Args&&) noexcept;
    ~Args();
    void take_ownership();
};

using Body = py::object (*)(Args&);
using OpBody = Op (*)(Call&);

enum class Kind : unsigned char { Method, Coroutine, Property, ClassMethod, Data };

// One member of a class or one module function.
//  sig: the Python parameter list, e.g. "self, cmd, data_out, timeout=PACKET_TIMEOUT" or
//       "self, code, msg, *args, **kwargs". Defaults are Python expressions evaluated once,
//       in the module namespace, when the member is defined.
//  Exactly one of body / op is set for callables. A Coroutine member must have `op`;
//  a Method may have either (an op then runs under the blocking driver).
//  For Kind::Data, `sig` holds the Python expression of the value.
struct FuncDef {
    const char* name;
    const char* sig;
    Body body = nullptr;
    OpBody op = nullptr;
    Kind kind = Kind::Method;
    const char* doc = nullptr;
    bool uses_super = false;          // the body calls zero-argument super(): gets the class cell
    const char* annotations = nullptr; // optional Python dict display, e.g. "{'return': 'float'}"
    const void* data = nullptr;        // the row data of a table-driven operation (Call::row)
};

struct ClassDef {
    const char* name;
    std::vector<const char*> bases;  // names looked up in the module namespace, then builtins
    const char* doc;                 // nullptr: no docstring
    std::vector<FuncDef> members;    // definition order
};

// Make a module-level function and bind it in `ns`.
void def_function(py::dict ns, const FuncDef& f);
// Run one class statement and bind the class in `ns`; returns the class.
py::object def_class(py::dict ns, const ClassDef& c);
// Make a function object (qualname is `qualprefix.name`, or `name` when qualprefix is null).
py::object make_function(py::dict ns, const FuncDef& f, const char* qualprefix);

// `import a.b.c` bound as `as` (the submodule itself when `as` is given for a dotted name).
void import_as(py::dict ns, const char* module, const char* as);

// Evaluate a Python expression in the module namespace (load-time tables).
py::object eval_in(py::dict ns, const char* expr);

// A name as a module body sees it: the namespace, then the builtins; NameError when neither has it.
py::object lookup_global(PyObject* ns, const char* name);

// The truth of a new reference returned by a C API call (which may have failed); the reference is released.
bool truth(PyObject* result);

}  // namespace vz
