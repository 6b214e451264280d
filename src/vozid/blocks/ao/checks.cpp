// The checks class of the analog output block (its port model and argument checks) and the module
// constructor that stores what the product hands it.
#include "blocks/ao/names.h"
#include "blocks/ao/ops.h"
#include "blocks/arg_checks.h"
#include "blocks/pin_state.h"
#include "blocks/wire.h"

namespace vz::ao {
py::object empty_init(Args&) { return py::none(); }

py::object module_init(Args& a) {
    static const char* const k_names[] = {"ao_dict", "ao_volt_min", "ao_volt_max", "ao_channel", "ao_rate"};
    for (size_t i = 0; i < 5; ++i) a.self().attr(k_names[i]) = a[i + 1];
    return py::none();
}

py::object get_port(Args& a) { return py::list(a.self().attr("ao_dict")); }
py::object get_pin_map_port(Args& a) { return digital_ports_of(a.self().attr("ao_dict"), a[1]); }

py::object check_port(Args& a) {
    require_int(a[1]);
    require_key(a.self().attr("ao_dict"), a[1], nm::AOPortNotAvaliableError);
    return py::bool_(true);
}

// The channels are 0 to 7 on every product, whatever ao_channel says.
py::object check_channel(Args& a) { return accept_int_in(a[1], 0, 7, nm::AOChannelNotAvaliableError); }
py::object check_mode(Args& a) { return accept_int_in(a[1], 0, 2, nm::AOModeNotVaildError); }
py::object check_form(Args& a) { return accept_int_in(a[1], 1, 3, nm::AOFormNotAvaliableError); }
py::object check_span(Args& a) { return accept_int_in(a[1], 0, 4, nm::AOSpanNotVaildError); }

// Only a rate above the product's highest is refused.
py::object check_sampling_rate(Args& a) {
    require_number(a[1]);
    if (py_compare(a[1], a.self().attr("ao_rate"), Py_GT)) raise_error(nm::AORateNotVaildError);
    return py::bool_(true);
}

// Thirteen values still make a frame that fits one USB transfer.
py::object check_num_of_values(Args& a) {
    require_int(a[1]);
    if (py_compare(a[1], py::int_(13), Py_GT)) raise_error(nm::AONumOfValuesNotVaildError);
    return py::bool_(true);
}

}  // namespace vz::ao
