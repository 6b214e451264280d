// The class statements of the temperature block: the common classes, and the thermocouple and RTD
// classes derived from them, whose constructors hand the map on along the resolution order.
#include "blocks/thermal/register.h"

#include "blocks/thermal/ops.h"

namespace vz {
namespace {

using namespace vz::thermal;

// Builds a row for an operation. The data pointer is untyped and the body reads it back with
// c.row<T>(), so it must point to the type that body expects: exchange needs an Exchange.
// Operations that read no row data leave it null.
Row op(const char* name, const char* params, OpBody body, const void* data = nullptr) {
    return Row{name, params, body, data};
}

// The operations call these checks by name on the object, which is why every temperature module
// also derives from ThermalBased.
const Row k_checks[] = {
    plain("__init__", "", empty_init),
    plain("Thermal_getPinMap", "", get_pin_map),
    plain("_Thermal_getPinMapPort", "thermal_port", get_pin_map_port),
    plain("_checkThermalChipSelect", "cs", check_chip_select),
    plain("_checkThermalFilterMode", "mode", check_filter_mode),
    plain("_checkThermalPort", "port", check_port),
    plain("_checkThermalRTDType", "rtd_type", check_rtd_type),
    plain("_checkThermalTCType", "tc_type", check_tc_type),
    plain("_checkThermalSamplingMode", "mode", check_sampling_mode),
};

// Rows that name exchange differ only in the Exchange they point at, which supplies the command,
// the extra arguments and the reading of the reply. A new request of this shape needs a new
// Exchange and a row here, not a new body.
const Row k_common[] = {
    plain("__init__", "thermal_dict", module_init),
    op("Thermal_close", "port", thermal::close),
    op("Thermal_getStatus", "port, channel", get_status),
    op("Thermal_open", "port", thermal::open),
    op("Thermal_readSensor", "port, channel", exchange, &k_read_sensor),
    op("_Thermal_loadOffset", "port, channel", exchange, &k_load_offset),
    op("_Thermal_readOffset", "port, channel", exchange, &k_read_offset),
    op("_Thermal_saveOffset", "port, channel, temperature", exchange, &k_save_offset),
    op("_Thermal_setNoiseFilter", "port, channel, mode", exchange, &k_set_noise_filter),
    op("_Thermal_writeOffset", "port, channel, temperature", exchange, &k_write_offset),
    op("_checkThermalPinState", "port, allow_state", thermal::check_pin_state),
};

// Thermal_setType appears here and in k_resistance under one name but with different checks: the
// thermocouple version takes types 0 to 7.
const Row k_thermocouple[] = {
    op("Thermal_setOverSampling", "port, channel, mode", exchange, &k_set_over_sampling),
    op("Thermal_setType", "port, channel, type_", exchange, &k_set_tc_type),
    op("_Thermal_readJunction", "port, channel", exchange, &k_read_junction),
    op("_Thermal_setJunctionOn", "port, channel, status", exchange, &k_set_junction_on),
    op("_Thermal_writeJunction", "port, channel, temperature", exchange, &k_write_junction),
};

// Here type_ may only be 0 or 1, so type 2, valid for a thermocouple, raises
// ThermalTypeNotVaildError.
const Row k_resistance[] = {
    op("Thermal_setType", "port, channel, type_", exchange, &k_set_rtd_type),
};

// A class derived from the common module: its constructor calls super().__init__ with the map.
void def_derived(py::dict ns, const char* name, const char* base, std::span<const Row> rows, Form form) {
    // The more derived base must come first: Python cannot build a resolution order with
    // ThermalBased ahead of a class that itself derives from it.
    ClassDef c{name, {base, "ThermalBased"}, nullptr, {}};
    // The constructor is added by hand because it needs uses_super for its super() call. That call
    // reaches module_init of the common module, which stores the map as thermal_dict.
    c.members.push_back(FuncDef{.name = "__init__", .sig = "self, thermal_dict", .body = derived_init,
                                .uses_super = true});
    add_rows(c.members, rows, form);
    def_class(ns, c);
}

}  // namespace

void bind_thermal_classes(py::dict ns) {
    // ThermalBased is registered once and serves both forms, so it must come before every other
    // class here.
    register_classes(ns, {
        {"ThermalBased", {}, nullptr, Form::Plain, {k_checks}},
        {"ThermalModule_async", {"Packet_async", "ThermalBased"}, nullptr, Form::Async, {k_common}},
    });
    // The base is passed by name, so ThermalModule_async has to be in the namespace already; the
    // blocking classes below follow the same order.
    def_derived(ns, "ThermocoupleModule_async", "ThermalModule_async", k_thermocouple, Form::Async);
    def_derived(ns, "ThermalResistanceModule_async", "ThermalModule_async", k_resistance, Form::Async);
    register_classes(ns, {{"ThermalModule", {"Packet", "ThermalBased"}, nullptr, Form::Blocking, {k_common}}});
    def_derived(ns, "ThermocoupleModule", "ThermalModule", k_thermocouple, Form::Blocking);
    def_derived(ns, "ThermalResistanceModule", "ThermalModule", k_resistance, Form::Blocking);
}

}  // namespace vz
