// Slot modes of the slot product: read the mode of a slot, set the mode of one slot.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"
#include "foundation/raise.h"

namespace vz::sys {
namespace {

constexpr const char* k_slot_modes[] = {"Idle", "DI", "DO", "DIO", "Motion", "AIO", "Switch"};

}  // namespace

Op get_mode(Call& c) {
    py::object index = call_global(c, nm::changeToTizoPort, c.arg("slot"));
    // Slot numbers count from 1: slot 0 or below names no slot, rather than one counted from the end.
    if (index < py::int_(0)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw py::error_already_set();
    }
    py::object reply = co_await echo(c, global(c, nm::GET_SLOT_MODE), py::list());
    long ports = reply_byte(reply, 0);
    py::list codes;
    for (long i = 0; i < ports / 2; ++i) codes.append(reply_byte(reply, 1 + i) & 0x0F);
    py::object code = codes[index];
    long v = code.cast<long>();
    if (v >= static_cast<long>(std::size(k_slot_modes))) {
        PyErr_SetObject(PyExc_KeyError, code.ptr());
        throw py::error_already_set();
    }
    co_return py::str(k_slot_modes[v]);
}

// Both forms send the zero-based slot index, the same index the mode report is read with.
Op set_slot_mode(Call& c) {
    py::object index = call_global(c, nm::changeToTizoPort, c.arg("slot"));
    py::list data_out = bytes_list({index, py::reinterpret_borrow<py::object>(c.arg("mode"))});
    py::object reply = co_await echo(c, global(c, nm::SET_SLOT_MODE), data_out);
    co_return py::int_(reply_byte(reply, 1));
}

// The motion and AIO functions exist on slots 1, 2 and 4 of the slot product only.
Op set_named_mode(Call& c) {
    const NamedMode& mode = c.row<NamedMode>();
    py::object slot = py::reinterpret_borrow<py::object>(c.arg("slot"));
    if (mode.slot_checked && product_of(c) == Product::Tizo) {
        if (!slot.equal(py::int_(1)) && !slot.equal(py::int_(2)) && !slot.equal(py::int_(4)))
            raise_error(nm::TizoPortNotAvaliableError);
    }
    py::object r = co_await c.call(nm::Sys_setSlotMode, py::make_tuple(slot, mode.code));
    co_return r;
}

}  // namespace vz::sys
