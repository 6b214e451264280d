// Attributes an object keeps of its own (see own_state.h).
#include "module/own_state.h"

#include <string>

namespace vz {

// Yields a null object both when the object has no instance dictionary, whose error is cleared,
// and when the key is absent.
py::object own_attr(py::handle obj, const char* name) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
        return py::object();
    }
    // The lookup returns a borrowed reference, so out takes its own before the dictionary is
    // released.
    py::object out = py::reinterpret_borrow<py::object>(PyDict_GetItemString(d, name));
    Py_DECREF(d);
    return out;
}

py::object refuse_copy(Args& a) {
    py::object name = py::type::handle_of(a.self().plain()).attr("__name__");
    throw py::type_error("cannot pickle " + std::string(py::str(py::repr(name))) + " object");
}

}  // namespace vz
