// Opening an analog output port after its pins are found idle, and closing it.
#include "blocks/ao/names.h"
#include "blocks/ao/ops.h"
#include "blocks/pin_state.h"
#include "blocks/wire.h"

namespace vz::ao {
namespace {

const PinStateCheck k_pins{"ao_dict", nm::_AO_getPinMapPort, nm::AOPortNotAvaliableError};

// These products open and close their outputs by themselves.
bool opens_by_itself(const Call& c) { return product_in(product_of(c), {Product::CorraR, Product::Tizo}); }

Op open_or_close(Call& c, const Name& cmd, bool opening) {
    if (opens_by_itself(c)) co_return py::int_(0);
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkAOPort)(port);
    if (opening) {
        py::list allow;
        allow.append("Idle");
        co_await c.call(nm::_checkAOPinState, py::make_tuple(port, allow));
    }
    py::list out;
    put_u8(out, port);
    py::object reply = co_await echo(c, global(c, cmd), out);
    co_return reply_status(reply, 1);
}

}  // namespace

Op open(Call& c) { return open_or_close(c, nm::OPEN_AO, true); }
Op close(Call& c) { return open_or_close(c, nm::CLOSE_AO, false); }

Op check_pin_state(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    co_return co_await vz::check_pin_state(c, k_pins, port, py::reinterpret_borrow<py::object>(c.arg("allow_state")));
}

}  // namespace vz::ao
