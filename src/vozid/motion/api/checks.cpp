// The argument checks of MotionBased, the axis-record lookup and the configuration-label conversions.
#include "motion/api/checks.h"

#include "foundation/raise.h"
#include "motion/api/records.h"

namespace vz::motion {
namespace {

// Compares by Python equality, so True equals 1. A result below zero means the comparison itself
// raised, and that exception is passed on.
bool equal(py::handle a, long b) {
    int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The type test that comes before every value test: an int (bool included), nothing else.
void require_int(py::handle v) {
    // Without this test a float such as 1.0 would compare equal to 1 and pass the value tests that
    // follow.
    if (!PyLong_Check(v.ptr())) raise_error("InputTypeNotCorrectError");
}

bool is_key(py::handle key, const char* text) {
    int r = PyObject_RichCompareBool(key.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

// A row's position is the template argument of check_enum, so moving a row changes which check
// each instantiation performs.
const EnumCheck k_enum_checks[12] = {
    {"_checkMotionStopMode", "mode", "MotionStopModeError", 1},
    {"_checkMotionSearchType", "search_type", "MotionSearchTypeError", 2},
    {"_checkMotionSearchDirection", "direction", "MotionSearchDirectionError", 1},
    {"_checkMotionEnable", "status", "MotionEnableError", 1},
    {"_checkMotionStepperOutput", "status", "MotionStepperOutputError", 1},
    {"_checkMotionDirection", "direction", "MotionDirectionError", 1},
    {"_checkMotionPolarity", "status", "MotionPolarityError", 1},
    {"_checkMotionCaptureType", "status", "MotionCaptureTypeError", 1},
    {"_checkMotionCaptureMode", "status", "MotionCaptureModeError", 1},
    {"_checkMotionBreakPointMode", "status", "MotionBreakPointModeError", 1},
    {"_checkMotionOperationMode", "status", "MotionOperationModeError", 2},
    {"_checkMotionAccelerationMode", "status", "MotionAccelerationModeError", 2},
};

template <int I>
py::object check_enum(Args& a) {
    const EnumCheck& k = k_enum_checks[I];
    require_int(a[1]);
    // Tries each accepted number in turn. With top 2, the values 0, 1 and 2 return True, while -1
    // and 3 match nothing and reach the row's own error.
    for (long v = 0; v <= k.top; ++v)
        if (equal(a[1], v)) return py::bool_(true);
    raise_error(k.error);
}
// The header only declares the template and its body is here, so other source files can link only
// to the instantiations listed. A new row needs its own line below as well as a larger array size.
template py::object check_enum<0>(Args&);
template py::object check_enum<1>(Args&);
template py::object check_enum<2>(Args&);
template py::object check_enum<3>(Args&);
template py::object check_enum<4>(Args&);
template py::object check_enum<5>(Args&);
template py::object check_enum<6>(Args&);
template py::object check_enum<7>(Args&);
template py::object check_enum<8>(Args&);
template py::object check_enum<9>(Args&);
template py::object check_enum<10>(Args&);
template py::object check_enum<11>(Args&);

// Stores nothing on self. The motion_dict that check_port reads is set by init_with.
py::object based_init(Args&) { return py::none(); }

// With `mode` false any integer passes, such as a mask that names several axes.
py::object check_axis(Args& a) {
    require_int(a[1]);
    // Any Python object may serve as the mode, judged by its truth value. Below zero means that
    // the truth test raised.
    int mode = PyObject_IsTrue(a[2].ptr());
    if (mode < 0) throw py::error_already_set();
    if (mode && !(equal(a[1], 0) || equal(a[1], 1) || equal(a[1], 2) || equal(a[1], 3)))
        raise_error("MotionAxisError");
    return py::bool_(true);
}

py::object check_port(Args& a) {
    require_int(a[1]);
    py::object ports = a.self().attr("motion_dict");
    // On a dict this looks at the keys, so the port numbers must be the keys of the map and not
    // its values.
    int r = PySequence_Contains(ports.ptr(), a[1].ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) raise_error("MotionPortNotAvaliable");
    return py::bool_(true);
}

// Does no checking: whatever is not equal to 0, 1 or 2 gets axis_4, so callers check the axis
// beforehand.
py::object get_axis_handle(Args& a) {
    const char* name = equal(a[1], 0) ? "axis_1" : equal(a[1], 1) ? "axis_2" : equal(a[1], 2) ? "axis_3" : "axis_4";
    return a.self().attr(name);
}

py::object convert_int_to_string(Args& a) {
    py::handle key = a[1], value = a[2];
    // These two settings hold free numbers and have no label table, so the value is returned as it
    // is. The other settings are looked up by key and then by value.
    if (is_key(key, k_approach_key) || is_key(key, k_offset_key)) return py::reinterpret_borrow<py::object>(value);
    py::object labels = a.self().attr("motion_ini").attr("ini_out_dict")[key];
    return labels[value];
}

// Reverses convert_int_to_string for text read from the file. The approach setting becomes a float
// and the offset an int, so "12" gives 12 for the offset but "12.5" raises. The other labels go
// through ini_in_dict.
py::object convert_string_to_int(Args& a) {
    py::handle key = a[1], label = a[2];
    PyObject* r = nullptr;
    if (is_key(key, k_approach_key))
        r = PyNumber_Float(label.ptr());
    else if (is_key(key, k_offset_key))
        r = PyNumber_Long(label.ptr());
    else
        return a.self().attr("motion_ini").attr("ini_in_dict")[key][label];
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The results of these three calls are dropped, since a failed check reports itself by raising.
void check_port_of(Self self, py::handle port) { self.attr("_checkMotionPort")(port); }
void check_axis_of(Self self, py::handle axis) { self.attr("_checkMotionAxis")(axis); }
void check_value_of(Self self, const char* check, py::handle value) { self.attr(check)(value); }

}  // namespace vz::motion
