// Register access of the drive: one register read, one register write, one digital-output pin, and the
// named accessors of single registers built on them.
#include "drive/names.h"
#include "drive/ops.h"

namespace vz::drive {
namespace {

constexpr Py_ssize_t k_read_reply = 7;  // not examined, length, SPI status, four value bytes
constexpr Py_ssize_t k_write_reply = 2;  // not examined, status

// A register value as its 32-bit two's-complement word: a number outside 32 bits goes out as its low
// 32 bits (a relative target past a negative position lands where the distance says), a float is cut
// toward zero first.
unsigned long long register_word(py::handle value) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) {
        PyErr_Clear();
        PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
        if (!PyFloat_Check(value.ptr()) && !(nb && nb->nb_float)) raise_error(nm::InputTypeNotCorrectError);
        number = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
        if (!number) throw py::error_already_set();
    }
    unsigned long long word = PyLong_AsUnsignedLongLongMask(number.ptr());
    if (word == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return word & 0xFFFFFFFFULL;
}

py::object checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace

Op drive_read(Call& c) {
    py::list out;
    out.append(c.arg("port"));
    out.append(c.arg("command"));
    py::object reply = co_await echo(c, global(c, nm::DRIVE_READ_REG), out);
    Py_ssize_t n = reply_length(reply, k_read_reply);
    c.self().attr(nm::_Drive_getSPIStatus)(reply_byte(reply, 2));
    py::list value;
    for (Py_ssize_t i = 3; i < n; ++i) value.append(reply_byte(reply, i));
    co_return value;
}

Op drive_write(Call& c) {
    py::list out;
    out.append(c.arg("port"));
    out.append(c.arg("command"));
    unsigned long long word = register_word(c.arg("data"));
    out.append(4);
    for (int shift = 24; shift >= 0; shift -= 8) out.append((word >> shift) & 0xFF);
    py::object reply = co_await echo(c, global(c, nm::DRIVE_WRITE_REG), out);
    reply_length(reply, k_write_reply);
    co_return py::int_(reply_byte(reply, 1));
}

Op drive_write_do(Call& c) {
    // The pin's bit travels as one byte: a pin past bit 7 is refused before 2**pin is even computed
    // (a huge pin would take the process's memory and time with it).
    long pin = int_arg(c.arg("pin"));
    if (pin < 0 || pin > 7) raise_error(nm::InputDataNotInRangeError);
    py::object bit = py::int_(1L << pin);
    py::object state = checked(PyNumber_Multiply(bit.ptr(), c.arg("value").ptr()));
    py::list out;
    out.append(c.arg("port"));
    out.append(0);
    out.append(bit);
    out.append(0);
    out.append(state);
    co_await echo(c, global(c, nm::SET_AND_WRITE_DO), out);
    co_return py::int_(0);
}

Op register_setter(Call& c) {
    const Name& reg = c.row<Name>();
    co_return co_await c.call(nm::_Drive_write, py::make_tuple(c.arg("port"), global(c, reg), c[2]));
}

Op register_getter(Call& c) {
    const Name& reg = c.row<Name>();
    co_return co_await c.call(nm::_Drive_read, py::make_tuple(c.arg("port"), global(c, reg)));
}

// The limit settings are only recorded on the axis; the switch-mode bits are the caller's to write.
Op set_limit_enable(Call& c) {
    py::object settings = c.self().attr("axis").attr("motion_dict");
    settings["Forward Enable"] = c.arg("forward_enable");
    settings["Reverse Enable"] = c.arg("reverse_enable");
    co_return py::int_(0);
}

Op set_limit_polarity(Call& c) {
    py::object settings = c.self().attr("axis").attr("motion_dict");
    settings["Forward Polarity"] = c.arg("limit_polarity");
    settings["Reverse Polarity"] = c.arg("limit_polarity");
    co_return py::int_(0);
}

}  // namespace vz::drive
