// What the motion API bodies share: the slot-port conversion, the combined status, checks through
// `self`, axis records, register bits and the held read-change-write of a chip register.
#include "blocks/wire.h"
#include "motion/api/ops.h"
#include "motion/api/register_lock.h"

namespace vz::motion {

// The number goes into the key under which read_change_write holds the register, and the two names
// are the commands it calls to read and write it.
const Register k_wr2{2, nm::_Motion_getWR2, nm::_Motion_writeWR2};
const Register k_wr3{3, nm::_Motion_getWR3, nm::_Motion_writeWR3};

py::object device_port(const Call& c, py::handle port) {
    if (product_of(c) == Product::Tizo) return global(c, nm::changeToTizoPort)(port);
    return py::reinterpret_borrow<py::object>(port);
}

// Keeps the first nonzero status: steps returning 0, 5 and 7 leave 5. It does not stop the
// sequence, so later steps still run after a failed one.
void Status::add(py::handle step) {
    if (!py_equal(value, py::int_(0))) return;
    value = py::reinterpret_borrow<py::object>(step);
}

// The port is checked first, so its error is the one raised when both arguments are bad.
void check_port_axis(const Call& c, py::handle port, py::handle axis) {
    c.self().attr(nm::_checkMotionPort)(port);
    c.self().attr(nm::_checkMotionAxis)(axis);
}

void check_value(const Call& c, const char* check, py::handle value) { c.self().attr(check)(value); }

py::object record_of(const Call& c, py::handle axis) { return c.self().attr(nm::_getAxisHandle)(axis); }

// Writes into motion_dict, the part of the record that the configuration file saves and loads.
void store(py::handle record, const char* key, py::handle value) {
    record.attr("motion_dict")[py::str(key)] = value;
}

// Returns the new state and leaves the other bits alone. Only a value equal to 1 sets the bit;
// anything else clears it. State 5 with bit 1 set gives 7, and with bit 0 cleared gives 4.
py::object write_bit(py::handle state, int bit, py::handle value) {
    py::int_ mask(1L << bit);
    PyObject* r = py_equal(value, py::int_(1)) ? PyNumber_Or(state.ptr(), mask.ptr())
                                              : PyNumber_And(state.ptr(), py::int_(~(1L << bit)).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Turns an axis number into a mask with one bit per axis: axis 0 gives 1 and axis 3 gives 8.
py::object axis_byte(py::handle axis) {
    PyObject* r = PyNumber_Power(py::int_(2).ptr(), axis.ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

Op read_change_write(Call& c, py::object port, py::object axis, const Register& reg, std::function<void()> before,
                     std::function<py::object(py::object)> change) {
    RegisterKey key = register_key(c.self(), port, axis, reg.id);
    co_await hold_register(c, key);
    // This local lives until the write below has been awaited, so the hold spans the read, the
    // change and the write. Otherwise another task could alter the register in between and have
    // its bits overwritten.
    RegisterHold hold(key);
    // Runs with the register already held. If it throws, nothing is read or written.
    before();
    py::object state = co_await c.call(reg.read, py::make_tuple(port, axis));
    state = change(std::move(state));
    co_return co_await c.call(reg.write, py::make_tuple(port, axis, state));
}

}  // namespace vz::motion

namespace vz::motion {
namespace {

// The motion-port map first, then the driver's constructor, which creates the records.
py::object init_with(Args& a, const Name& driver) {
    a.self().attr("motion_dict") = a[1];
    // Calls the driver's constructor on the existing object instead of creating a second one.
    a.global(driver).attr("__init__")(a.self());
    return py::none();
}

}  // namespace

py::object module_init(Args& a) { return init_with(a, nm::MotionDriver); }
py::object module_init_async(Args& a) { return init_with(a, nm::MotionDriver_async); }

}  // namespace vz::motion
