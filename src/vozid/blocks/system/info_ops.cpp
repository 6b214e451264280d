// Identity, firmware and service commands: driver information, serial number, threads, reboots,
// factory reset.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {

Op get_driver_info(Call& c) {
    py::list data_out = bytes_list({py::int_(0)});
    py::object reply = co_await echo(c, global(c, "GET_DRIVER_INFO"), data_out, timeout_arg(c));
    py::str sep("_");
    co_return text_of(reply).attr("split")(sep);
}

Op get_driver_info_dev(Call& c) {
    py::object mode = py::reinterpret_borrow<py::object>(c[1]);
    py::list data_out = bytes_list({mode});
    py::object reply = co_await echo(c, global(c, "GET_DRIVER_INFO"), data_out, timeout_arg(c));
    py::str text = text_of(reply);
    store(c.self(), "driver_info", text);
    co_return text;
}

Op get_serial_number(Call& c) {
    py::object reply = co_await echo(c, global(c, "GET_SERIAL_NUMBER"), py::list(), timeout_arg(c));
    py::str text = text_of(slice(reply, 0, 8));
    store(c.self(), "serial_number", text);
    co_return text;
}

Op get_threads(Call& c) {
    py::object reply = co_await echo(c, global(c, "GET_THREADS"), py::list(), timeout_arg(c));
    py::str text = text_of(reply);
    store(c.self(), "thread_info", text);
    co_return text;
}

Op set_serial_number(Call& c) {
    py::list data_out;
    data_out.attr("extend")(call_global(c, "convertStrToU8List", c[1]));
    py::object reply = co_await echo(c, global(c, "SET_SERIAL_NUMBER"), data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

// The reboots carry their own command code as the only payload byte.
Op reboot(Call& c) {
    py::object cmd = global(c, "REBOOT");
    py::list data_out = bytes_list({cmd});
    py::object reply = co_await echo(c, cmd, data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

Op reboot_on_bootloader(Call& c) {
    py::object cmd = global(c, "REBOOT_ON_BOOTLOADER");
    py::list data_out = bytes_list({cmd});
    py::object reply = co_await echo(c, cmd, data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

Op reset_factory(Call& c) {
    py::object reply = co_await echo(c, global(c, "RESET_FACTORY"), py::list(), timeout_arg(c));
    co_return status_of_reply(reply);
}

}  // namespace vz::sys
