// Weighing script-given sizes against the machine's memory and measuring sequences before they are made.
#include "foundation/sizes.h"

#include <unistd.h>

#include <cstdint>

namespace vz {
namespace {

// The machine's memory: the kernel refuses a single allocation beyond it, so a result that needs more
// would fail anyway, only after everything before it was made.
size_t machine_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
    static const size_t bytes = [] {
        long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page <= 0) return SIZE_MAX;
        return static_cast<size_t>(pages) > SIZE_MAX / static_cast<size_t>(page)
                   ? SIZE_MAX
                   : static_cast<size_t>(pages) * static_cast<size_t>(page);
    }();
    return bytes;
#else
    return SIZE_MAX;
#endif
}

}  // namespace

void require_room(size_t count, size_t bytes_each) {
    if (bytes_each && count > machine_memory() / bytes_each) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
}

Py_ssize_t length_if_sized(py::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n >= 0) return n;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return -1;
}

}  // namespace vz
