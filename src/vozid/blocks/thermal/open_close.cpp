// Opening a temperature port after its pins are found free for it, and closing it; the product that
// opens its ports by itself answers 0 without a request.
#include "blocks/pin_state.h"
#include "blocks/thermal/names.h"
#include "blocks/thermal/ops.h"
#include "blocks/wire.h"

namespace vz::thermal {
namespace {

const PinStateCheck k_pins{"thermal_dict", nm::_Thermal_getPinMapPort, nm::ThermalPortNotAvaliableError};

bool opens_by_itself(const Call& c) { return product_of(c) == Product::CorraZ; }

py::object request_of(const Call& c) {
    py::list out;
    put_u8(out, c.arg("port"));
    return out;
}

}  // namespace

Op open(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkThermalPort)(port);
    if (opens_by_itself(c)) co_return py::int_(0);
    py::list allow;
    for (const char* role : {"Idle", "DI", "DO"}) allow.append(role);
    co_await c.call(nm::_checkThermalPinState, py::make_tuple(port, allow));
    py::object reply = co_await echo(c, global(c, nm::OPEN_THERMAL), request_of(c));
    co_return py::int_(reply_byte(reply, 1));
}

// The blocking close answers 0 on that product before it looks at the port; the coroutine checks first.
Op close(Call& c) {
    if (!c.isAsync() && opens_by_itself(c)) co_return py::int_(0);
    c.self().attr(nm::_checkThermalPort)(c.arg("port"));
    if (opens_by_itself(c)) co_return py::int_(0);
    py::object reply = co_await echo(c, global(c, nm::CLOSE_THERMAL), request_of(c));
    co_return py::int_(reply_byte(reply, 1));
}

Op check_pin_state(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    co_return co_await vz::check_pin_state(c, k_pins, port, py::reinterpret_borrow<py::object>(c.arg("allow_state")));
}

}  // namespace vz::thermal
