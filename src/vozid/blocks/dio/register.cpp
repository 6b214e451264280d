// The class statements of the digital I/O and relay blocks: bases, member order and defaults.
#include "blocks/dio/register.h"

#include "blocks/dio/checks.h"
#include "blocks/dio/ops.h"

namespace vz {
namespace {

using namespace vz::dio;

// Lays out the digital I/O and relay classes as row tables and registers them in the given
// namespace. Each family has a plain base with the checks, plus an async and a blocking class
// built from the same operation rows. The operations call the checks through the object, so the
// checks class has to stay among the bases.
const Row k_dio_checks[] = {
    plain("__init__", "", empty_init),
    plain("DO_getPinMap", "", do_get_pin_map),
    plain("DI_getPinMap", "", di_get_pin_map),
    plain("_checkDIPort", "port", check_di_port),
    plain("_checkDOPort", "port", check_do_port),
    plain("_checkDIPortAndPin", "port, pin_list", check_di_port_and_pin),
    plain("_checkDOPortAndPin", "port, pin_list", check_do_port_and_pin),
    plain("_getPinIndexInInt", "pin", get_pin_index_in_int),
    plain("_getPinIndexInList", "pin", get_pin_index_in_list),
};
// This constructor stores the maps and the pin count that the port checks and port_bits read. The
// one in DIOBased stores nothing.
const Row k_dio_init[] = {
    plain("__init__", "di_dict, do_dict, dio_num_pins_per_port", module_init)};

const Row k_relay_checks[] = {
    plain("__init__", "", empty_init),
    plain("_checkRelayindex", "index", check_relay_index),
};
const Row k_relay_init[] = {plain("__init__", "", empty_init)};

}  // namespace

void bind_dio_classes(py::dict ns) {
    // The spans only view the row tables, which is sound because those have static storage.
    const std::vector<std::span<const Row>> ops = {k_dio_init,  k_di_open_close, k_di_reads,     k_do_open_close,
                                                   k_do_data,   k_dio_port_ops,  k_dio_registers};
    register_classes(ns, {
        {"DIOBased", {}, nullptr, Form::Plain, {k_dio_checks}},
        {"DIOModule_async", {"Packet_async", "DIOBased"}, nullptr, Form::Async, ops},
        {"DIOModule", {"Packet", "DIOBased"}, nullptr, Form::Blocking, ops},
    });
}

void bind_relay_classes(py::dict ns) {
    // The relay constructors take no arguments, since the index check uses a fixed range, -1 to 5,
    // and no map.
    register_classes(ns, {
        {"RelayBased", {}, nullptr, Form::Plain, {k_relay_checks}},
        {"RelayModule_async", {"Packet_async", "RelayBased"}, nullptr, Form::Async, {k_relay_init, k_relay_ops}},
        {"RelayModule", {"Packet", "RelayBased"}, nullptr, Form::Blocking, {k_relay_init, k_relay_ops}},
    });
}

}  // namespace vz
