// The drive state: the constructors, the ramp and default-word tables, the SPI status flags and the port check.
#include "drive/names.h"
#include "drive/ops.h"

namespace vz::drive {
namespace {

// The SPI status byte of every register read, bit 0 first.
constexpr const char* k_flags[8] = {
    "status_bit0_resetflag",  "status_bit1_driver_err",    "status_bit2_sg2",    "status_bit3_standstill",
    "status_bit4_velocityreach", "status_bit5_positionreach", "status_bit6_stopl", "status_bit7_stopr",
};

// The ramp table, in the order it is written to the chip; values from the constructor's arguments.
enum Source : unsigned char { zero, stop_velocity, accel, decel };
// One row of the ramp table: `key` names the entry in the object's dict, `reg` is the global that
// based_init looks up for it, and `source` says where its value comes from.
struct RampEntry {
    const char* key;
    Name reg;
    Source source;
};
// The three A rows all take the constructor's first argument and the three D rows its second. The
// bound is written out, so it must change along with the rows: an entry without an initialiser
// would have a null `key`, and based_init would still visit it.
const RampEntry k_ramp[8] = {
    {"vstart_23", {"SVQK_23_VSTART"}, zero},   {"vstop_2B", {"SVQK_2B_VSTOP"}, stop_velocity},
    {"A1_x24", {"SVQK_24_A1"}, accel},         {"A2_x2F", {"SVQK_2F_A2"}, accel},
    {"AMAX_x26", {"SVQK_26_AMAX"}, accel},     {"D1_x2A", {"SVQK_2A_D1"}, decel},
    {"D2_x30", {"SVQK_30_D2"}, decel},         {"DMAX_x28", {"SVQK_28_DMAX"}, decel},
};
// Used for the ramp's VSTOP row alone. The default table below holds its own word for the same
// register (0x0A), and the two dicts are filled independently.
constexpr long k_stop_velocity = 500;

// The chip's default register words; kept on the object, written by nothing.
struct DefaultWord {
    const char* key;
    unsigned long value;
    Name reg;
};
// Each row becomes a dict entry `key: [value, register]`, the same shape as the ramp entries.
const DefaultWord k_defaults[22] = {
    {"x00_GCONF", 0x00000008, {"SVQK_00_GCONF"}},
    {"x0A_DRV_CONF", 0x00000020, {"SVQK_0A_DRV_CONF"}},
    {"x10_IHOLD_IRUN", 0x00070A03, {"SVQK_10_IHOLD_IRUN"}},
    {"x11_TPOWERDOWN", 0x0000000A, {"SVQK_11_TPOWERDOWN"}},
    {"x2A_D1", 0x0000000A, {"SVQK_2A_D1"}},
    {"x2B_VSTOP", 0x0000000A, {"SVQK_2B_VSTOP"}},
    {"x30_D2", 0x0000000A, {"SVQK_30_D2"}},
    {"x3A_ENC_CONST", 0x00010000, {"SVQK_3A_ENC_CONST"}},
    {"x52_OTW_OV_VTH", 0x0B920F25, {"SVQK_52_OTW_OV_VTH"}},
    {"x60_MSLUT0", 0xAAAAB554, {"SVQK_60_MSLUT0"}},
    {"x61_MSLUT1", 0x4A9554AA, {"SVQK_61_MSLUT1"}},
    {"x62_MSLUT2", 0x24492929, {"SVQK_62_MSLUT2"}},
    {"x63_MSLUT3", 0x10104222, {"SVQK_63_MSLUT3"}},
    {"x64_MSLUT4", 0xFBFFFFFF, {"SVQK_64_MSLUT4"}},
    {"x65_MSLUT5", 0xB5BB777D, {"SVQK_65_MSLUT5"}},
    {"x66_MSLUT6", 0x49295556, {"SVQK_66_MSLUT6"}},
    {"x67_MSLUT7", 0x00404222, {"SVQK_67_MSLUT7"}},
    {"x68_MSLUTSEL", 0xFFFF8056, {"SVQK_68_MSLUTSEL"}},
    {"x69_MSLUTSTART", 0x00F70000, {"SVQK_69_MSLUTSTART"}},
    {"x6C_CHOPCONF", 0x00410153, {"SVQK_6C_CHOPCONF"}},
    {"x70_PWMCONF", 0xC44C001E, {"SVQK_70_PWMCONF"}},
    {"x74_SG4_THRS", 0x00000000, {"SVQK_74_SG4_THRS"}},
};

// Bit `index` of a Python number as a new Python int, 0 or 1. It uses Python's own operators, so
// it isn't bound to a C integer's width. For 9, index 3 gives 9 >> 3 = 1 and then 1 & 1 = 1, while
// index 1 gives 4 & 1 = 0.
py::object bit_of(py::handle number, int index) {
    py::object shifted = py::reinterpret_steal<py::object>(PyNumber_Rshift(number.ptr(), py::int_(index).ptr()));
    if (!shifted) throw py::error_already_set();
    py::object bit = py::reinterpret_steal<py::object>(PyNumber_And(shifted.ptr(), py::int_(1).ptr()));
    if (!bit) throw py::error_already_set();
    return bit;
}

}  // namespace

// Takes the acceleration as a[1] and the deceleration as a[2]. The lists hold the objects passed
// in, so assigning a new acceleration to the axis later does not by itself change the ramp.
py::object based_init(Args& a) {
    Self self = a.self();
    self.attr("svqk_axis") = 0;
    py::dict ramp;
    for (const RampEntry& e : k_ramp) {
        // With an acceleration of 1000, the A1 row becomes [1000, register], while the vstart row
        // becomes [0, register]. The arguments are borrowed, so each takes its own reference
        // before the list keeps it.
        py::object value = e.source == accel ? py::reinterpret_borrow<py::object>(a[1])
                           : e.source == decel ? py::reinterpret_borrow<py::object>(a[2])
                           : py::int_(e.source == zero ? 0 : k_stop_velocity);
        // A list rather than a tuple, so that an entry's value can be replaced in place; each
        // object gets its own lists.
        ramp[e.key] = py::list(py::make_tuple(value, a.global(e.reg)));
    }
    self.attr("svqk_main_value_dict") = ramp;
    py::dict defaults;
    for (const DefaultWord& d : k_defaults) defaults[d.key] = py::list(py::make_tuple(d.value, a.global(d.reg)));
    self.attr("svqk_default_dict") = defaults;
    // The flags exist from the start, so a flag reader never meets a missing attribute.
    for (const char* f : k_flags) self.attr(f) = 0;
    return py::none();
}

// Spreads the status byte a[1] over the eight flag attributes. All eight are rewritten on each
// call, so no flag is left over from an earlier byte: 0x21 sets status_bit0_resetflag and
// status_bit5_positionreach to 1 and the other six to 0.
py::object get_spi_status(Args& a) {
    for (int k = 0; k < 8; ++k) a.self().attr(k_flags[k]) = bit_of(a[1], k);
    return py::int_(0);
}

// Returns True or raises, never False: first for a port that is not an int, then for one that is
// not a key of svqk_dict. Python's bool is a subclass of int, so True passes the type test and
// matches a key 1.
py::object check_svqk_port(Args& a) {
    py::handle port = a[1];
    int is_int = PyObject_IsInstance(port.ptr(), reinterpret_cast<PyObject*>(&PyLong_Type));
    // A negative result means that Python has set an exception. It must be tested before
    // `!is_int`, since -1 would otherwise read as a yes; the same holds for `known` below.
    if (is_int < 0) throw py::error_already_set();
    if (!is_int) raise_error(nm::InputTypeNotCorrectError);
    // The keys are fetched anew on each call, so a port added to the dict after construction is
    // known at once.
    py::object ports = a.self().attr("svqk_dict").attr("keys")();
    int known = PySequence_Contains(ports.ptr(), port.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) raise_error(nm::SVQKPortNotAvaliable);
    return py::bool_(true);
}

// Stores the caller's dict itself, not a copy, so later changes to it are seen through the object.
py::object module_init(Args& a) {
    Self self = a.self();
    self.attr("svqk_dict") = a[1];
    py::object axis = a.global(nm::MotionAxis)();
    self.attr("axis") = axis;
    // The axis has to exist by now, because its starting acceleration and deceleration are the
    // arguments that fill the ramp table. Looking up `__init__` on the class means `self` is
    // passed by hand.
    a.global(nm::DriveBased).attr("__init__")(self, axis.attr("acceleration"), axis.attr("deceleration"));
    return py::none();
}

// The port argument once the object's own check has accepted it; a refusal leaves as an exception,
// so the check's result is not needed. The returned object owns a reference, which the operations
// keep across their awaits.
py::object checked_port(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkSVQKPort)(port);
    return port;
}

// Offset 0 suits the value list that drive_read returns, from which the bytes before the value are
// already gone.
long signed_of(py::handle value_bytes) { return reply_i32(value_bytes, 0); }

// Ramp mode 1 is recorded as direction 0 and every other mode as 1. This only sets the attribute
// on the axis and sends nothing to the drive.
void record_direction(Call& c, int ramp_mode) {
    c.self().attr("axis").attr("velocity_move_direction") = ramp_mode == 1 ? 0 : 1;
}

}  // namespace vz::drive
