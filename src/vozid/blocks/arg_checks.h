// The argument tests that the checks classes of the analog output and temperature blocks are made of.
#pragma once
#include "module/names.h"
#include "module/op.h"

namespace vz {

// The library's type error unless `v` is an int (a bool is one).
void require_int(py::handle v);
// The library's type error unless `v` is an int or a float.
void require_number(py::handle v);
// The library's type error unless `v` is a list.
void require_list(py::handle v);
// Whether the int `v` lies in lo..hi.
bool int_between(py::handle v, long lo, long hi);
// A code check: the library's type error unless `v` is an int, `error` unless it lies in lo..hi; True.
py::object accept_int_in(py::handle v, long lo, long hi, const Name& error);
// `error` unless `key` is a key of `map`.
void require_key(py::handle map, py::handle key, const Name& error);
// An int or float argument as a double (the host's errors for anything else).
double number_of(py::handle v);

}  // namespace vz
