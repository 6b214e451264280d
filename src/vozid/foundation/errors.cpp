// The error and warning classes (Error, ZELWarning and the derived classes of the table) and printGenericError.
#include <unordered_map>

#include "foundation/errors_table.h"
#include "foundation/raise.h"
#include "module/steps.h"

namespace vz {
namespace {

// Every derived class shares one __init__ body; the function object being called tells it which row
// (code and default message) is its own. The function objects are kept alive for as long as the map is,
// so an address is never reused by another object while it is a key.
std::unordered_map<PyObject*, const ErrorRow*>& init_rows() {
    static auto* rows = new std::unordered_map<PyObject*, const ErrorRow*>;
    return *rows;
}

// print() from the builtins, so the line goes through whatever sys.stdout is at the time.
void print_line(py::handle text) {
    PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (!print) throw py::error_already_set();
    py::reinterpret_borrow<py::object>(print)(text);
}

void set_code_and_msg(Args& a) {
    a.self().attr("code") = a[1];
    a.self().attr("msg") = a[2];
}

// The host exception's initialiser is not called: the argument record stays what the class call gave.
py::object error_init(Args& a) {
    set_code_and_msg(a);
    return py::none();
}

py::object error_str(Args& a) {
    return py::str("Error {:d}: {}").attr("format")(a.self().attr("code"), a.self().attr("msg"));
}

bool silent_requested(Args& a) {
    if (!a.varkw) return false;
    PyObject* silent = PyDict_GetItemWithError(a.varkw, py::str("silent").ptr());
    if (!silent) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    int t = PyObject_IsTrue(silent);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The caller's stack without its innermost entry: the frame that created the warning is left out.
void print_caller_stack(Args& a) {
    py::list entries = a.global("traceback").attr("format_stack")();
    py::list outer = entries[py::slice(0, -1, 1)];
    print_line(py::str("\n").attr("join")(outer));
}

py::object zel_warning_init(Args& a) {
    set_code_and_msg(a);
    if (silent_requested(a)) return py::none();
    print_caller_stack(a);
    py::object text = py::str("Warning {:d}: {}").attr("format")(a[1], a[2]);
    a.global("warnings").attr("warn")(text, py::handle(PyExc_UserWarning));
    return py::none();
}

// `code` is passed by position, so a caller's `code=` keyword meets it as an argument given twice.
py::object derived_init(Args& a) {
    auto it = init_rows().find(a.func);
    if (it == init_rows().end()) throw std::runtime_error("error class initialiser without a table row");
    const ErrorRow& row = *it->second;
    py::object msg = a[1].is_none() ? py::object(py::str(row.msg)) : py::reinterpret_borrow<py::object>(a[1]);
    Py_ssize_t extra = a.varargs ? PyTuple_GET_SIZE(a.varargs) : 0;
    py::tuple args(2 + extra);
    args[0] = py::int_(row.code);
    args[1] = msg;
    for (Py_ssize_t i = 0; i < extra; ++i)
        args[2 + i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(a.varargs, i));
    py::object base_init = a.super().attr("__init__");
    PyObject* r = PyObject_Call(base_init.ptr(), args.ptr(), a.varkw);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    return py::none();
}

py::object print_generic_error(Args& a) {
    py::handle err = a[0];
    py::str name = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr()))).attr("__name__");
    print_line(py::str("{}: {}").attr("format")(name, py::str(err)));
    return py::none();
}

}  // namespace

void bind_error_functions(py::dict ns) {
    set_error_namespace(ns);
    def_function(ns, FuncDef{.name = "printGenericError", .sig = "err", .body = print_generic_error});
}

void bind_error_classes(py::dict ns) {
    const char* root_sig = "self, code, msg, *args, **kwargs";
    def_class(ns, ClassDef{"Error", {"Exception"}, nullptr,
                           {FuncDef{.name = "__init__", .sig = root_sig, .body = error_init},
                            FuncDef{.name = "__str__", .sig = "self", .body = error_str}}});
    def_class(ns, ClassDef{"ZELWarning", {"UserWarning"}, nullptr,
                           {FuncDef{.name = "__init__", .sig = root_sig, .body = zel_warning_init}}});
    for (const ErrorRow& row : k_error_rows) {
        FuncDef init{.name = "__init__", .sig = "self, msg=None, *args, **kwargs", .body = derived_init,
                     .uses_super = true};
        py::object cls = def_class(ns, ClassDef{row.name, {row.base}, nullptr, {init}});
        py::object func = cls.attr("__dict__")["__init__"];
        init_rows()[func.inc_ref().ptr()] = &row;
    }
}

}  // namespace vz
