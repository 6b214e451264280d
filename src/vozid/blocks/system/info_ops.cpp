// Identity, firmware and service commands: driver information, serial number, threads, reboots,
// factory reset.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {

// Sends mode 0 and cuts the text at each underscore, so "A_B_C" gives three parts. The number of
// parts is whatever the reply holds, and nothing is stored on the object.
Op get_driver_info(Call& c) {
    py::list data_out = bytes_list({py::int_(0)});
    py::object reply = co_await echo(c, global(c, nm::GET_DRIVER_INFO), data_out);
    py::str sep("_");
    co_return text_of(reply).attr("split")(sep);
}

// Uses the same command with the caller's mode in place of the 0, and returns the text unsplit.
Op get_driver_info_dev(Call& c) {
    py::object mode = py::reinterpret_borrow<py::object>(c.arg("mode"));
    py::list data_out = bytes_list({mode});
    py::object reply = co_await echo(c, global(c, nm::GET_DRIVER_INFO), data_out);
    py::str text = text_of(reply);
    // Stored only after decoding has succeeded, so a failed request or bad text leaves the earlier
    // value in place.
    store(c.self(), "driver_info", text);
    co_return text;
}

Op get_serial_number(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_SERIAL_NUMBER), py::list());
    // Cut to 8 bytes before decoding, so whatever follows them can neither appear in the text nor
    // make the decoding fail.
    py::str text = text_of(reply_slice(reply, 0, 8));
    store(c.self(), "serial_number", text);
    co_return text;
}

Op get_threads(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_THREADS), py::list());
    py::str text = text_of(reply);
    store(c.self(), "thread_info", text);
    co_return text;
}

Op set_serial_number(Call& c) {
    py::list data_out;
    // extend adds each code as its own element; append would nest the whole list as one.
    data_out.attr("extend")(call_global(c, nm::convertStrToU8List, c.arg("serial_num")));
    py::object reply = co_await echo(c, global(c, nm::SET_SERIAL_NUMBER), data_out);
    co_return status_of_reply(reply);
}

// The reboots carry their own command code as the only payload byte.
Op reboot(Call& c) {
    // Looked up once and used both as command and as payload, so the two cannot differ.
    py::object cmd = global(c, nm::REBOOT);
    py::list data_out = bytes_list({cmd});
    py::object reply = co_await echo(c, cmd, data_out);
    co_return status_of_reply(reply);
}

Op reboot_on_bootloader(Call& c) {
    py::object cmd = global(c, nm::REBOOT_ON_BOOTLOADER);
    py::list data_out = bytes_list({cmd});
    py::object reply = co_await echo(c, cmd, data_out);
    co_return status_of_reply(reply);
}

// Unlike the reboots, this command goes out with an empty payload.
Op reset_factory(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::RESET_FACTORY), py::list());
    co_return status_of_reply(reply);
}

}  // namespace vz::sys
