// Wi-Fi settings: channel bandwidth, reconnection parameters, signal strength, access-point mode.
#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {

Op wifi_get_bandwidth(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_WIFI_BANDWIDTH), py::list());
    py::int_ bw(reply_byte(reply, 0));
    // The value is also kept on the object, so the last bandwidth read stays available there
    // without another request.
    store(c.self(), "bandwidth", bw);
    co_return bw;
}

Op wifi_get_configuration(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_WIFI_CONFIGURATION), py::list());
    co_return u16_values(c, reply, 2);
}

// The device sends the strength as 256 + dBm in one unsigned byte.
Op wifi_read_rssi(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_RSSI), py::list());
    // Undoes the offset of 256: a byte of 196 gives -60 dBm. Since a byte ends at 255, the result
    // lies between -256 and -1.
    py::int_ rssi(reply_byte(reply, 0) - 256);
    store(c.self(), "rssi", rssi);
    co_return rssi;
}

Op wifi_set_ap(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::SET_AP), py::list());
    co_return status_of_reply(reply);
}

Op set_wifi_bandwidth(Call& c) {
    // The type is checked before the payload is built, so a wrong argument fails without a request
    // being sent.
    check_type(c, c.arg("bandwidth"), &PyLong_Type);
    py::list data_out = bytes_list({py::reinterpret_borrow<py::object>(c.arg("bandwidth"))});
    py::object reply = co_await echo(c, global(c, nm::SET_WIFI_BANDWIDTH), data_out);
    co_return status_of_reply(reply);
}

Op set_wifi_configuration(Call& c) {
    check_type(c, c.arg("retry_wifi_times"), &PyLong_Type);
    check_type(c, c.arg("ap_time"), &PyLong_Type);
    py::list data_out;
    // Extending keeps the payload one flat list of bytes, where appending would nest the converted
    // pair. The order is fixed: the retry count first, then ap_time.
    data_out.attr("extend")(call_global(c, nm::convertU16To2U8, c.arg("retry_wifi_times")));
    data_out.attr("extend")(call_global(c, nm::convertU16To2U8, c.arg("ap_time")));
    py::object reply = co_await echo(c, global(c, nm::SET_WIFI_CONFIGURATION), data_out);
    co_return status_of_reply(reply);
}

}  // namespace vz::sys
