// Conversions between byte lists and text, IPv4 address text and MAC address text.
#include "foundation/conversions.h"

#include <arpa/inet.h>

#include <cstring>

namespace vz::conv {
namespace {

// The code point of one element, with the texts that the host's ord() gives for anything else.
long code_point(PyObject* item) {
    Py_ssize_t len = -1;
    if (PyUnicode_Check(item)) {
        len = PyUnicode_GET_LENGTH(item);
        if (len == 1) return long(PyUnicode_READ_CHAR(item, 0));
    } else if (PyBytes_Check(item)) {
        len = PyBytes_GET_SIZE(item);
        if (len == 1) return static_cast<unsigned char>(PyBytes_AS_STRING(item)[0]);
    } else if (PyByteArray_Check(item)) {
        len = PyByteArray_GET_SIZE(item);
        if (len == 1) return static_cast<unsigned char>(PyByteArray_AS_STRING(item)[0]);
    } else {
        PyErr_Format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found", Py_TYPE(item)->tp_name);
        throw py::error_already_set();
    }
    PyErr_Format(PyExc_TypeError, "ord() expected a character, but string of length %zd found", len);
    throw py::error_already_set();
}

}  // namespace

py::object convertU8ListToStr(Args& a) {
    py::bytes b = to_bytes(a[0]);
    const char* data = PyBytes_AS_STRING(b.ptr());
    Py_ssize_t len = PyBytes_GET_SIZE(b.ptr());
    // Decode everything first: invalid UTF-8 behind the terminator is still an error.
    py::object text = checked(PyUnicode_DecodeUTF8(data, len, "strict"));
    const void* zero = std::memchr(data, 0, size_t(len));
    if (!zero) return text;
    return checked(PyUnicode_DecodeUTF8(data, static_cast<const char*>(zero) - data, "strict"));
}

py::object convertStrToU8List(Args& a) {
    PyObject* s = a[0].ptr();
    py::list out;
    if (PyUnicode_Check(s)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out = py::list(n);
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLong(long(PyUnicode_READ_CHAR(s, i))));
        return out;
    }
    py::object it = checked(PyObject_GetIter(s));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object hold = py::reinterpret_steal<py::object>(item);
        out.append(py::int_(code_point(item)));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object convertIPAddrTo4U8(Args& a) {
    PyObject* s = a[0].ptr();
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "inet_aton() argument 1 must be str, not %.50s", Py_TYPE(s)->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t len;
    const char* text = PyUnicode_AsUTF8AndSize(s, &len);
    if (!text) throw py::error_already_set();
    if (Py_ssize_t(std::strlen(text)) != len) raise(PyExc_ValueError, "embedded null character");
    // The platform's own parser, so short forms, octal and hexadecimal parts read as the host reads them.
    in_addr addr{};
    if (!inet_aton(text, &addr)) raise(PyExc_OSError, "illegal IP address string passed to inet_aton");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&addr.s_addr);
    py::list out(4);
    for (int i = 0; i < 4; ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLong(bytes[i]));
    return out;
}

py::object convertMACAddrTo6U8(Args& a) {
    PyObject* s = a[0].ptr();
    py::object parts = PyUnicode_Check(s) ? checked(PyUnicode_Split(s, py::str(":").ptr(), -1))
                                          : py::reinterpret_borrow<py::object>(s).attr("split")(":");
    py::list out;
    py::object base = py::int_(16);
    for (py::handle part : parts) {
        // The host's int(part, 16): blanks, a sign, a 0x prefix and underscores as it accepts them.
        if (PyUnicode_Check(part.ptr())) out.append(checked(PyLong_FromUnicodeObject(part.ptr(), 16)));
        else out.append(checked(PyObject_CallFunctionObjArgs((PyObject*)&PyLong_Type, part.ptr(), base.ptr(), nullptr)));
    }
    return out;
}

}  // namespace vz::conv
