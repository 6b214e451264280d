// The reads of one axis: move, home and limit status, the logical and encoder positions, the end of a
// reference search; and the reset of both position counters.
#include "blocks/wire.h"
#include "motion/api/moves.h"

namespace vz::motion {
namespace {

// RR0 holds one driving bit per axis: 1 while the axis moves (a reference search included).
Op move_done(Call& c) {
    py::object port = port_and_axis(c);
    const int axis = axis_number(c.arg("axis"), "axis");
    py::object rr0 = co_await c.call(nm::_Motion_writeRR0, py::make_tuple(port));
    co_return py::int_(bit_of(rr0, axis) ^ 1);
}

// RR3 page 0: the home input in bit 1, the forward and reverse limits in bits 7 and 8, each as the chip
// sees its pin; an active-low input is read inverted.
struct InputRead {
    const char* polarity_key;
    int bits[2];  // -1: no second input
};

Op input_status(Call& c) {
    const InputRead& r = c.row<InputRead>();
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis");
    py::object record = record_of(c, axis);
    py::object rr3 = co_await c.call(nm::_Motion_writeRR3, py::make_tuple(port, axis, 0));
    long invert = py_equal(record.attr("motion_dict")[py::str(r.polarity_key)], py::int_(0)) ? 1 : 0;
    if (r.bits[1] < 0) co_return py::int_(bit_of(rr3, r.bits[0]) ^ invert);
    py::list both;
    both.append(bit_of(rr3, r.bits[0]) ^ invert);
    both.append(bit_of(rr3, r.bits[1]) ^ invert);
    co_return both;
}

const InputRead k_home{"Home Polarity", {1, -1}};
const InputRead k_limits{"Forward Polarity", {7, 8}};

// The position counters are read with a request of their own: [port, code, axis byte, 0, 0, 0, 0].
struct PositionRead {
    const Name& code;
};

Op read_position(Call& c) {
    py::object port = port_and_axis(c);
    py::list out;
    out.append(port);
    out.append(global(c, c.row<PositionRead>().code));
    out.append(axis_byte(arg(c, "axis")));
    for (int i = 0; i < 4; ++i) out.append(py::int_(0));
    py::object reply = co_await echo(c, global(c, nm::MOTION), out);
    co_return py::int_(reply_i32(reply, 3));
}

const PositionRead k_logical{nm::MOTION_30_LP};
const PositionRead k_encoder{nm::MOTION_31_RP};

// Both counters take one value. The logical counter's write converts a slot number itself, so it is
// handed the port as the caller gave it; the device port is the same for both writes.
Op reset_encoder(Call& c) {
    py::object port = port_and_axis(c);
    py::object axis = arg(c, "axis"), value = arg(c, "encoder_posi");
    need_int(value);
    record_of(c, axis).attr("encoder_position") = value;
    Status status;
    status.add(co_await c.call(nm::Motion_setLogicalPosi, py::make_tuple(arg(c, "port"), axis, value)));
    status.add(co_await c.call(nm::_Motion_setRealPositionCounter, py::make_tuple(port, axis, value)));
    co_return status.value;
}

}  // namespace

const Row k_status_reads[3] = {
    {"Motion_getHomeStatus", "port, axis", input_status, &k_home},
    {"Motion_getLimitStatus", "port, axis", input_status, &k_limits},
    {"Motion_getMoveStatus", "port, axis", move_done},
};

const Row k_position_reads[4] = {
    {"Motion_getLogicalPosi", "port, axis", read_position, &k_logical},
    {"Motion_getEncoderPosi", "port, axis", read_position, &k_encoder},
    {"Motion_checkRef", "port, axis", move_done},
    {"Motion_rstEncoderPosi", "port, axis, encoder_posi=0", reset_encoder},
};

}  // namespace vz::motion
