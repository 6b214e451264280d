// The CAN requests that answer with a status byte, the diagnostic reads, and start.
#include "blocks/can/names.h"
#include "blocks/can/ops.h"
#include "blocks/wire.h"

namespace vz::can {
namespace {

py::object arg(Call& c, const char* name) { return py::reinterpret_borrow<py::object>(c.arg(name)); }

py::object port_arg(Call& c) {
    py::object port = arg(c, "port");
    c.self().attr(nm::_checkCANPort)(port);
    return port;
}

// checkInputType with the given type, read at call time.
void require_type(Call& c, py::handle v, PyTypeObject* type) {
    global(c, nm::checkInputType)(v, py::handle(reinterpret_cast<PyObject*>(type)));
}
void require_bool(Call& c, py::handle v) { require_type(c, v, &PyBool_Type); }
void require_int(Call& c, py::handle v) { require_type(c, v, &PyLong_Type); }

// An identifier must fit its 11 or 29 bits: the wire form would silently keep only the low bits.
void check_identifier(py::handle id, py::handle extended) {
    const long long last = PyObject_IsTrue(extended.ptr()) ? 0x1FFFFFFF : 0x7FF;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || v > last) raise_error(nm::InputDataNotInRangeError);
}

// The checked identifier and flags of a frame or filter, in the order the checks run.
struct Ident {
    py::object id, remote, extended;
};
Ident ident_args(Call& c) {
    Ident r{arg(c, "id_"), arg(c, "remote"), arg(c, "extended_id")};
    require_int(c, r.id);
    require_bool(c, r.remote);
    require_bool(c, r.extended);
    check_identifier(r.id, r.extended);
    return r;
}

py::list with(std::initializer_list<py::handle> head, py::handle tail = {}) {
    py::list out;
    for (py::handle h : head) out.append(h);
    if (tail)
        for (py::handle h : tail) out.append(h);
    return out;
}

py::list port_only(Call& c) { return with({port_arg(c)}); }

py::list write_payload(Call& c) {
    py::object port = port_arg(c);
    Ident f = ident_args(c);
    py::object data = arg(c, "data");
    if (PyObject_IsTrue(f.remote.ptr())) {
        py::list zeros;  // a remote frame's data are not examined
        for (int i = 0; i < 8; ++i) zeros.append(0);
        data = std::move(zeros);
    } else {
        require_type(c, data, &PyList_Type);
        c.self().attr(nm::_checkCANDataRangeAndLength)(data);
    }
    py::object frame = global(c, nm::CANFrame)(f.id, f.extended, f.remote, data);
    return with({port, py::int_(0)}, frame.attr("frame_in_list"));
}

py::list filter_payload(Call& c) {
    py::object port = port_arg(c);
    Ident f = ident_args(c);
    py::object frame = global(c, nm::CANFrame)(f.id, f.extended, f.remote);
    return with({port, c.arg("index")}, frame.attr("frame_in_list"));
}

py::list speed_payload(Call& c) {
    py::object port = port_arg(c);
    py::object speed = arg(c, "speed_mode");
    c.self().attr(nm::_checkCANSpeed)(speed);
    return with({port, speed});
}

// A switch given as a bool goes out as 1 or 0.
template <const char* Param>
py::list switch_payload(Call& c) {
    py::object port = port_arg(c);
    py::object on = arg(c, Param);
    require_bool(c, on);
    return with({port, py::int_(PyObject_IsTrue(on.ptr()))});
}
constexpr char k_on_off[] = "on_off";
constexpr char k_status[] = "status";

py::list tx_priority_payload(Call& c) {
    py::object port = port_arg(c);
    py::object tx = arg(c, "tx_mode"), priority = arg(c, "priority_mode");
    c.self().attr(nm::_checkCANTXIndex)(tx);
    c.self().attr(nm::_checkCANTXPriority)(priority);
    return with({port, tx, priority});
}

}  // namespace

const StatusRequest k_stop{nm::STOP_CAN, port_only};
const StatusRequest k_write{nm::WRITE_CAN, write_payload};
const StatusRequest k_set_speed{nm::SET_CAN_SPEED, speed_payload};
const StatusRequest k_set_filtering_on{nm::SET_CAN_RX_FILTERING_ON, switch_payload<k_on_off>};
const StatusRequest k_set_filter_or_mask{nm::SET_CAN_RX_FILTER_OR_MASK, filter_payload};
const StatusRequest k_set_enable_interrupt{nm::SET_CAN_ENABLED_ITR, switch_payload<k_status>};
const StatusRequest k_set_rx_rollover{nm::SET_CAN_RX_ROLLOVER, switch_payload<k_status>};
const StatusRequest k_set_tx_priority{nm::SET_CAN_TX_PRIORITY, tx_priority_payload};

const Diagnostic k_get_errors{nm::GET_CAN_ERRORS, 2, 1};
const Diagnostic k_get_counters{nm::GET_CAN_COUNTERS, 6, 4};
const Diagnostic k_get_interrupts{nm::GET_CAN_INTERRUPTS, 3, 1};

Op status_request(Call& c) {
    const StatusRequest& r = c.row<StatusRequest>();
    py::list payload = r.payload(c);
    py::object reply = co_await echo(c, global(c, r.cmd), payload);
    co_return reply_status(reply, 1);
}

Op diagnostic(Call& c) {
    const Diagnostic& d = c.row<Diagnostic>();
    py::list payload = port_only(c);
    py::object reply = co_await echo(c, global(c, d.cmd), payload);
    reply_length(reply, 1 + d.count * d.width);  // a short reply raises; no partial list
    py::list out;
    for (int i = 0; i < d.count; ++i)
        out.append(d.width == 4 ? py::int_(reply_u32(reply, 1 + 4 * i)) : py::int_(reply_byte(reply, 1 + i) & 0xFF));
    co_return std::move(out);
}

// The blocking form takes a `timeout` it has no use for: the send waits for nothing.
Op start(Call& c) {
    py::list payload = port_only(c);
    co_await send_only(c, global(c, nm::START_CAN), payload);
    co_return py::int_(0);
}

}  // namespace vz::can
