// Type checks for arguments that a script hands to native code: a wrong type is a TypeError that
// names the parameter, as Python's own functions word it, never a conversion message of the binding.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace vz {
namespace py = pybind11;

// An integer (anything with __index__; True and False count, as in Python).
long long int_arg(py::handle v, const char* name);
// A real number (int or float, or anything with __float__ that is not text): a time in seconds.
double seconds_arg(py::handle v, const char* name);
// As seconds_arg, with None allowed (returned as a negative value: no limit).
double seconds_or_none_arg(py::handle v, const char* name);
// Text.
std::string str_arg(py::handle v, const char* name);

}  // namespace vz
