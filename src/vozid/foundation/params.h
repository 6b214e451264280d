// Script-given numbers read by native code: a value of the wrong type is a TypeError that names the
// parameter, never a message of the binding layer.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace vz {
namespace py = pybind11;

// An integer (anything with __index__); one beyond 64 bits reads as the nearest 64-bit value, so a
// range check that follows refuses it.
long long int_param(py::handle value, const char* name);
// An integer from `lo` to `hi`: int_param's TypeError, and a ValueError that names the parameter for one
// outside (one beyond 64 bits included).
long long int_param_in(py::handle value, const char* name, long long lo, long long hi);
// A real number (an int, a float or anything with __float__).
double number_param(py::handle value, const char* name);
// Text (an address, a name): anything else is a TypeError, not its str() form.
std::string str_param(py::handle value, const char* name);

}  // namespace vz
