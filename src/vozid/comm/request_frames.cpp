// Request frames: the frame of a command and its payload, and the echo-pool key its reply is filed under.
#include <span>

#include "comm/request_frames.h"
#include "comm/py_conversions.h"
#include "foundation/params.h"
#include "foundation/raise.h"
#include "foundation/sizes.h"

namespace vz {

namespace {

// Two bytes high first, as the 16-bit encoder gives them (values wrap to 16 bits).
void push_u16(py::list& out, long long v) {
    v &= 0xFFFF;
    out.append(py::int_(v >> 8));
    out.append(py::int_(v & 0xFF));
}

}  // namespace

py::list prepare_packet(const Args& a, py::handle cmd, py::handle data_out) {
    long long c = as_int(cmd, "cmd");
    if (!comm::cmd_on_wire(c)) raise_error("InputDataNotInRangeError");
    // Items are held for the whole build: a sequence that makes its items on access (an array) or a
    // plain iterable is taken as a list first, once its length shows that a frame can carry it.
    if (length_if_sized(data_out) > k_max_payload) raise_error("InputDataNotInRangeError");
    PyObject* fast = PySequence_Fast(data_out.ptr(), "the payload must be a sequence of byte values");
    if (!fast) throw py::error_already_set();
    py::object items = py::reinterpret_steal<py::object>(fast);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    if (n > k_max_payload) raise_error("InputDataNotInRangeError");
    py::list out;
    out.append(a.global("CMD_STX"));
    push_u16(out, static_cast<long long>(n) + (c < 256 ? 1 : 2));
    if (c < 256) {
        out.append(cmd);
    } else {
        push_u16(out, c);
    }
    PyObject** v = PySequence_Fast_ITEMS(fast);
    for (Py_ssize_t i = 0; i < n; ++i) out.append(py::handle(v[i]));
    out.append(a.global("CMD_CR"));
    out.append(a.global("CMD_LF"));
    return out;
}

namespace {

// A byte of a MOTION payload as the transport takes it: what is no byte fails with the host's error for
// it here, before anything is sent, as it would when the frame is turned into bytes.
uint8_t key_byte(py::handle v) {
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow || x < 0 || x > 255) {
        PyErr_SetString(PyExc_ValueError, "bytes must be in range(0, 256)");
        throw py::error_already_set();
    }
    return static_cast<uint8_t>(x);
}

}  // namespace

int64_t request_key(const Args& a, py::handle cmd, py::handle data_out) {
    long long c = as_int(cmd, "cmd");
    if (c != as_int(a.global("MOTION"), "MOTION")) return c;
    // Its reply is told apart by port, chip code and axis, the payload's first three bytes: a payload
    // that lacks them could never be answered, so it is refused as the frame would refuse it, unsent.
    const Py_ssize_t n = length_if_sized(data_out);
    if (n >= 0 && n < 3) raise_error("InputDataNotInRangeError");
    uint8_t k[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* item = PySequence_GetItem(data_out.ptr(), i);
        if (!item) throw py::error_already_set();
        k[i] = key_byte(py::reinterpret_steal<py::object>(item));
    }
    return comm::motion_key(k[0], k[1], k[2], static_cast<uint32_t>(c));
}

}  // namespace vz
