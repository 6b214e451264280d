// The module's bit, byte, text and list conversion functions, bound in load order.
#include "foundation/conversions.h"
#include "module/steps.h"

namespace vz {
namespace conv {

// Callers need no return after it: control leaves by the C++ exception, which carries the Python
// error up through the frames. The GIL must be held, as for every helper here.
void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    // The exception object picks up the pending Python error as it is built, so the error has to
    // be set first.
    throw py::error_already_set();
}

// Only an exact bytes object comes back as itself; a subclass goes through the call below. An int
// is taken as a length, as bytes() does: 3 gives three zero bytes, not the byte 3. A list item
// outside 0 to 255 raises ValueError.
py::bytes to_bytes(py::handle obj) {
    if (PyBytes_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::bytes>(obj);
    PyObject* r = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), obj.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(r);
}

// A bool is refused too, since the type must match exactly. On false no overflow error is left
// set, and `out` must not be used.
bool small_int(PyObject* o, long long& out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a valid value and the error mark, so it alone needs the second test. For 2^63 the
    // call also gives -1, but with overflow at 1 and no Python error.
    return !overflow && !(out == -1 && PyErr_Occurred());
}

}  // namespace conv

void bind_conversion_functions(py::dict ns) {
    using namespace conv;
    // Integer rows of one width differ only in the Num argument, which picks the template
    // instance.
    static const FuncDef k_functions[] = {
        {"clearBit", "number, index", clearBit},
        {"readBit", "number, index", readBit},
        {"fillBit", "number, index", fillBit},
        {"writeBit", "number, index, value", writeBit},
        {"changeToTizoPort", "slot", changeToTizoPort},
        {"convert2U8ToU16", "int_list", decode<2, Num::Unsigned>},
        {"convert4U8ToU32", "int_list", decode<4, Num::Unsigned>},
        {"convert8U8ToU64", "int_list", decode<8, Num::Unsigned>},
        {"convertU16To2U8", "value", encode<2, Num::Unsigned>},
        {"convertU32To4U8", "value", encode<4, Num::Unsigned>},
        {"convertU64To8U8", "value", encode<8, Num::Unsigned>},
        {"convert2U8ToI16", "int_list", decode<2, Num::Signed>},
        {"convert4U8ToI32", "int_list", decode<4, Num::Signed>},
        {"convert8U8ToI64", "int_list", decode<8, Num::Signed>},
        {"convertI16To2U8", "value", encode<2, Num::Signed>},
        {"convertI32To4U8", "value", encode<4, Num::Signed>},
        {"convertI64To8U8", "value", encode<8, Num::Signed>},
        {"convert4U8ToF32", "int_list", decode<4, Num::Float>},
        {"convert8U8ToF64", "int_list", decode<8, Num::Float>},
        {"convertF32To4U8", "value", encode<4, Num::Float>},
        {"convertF64To8U8", "value", encode<8, Num::Float>},
        {"convertU8ListToStr", "int_list", convertU8ListToStr},
        {"convertStrToU8List", "str_", convertStrToU8List},
        {"convertIPAddrTo4U8", "value", convertIPAddrTo4U8},
        {"convertMACAddrTo6U8", "str_", convertMACAddrTo6U8},
        {"convertIntToBinaryList", "value_int, width", convertIntToBinaryList},
        {"convertIndexAndBinaryListsToInt", "index_list, binary_list", convertIndexAndBinaryListsToInt},
        {"convertIndexListToInt", "index_list", convertIndexListToInt},
        {"convertIntToIndexList", "value_int", convertIntToIndexList},
        {"coerce", "list_, lower=0, upper=1", coerce},
        {"adjustDataList", "data_list, list_length=8, padding_num=0", adjustDataList},
    };
    for (const FuncDef& f : k_functions) def_function(ns, f);
}

}  // namespace vz
