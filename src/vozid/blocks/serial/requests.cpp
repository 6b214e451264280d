// The bodies that serve rows of all three buses: a request that returns its status, a transfer, and
// the pin-role check that opening a bus port runs.
#include <climits>

#include "blocks/serial/bus.h"
#include "blocks/wire.h"

namespace vz::serial {
namespace {

// The I2C bus frequency of each clock mode; a mode past the table (after the check, only 3) is the last.
constexpr unsigned long k_frequencies[] = {100000, 400000, 1000000, 3400000};

void put_value(py::list& out, Enc enc, py::handle value) {
    switch (enc) {
        case Enc::none: break;
        case Enc::byte: out.append(value); break;
        case Enc::u16: put_u16(out, value); break;
        case Enc::u32: put_u32(out, value); break;
        case Enc::clock: {
            size_t i = 0;
            while (i + 1 < std::size(k_frequencies) && !py_equal(value, py::int_(i))) ++i;
            put_u32(out, py::int_(k_frequencies[i]));
            break;
        }
    }
}

}  // namespace

py::list open_roles() {
    py::list roles;
    for (const char* r : {"Idle", "DI", "DO"}) roles.append(r);
    return roles;
}

Op request(Call& c) {
    const Request& r = c.row<Request>();
    py::object port = arg(c, "port");
    py::object value = r.value ? arg(c, r.value) : py::object();
    if (r.bus) c.self().attr(r.bus->port_check)(port);
    if (r.value_check) c.self().attr(*r.value_check)(value);
    if (r.roles_first) co_await c.call(r.bus->pin_check, py::make_tuple(port, open_roles()));
    py::list data;
    data.append(port);
    put_value(data, r.enc, value);
    py::object reply = co_await echo(c, global(c, r.cmd), data);
    co_return reply_status(reply, r.status_at);
}

Op transfer(Call& c) {
    const Transfer& t = c.row<Transfer>();
    py::object port = arg(c, "port");
    c.self().attr(t.bus.port_check)(port);
    py::object address = t.address ? arg(c, t.address) : py::object();
    if (address) require_int(address);
    py::object data = arg(c, t.data_is_list ? "write_data" : "bytes_to_read");
    py::list out;
    out.append(port);
    if (address) out.append(address);
    if (t.data_is_list) {
        require_list(data);
        // Items go out as they are: the frame refuses anything that is not one byte, before sending.
        out.append(py::int_(PyList_GET_SIZE(data.ptr())));
        for (py::handle item : data) out.append(item);
    } else {
        require_int(data);
        out.append(data);
    }
    py::object reply = co_await echo(c, global(c, t.cmd), out);
    if (t.status_at >= 0) co_return reply_status(reply, t.status_at);
    co_return py::list(reply_slice(reply, t.data_from, PY_SSIZE_T_MAX));
}

// Each digital port of the bus port is asked once, in ascending order; each cell is judged by the roles
// of its own digital port, and the first refused cell ends the check.
Op check_pin_state(Call& c) {
    const Bus& b = c.row<Bus>();
    py::object port = arg(c, "port");
    py::object allowed = arg(c, "allow_state");
    py::object digital_ports = c.self().attr(b.map_port)(port);
    py::object cells = c.self().attr(b.map)[port];
    for (py::handle d : py::list(digital_ports)) {
        py::object roles = co_await c.call(nm::Sys_getPinModeInPort, py::make_tuple(d));
        for (py::handle cell : py::list(cells)) {
            if (!py_equal(cell[py::int_(0)], d)) continue;
            py::object role = roles[cell[py::int_(1)]];
            int ok = PySequence_Contains(allowed.ptr(), role.ptr());
            if (ok < 0) throw py::error_already_set();
            if (!ok) raise_error(b.port_error);
        }
    }
    co_return py::bool_(true);
}

}  // namespace vz::serial
