// Raising the library's own error classes from native code, and the status mapping that setters return.
#pragma once
#include <pybind11/cast.h>
#include <pybind11/gil.h>

namespace vz {
namespace py = pybind11;

// The namespace the error classes are looked up in; set once by the load, before any class exists.
void set_error_namespace(py::dict ns);

// Raise the module's class `class_name`, looked up when called (so a script's rebinding is seen),
// created without arguments: it carries its code and default message.
[[noreturn]] void raise_error(const char* class_name);
// As above, created with `msg` as its message (None still gives the default message).
[[noreturn]] void raise_error(const char* class_name, py::object msg);
// As the first, with `cause` as its __cause__ (what `raise ... from cause` gives).
[[noreturn]] void raise_error_from(const char* class_name, py::object cause);

// checkFirmwareError: returns `status` itself when it equals 0, else raises the firmware error it maps to.
py::object check_firmware_error(py::handle status);
// For setters that return the status: 0, or the code of the firmware error `status` maps to.
// Only that error is caught; anything else (an equality test that fails) reaches the caller.
int firmware_status(py::handle status);

}  // namespace vz
