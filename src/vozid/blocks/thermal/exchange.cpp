// One request on a checked port and channel: readings, status, offsets, noise filter, sensor types,
// over-sampling and the cold junction, each a row of data for one body. Statuses are returned as the
// device sends them.
#include "blocks/arg_checks.h"
#include "blocks/thermal/names.h"
#include "blocks/thermal/ops.h"
#include "blocks/wire.h"
#include "comm/link.h"

namespace vz::thermal {
namespace {

const char* const k_status_label = "Tallo-E";  // the product whose status byte is read for its open circuit

py::object checked(Call& c, const Name& check, const char* param) {
    py::object v = py::reinterpret_borrow<py::object>(c.arg(param));
    c.self().attr(check)(v);
    return v;
}

// ---- what a request checks and adds after the port and channel
void nothing(Call&, py::list&) {}
void add_temperature(Call& c, py::list& out) {
    py::handle t = c.arg("temperature");
    require_number(t);
    put_f32(out, number_of(t));
}
void add_filter(Call& c, py::list& out) { put_u8(out, checked(c, nm::_checkThermalFilterMode, "mode")); }
void add_sampling(Call& c, py::list& out) { put_u8(out, checked(c, nm::_checkThermalSamplingMode, "mode")); }
void add_tc_type(Call& c, py::list& out) { put_u8(out, checked(c, nm::_checkThermalTCType, "type_")); }
void add_rtd_type(Call& c, py::list& out) { put_u8(out, checked(c, nm::_checkThermalRTDType, "type_")); }
void add_switch(Call& c, py::list& out) {
    py::handle on = c.arg("status");
    if (!PyBool_Check(on.ptr())) raise_error(nm::InputTypeNotCorrectError);
    out.append(py::int_(on.ptr() == Py_True ? 1 : 0));
}

// ---- what a reply gives
py::object status(Call&, py::handle r) { return py::int_(reply_byte(r, 2)); }
py::object temperature(Call&, py::handle r) { return py::float_(reply_f32(r, 2)); }
// A reading to three decimals, the nearest to the exact value with a half going to the even digit.
py::object reading(Call&, py::handle r) { return py::float_(reply_f32(r, 2)).attr("__round__")(3); }

}  // namespace

const Exchange k_read_sensor{nm::READ_THERMAL_COUPLE, nothing, reading};
const Exchange k_read_offset{nm::READ_THERMAL_OFFSET, nothing, temperature};
const Exchange k_load_offset{nm::LOAD_THERMAL_OFFSET, nothing, temperature};
const Exchange k_write_offset{nm::WRITE_THERMAL_OFFSET, add_temperature, status};
const Exchange k_save_offset{nm::SAVE_THERMAL_OFFSET, add_temperature, status};
const Exchange k_set_noise_filter{nm::SET_THERMAL_NOISE_FILTER, add_filter, status};
const Exchange k_set_over_sampling{nm::SET_THERMAL_OVER_SAMPLING, add_sampling, status};
const Exchange k_set_tc_type{nm::SET_THERMAL_TYPE, add_tc_type, status};
const Exchange k_set_rtd_type{nm::SET_THERMAL_TYPE, add_rtd_type, status};
const Exchange k_read_junction{nm::READ_THERMAL_JUNCTION, nothing, temperature};
const Exchange k_set_junction_on{nm::SET_THERMAL_JUNCTION_ON, add_switch, status};
const Exchange k_write_junction{nm::WRITE_THERMAL_JUNCTION, add_temperature, status};

Op exchange(Call& c) {
    const Exchange& x = c.row<Exchange>();
    py::object port = checked(c, nm::_checkThermalPort, "port");
    py::object channel = checked(c, nm::_checkThermalChipSelect, "channel");
    py::list out;
    put_u8(out, port);
    put_u8(out, channel);
    x.request(c, out);
    py::object reply = co_await echo(c, global(c, x.cmd), out);
    co_return x.reply(c, reply);
}

// The status request names how the product wants its status read; that product gets the open-circuit
// bit alone.
Op get_status(Call& c) {
    py::object port = checked(c, nm::_checkThermalPort, "port");
    py::object channel = checked(c, nm::_checkThermalChipSelect, "channel");
    bool open_circuit_only = display_name(c.self()) == k_status_label;
    py::list out;
    put_u8(out, port);
    put_u8(out, channel);
    out.append(py::int_(open_circuit_only ? 2 : 1));
    py::object reply = co_await echo(c, global(c, nm::GET_THERMAL_STATUS), out);
    long byte = reply_byte(reply, 2);
    co_return py::int_(open_circuit_only ? byte & 1 : byte);
}

}  // namespace vz::thermal
