// Raising the library's errors by name from native code, and the firmware status mapping.
#include "foundation/raise.h"

#include "foundation/errors_table.h"

namespace vz {
namespace {

PyObject* g_ns = nullptr;  // strong reference; replaced when a failed load is retried

py::object lookup_class(const char* class_name) {
    if (g_ns) {
        PyObject* cls = PyDict_GetItemString(g_ns, class_name);
        if (cls) return py::reinterpret_borrow<py::object>(cls);
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", class_name);
    throw py::error_already_set();
}

[[noreturn]] void raise_instance(const py::object& err) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// Python equality, as `status == value` would test it.
bool equals(py::handle status, long value) {
    py::int_ v(value);
    PyObject* r = PyObject_RichCompare(status.ptr(), v.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

}  // namespace

void set_error_namespace(py::dict ns) {
    PyObject* old = g_ns;
    g_ns = ns.inc_ref().ptr();
    Py_XDECREF(old);
}

void raise_error(const char* class_name) { raise_instance(lookup_class(class_name)()); }

void raise_error(const char* class_name, py::object msg) {
    raise_instance(lookup_class(class_name)(py::arg("msg") = std::move(msg)));
}

void raise_error_from(const char* class_name, py::object cause) {
    py::object err = lookup_class(class_name)();
    PyException_SetCause(err.ptr(), cause.release().ptr());  // takes the reference
    raise_instance(err);
}

py::object check_firmware_error(py::handle status) {
    // Statuses arrive as plain ints from the reply decoders; compare those without a Python call.
    if (PyLong_CheckExact(status.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(status.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && v == 0) return py::reinterpret_borrow<py::object>(status);
        for (const ErrorRow& row : k_error_rows)
            if (row.status != 0 && !overflow && row.status == v) raise_error(row.name);
        raise_error("FirmwareOtherError");
    }
    if (equals(status, 0)) return py::reinterpret_borrow<py::object>(status);
    for (const ErrorRow& row : k_error_rows)
        if (row.status != 0 && equals(status, row.status)) raise_error(row.name);
    raise_error("FirmwareOtherError");
}

int firmware_status(py::handle status) {
    try {
        check_firmware_error(status);
        return 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(lookup_class("Error"))) throw;
        return e.value().attr("code").cast<int>();
    }
}

}  // namespace vz
