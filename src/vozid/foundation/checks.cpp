// The shared argument checks (checkInputType … checkPinMap) and checkFirmwareError.
#include "foundation/raise.h"
#include "module/steps.h"

namespace vz {
namespace {

py::object check_input_type(Args& a) {
    int r = PyObject_IsInstance(a[0].ptr(), a[1].ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) raise_error("InputTypeNotCorrectError");
    return py::bool_(true);
}

// Exact types: a bool and an int differ, and so do a list and a tuple.
py::object check_input_type_consistent(Args& a) {
    if (Py_TYPE(a[0].ptr()) != Py_TYPE(a[1].ptr())) raise_error("InputTypeNotConsistentError");
    return py::bool_(true);
}

// Rich comparisons rather than an identity shortcut, so a NaN bound or item never passes.
py::object check_each_item_in_range(Args& a) {
    py::handle low = a[1], high = a[2];
    for (py::handle x : py::iter(a[0])) {
        if (!truth(PyObject_RichCompare(low.ptr(), x.ptr(), Py_LE)) ||
            !truth(PyObject_RichCompare(x.ptr(), high.ptr(), Py_LE)))
            raise_error("InputDataNotInRangeError", py::reinterpret_borrow<py::object>(a[3]));
    }
    return py::bool_(true);
}

// Only the pin number of the cell counts: the caller passes the role list of the cell's own port.
bool pin_role_allowed(py::handle cell, py::handle pinmap_list, py::handle allow_state_list) {
    py::object pin = py::reinterpret_borrow<py::object>(cell)[py::int_(1)];
    py::object role = py::reinterpret_borrow<py::object>(pinmap_list)[pin];
    int r = PySequence_Contains(allow_state_list.ptr(), role.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object check_func_pin_map(Args& a) { return py::bool_(pin_role_allowed(a[0], a[1], a[2])); }

py::object check_pin_map(Args& a) {
    for (py::handle cell : py::iter(a[0]))
        if (!pin_role_allowed(cell, a[1], a[2])) return py::bool_(false);
    return py::bool_(true);
}

py::object check_firmware_error_body(Args& a) { return check_firmware_error(a[0]); }

}  // namespace

void bind_check_functions(py::dict ns) {
    const FuncDef defs[] = {
        {.name = "checkInputType", .sig = "data, correct_type=(int, list)", .body = check_input_type},
        {.name = "checkInputTypeConsistent", .sig = "data, data2", .body = check_input_type_consistent},
        {.name = "checkEachItemInRange", .sig = "int_list, low=0, high=255, msg=None", .body = check_each_item_in_range},
        {.name = "checkFuncPinMap", .sig = "cell, pinmap_list, allow_state_list", .body = check_func_pin_map},
        {.name = "checkPinMap", .sig = "cell_list, pinmap_list, allow_state_list", .body = check_pin_map},
        {.name = "checkFirmwareError", .sig = "error_code", .body = check_firmware_error_body},
    };
    for (const FuncDef& f : defs) def_function(ns, f);
}

}  // namespace vz
