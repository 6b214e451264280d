// Sizes that scripts hand over, weighed before anything is allocated for them.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

namespace vz {
namespace py = pybind11;

// MemoryError, the host's error for an allocation it cannot make, when `count` items of at least
// `bytes_each` bytes could never fit in the machine's memory; raised before anything is allocated.
void require_room(size_t count, size_t bytes_each);
// len(obj) when it has a length, else -1; an error other than the want of a length is raised.
Py_ssize_t length_if_sized(py::handle obj);

}  // namespace vz
