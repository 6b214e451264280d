// MotionBased: the argument checks of the motion operations, the axis-record lookup and the two
// conversions between the numbers of the axis records and the labels of the configuration file.
#pragma once
#include "module/defs.h"

namespace vz::motion {

py::object based_init(Args& a);
py::object check_axis(Args& a);        // axis, mode=True
py::object check_port(Args& a);        // port: a key of self.motion_dict
py::object get_axis_handle(Args& a);   // axis -> axis_1 … axis_4
py::object convert_int_to_string(Args& a);  // key, value
py::object convert_string_to_int(Args& a);  // key, label

// The twelve checks of enumerated settings: the values each accepts and the error it raises.
struct EnumCheck {
    const char* name;
    const char* param;
    const char* error;
    long top;  // accepted: 0 … top
};
extern const EnumCheck k_enum_checks[12];
// The body of k_enum_checks[I].
template <int I>
py::object check_enum(Args& a);

// The same checks from native code, through `self` so a script's override is honoured.
void check_port_of(Self self, py::handle port);
void check_axis_of(Self self, py::handle axis);
void check_value_of(Self self, const char* check, py::handle value);

}  // namespace vz::motion
