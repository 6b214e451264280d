// The class statements of the digital I/O and relay blocks: bases, member order and defaults.
#include "blocks/dio/register.h"

#include <deque>
#include <initializer_list>
#include <span>
#include <string>

#include "blocks/dio/checks.h"
#include "blocks/dio/ops.h"

namespace vz {
namespace {

using dio::OpRow;

// Function records keep `const char*`; the signatures made here live as long as the process.
const char* keep(std::string s) {
    static std::deque<std::string> store;
    return store.emplace_back(std::move(s)).c_str();
}

// Each operation row as the blocking method (with `timeout=3` last) or as the coroutine `name_async`.
void add_ops(std::vector<FuncDef>& members, std::initializer_list<std::span<const OpRow>> groups, bool async) {
    for (std::span<const OpRow> g : groups)
        for (const OpRow& r : g) {
            std::string sig = std::string("self") + (*r.params ? ", " : "") + r.params;
            if (async)
                members.push_back({keep(std::string(r.name) + "_async"), keep(sig), nullptr, r.op, Kind::Coroutine});
            else
                members.push_back({r.name, keep(sig + ", timeout=3"), nullptr, r.op});
        }
}

std::vector<FuncDef> dio_module_members(bool async) {
    std::vector<FuncDef> m{{"__init__", "self, di_dict, do_dict, dio_num_pins_per_port", dio::module_init}};
    add_ops(m, {dio::k_di_open_close, dio::k_di_reads, dio::k_do_open_close, dio::k_do_data, dio::k_dio_port_ops,
                dio::k_dio_registers},
            async);
    return m;
}

std::vector<FuncDef> relay_module_members(bool async) {
    std::vector<FuncDef> m{{"__init__", "self", dio::empty_init}};
    add_ops(m, {dio::k_relay_ops}, async);
    return m;
}

}  // namespace

void bind_dio_classes(py::dict ns) {
    def_class(ns, {"DIOBased", {}, nullptr, {
        {"__init__", "self", dio::empty_init},
        {"DO_getPinMap", "self", dio::do_get_pin_map},
        {"DI_getPinMap", "self", dio::di_get_pin_map},
        {"_checkDIPort", "self, port", dio::check_di_port},
        {"_checkDOPort", "self, port", dio::check_do_port},
        {"_checkDIPortAndPin", "self, port, pin_list", dio::check_di_port_and_pin},
        {"_checkDOPortAndPin", "self, port, pin_list", dio::check_do_port_and_pin},
        {"_getPinIndexInInt", "self, pin", dio::get_pin_index_in_int},
        {"_getPinIndexInList", "self, pin", dio::get_pin_index_in_list},
    }});
    def_class(ns, {"DIOModule_async", {"Packet_async", "DIOBased"}, nullptr, dio_module_members(true)});
    def_class(ns, {"DIOModule", {"Packet", "DIOBased"}, nullptr, dio_module_members(false)});
}

void bind_relay_classes(py::dict ns) {
    def_class(ns, {"RelayBased", {}, nullptr, {
        {"__init__", "self", dio::empty_init},
        {"_checkRelayindex", "self, index", dio::check_relay_index},
    }});
    def_class(ns, {"RelayModule_async", {"Packet_async", "RelayBased"}, nullptr, relay_module_members(true)});
    def_class(ns, {"RelayModule", {"Packet", "RelayBased"}, nullptr, relay_module_members(false)});
}

}  // namespace vz
