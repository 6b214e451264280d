// On-board sensors of the Wi-Fi products: accelerometer, battery voltage, thermometer.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {

Op wifi_read_acceleration(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::READ_ACCELERATION), py::list());
    co_return u16_values(c, reply, 3);
}

// The device reports a third of the battery's millivolts.
Op wifi_read_battery(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_BATTERY), py::list());
    reply_length(reply, 2);  // shorter is the short-reply error; longer, the conversion's
    py::object r = call_global(c, nm::convert2U8ToU16, reply);
    store(c.self(), "battery", r);
    co_return r * py::int_(3);
}

// Degrees Celsius in steps of 1/128.
Op wifi_read_thermo(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_THERMOMETER), py::list());
    reply_length(reply, 2);
    py::object t = call_global(c, nm::convert2U8ToI16, reply);
    py::float_ celsius(t.cast<double>() / 128.0);
    store(c.self(), "thermo", celsius);
    co_return celsius;
}

}  // namespace vz::sys
