// The checks class of the temperature block (the port map and argument checks) and the constructors of
// the temperature modules.
#include "blocks/arg_checks.h"
#include "blocks/pin_state.h"
#include "blocks/thermal/names.h"
#include "blocks/thermal/ops.h"
#include "blocks/wire.h"

namespace vz::thermal {
py::object empty_init(Args&) { return py::none(); }

py::object module_init(Args& a) {
    a.self().attr("thermal_dict") = a[1];
    return py::none();
}

py::object derived_init(Args& a) {
    a.super().attr("__init__")(a[1]);
    return py::none();
}

py::object get_pin_map(Args& a) { return a.self().attr("thermal_dict"); }
py::object get_pin_map_port(Args& a) { return digital_ports_of(a.self().attr("thermal_dict"), a[1]); }

py::object check_port(Args& a) {
    require_int(a[1]);
    require_key(a.self().attr("thermal_dict"), a[1], nm::ThermalPortNotAvaliableError);
    return py::bool_(true);
}

py::object check_chip_select(Args& a) {
    long last = product_of(a.self()) == Product::CorraZ ? 6 : 1;
    return accept_int_in(a[1], 0, last, nm::ThermalChipSelectNotAvaliableError);
}

// Every code is an int first: a float or a text is the library's type error before the code is looked at.
py::object check_filter_mode(Args& a) { return accept_int_in(a[1], 0, 1, nm::ThermalModeNotVaildError); }
py::object check_sampling_mode(Args& a) { return accept_int_in(a[1], 0, 4, nm::ThermalModeNotVaildError); }
py::object check_tc_type(Args& a) { return accept_int_in(a[1], 0, 7, nm::ThermalTypeNotVaildError); }
py::object check_rtd_type(Args& a) { return accept_int_in(a[1], 0, 1, nm::ThermalTypeNotVaildError); }

}  // namespace vz::thermal
