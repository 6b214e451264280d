// Discovery and set-up by broadcast: find the network devices, set the address of or reboot one of them
// by its MAC address, list the attached USB devices.
#include <algorithm>
#include <cstdio>

#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {
namespace {

// One discovery answer (marker byte already removed) as [ip, mask, mac, model]; None when it is
// too short or its model text is not UTF-8, so one bad answer does not hide the others.
py::object device_entry(py::handle answer) {
    if (reply_length(answer) < 14) return py::none();
    long m[6];
    for (int i = 0; i < 6; ++i) m[i] = reply_byte(answer, 8 + i);
    char mac[32];
    std::snprintf(mac, sizeof mac, "%02lx:%02lx:%02lx:%02lx:%02lx:%02lx", m[0], m[1], m[2], m[3], m[4], m[5]);
    py::str model;
    try {
        model = text_of(reply_slice(answer, 14, PY_SSIZE_T_MAX));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return py::none();
    }
    py::list entry;
    entry.append(py::str(dotted(answer, 0)));
    entry.append(py::str(dotted(answer, 4)));
    entry.append(py::str(mac));
    entry.append(model);
    return entry;
}

// The status of the device that was asked for: its answer carries the status at byte 1 (after the
// removed marker) and its MAC address right behind it. Several differing answers of that device give
// the largest status; no answer of it gives the code of the receive time-out.
py::object status_of_device(const Call& c, py::handle answers, const py::list& mac) {
    Py_ssize_t n = py::len(mac);
    long best = -1;
    for (py::handle a : py::iter(answers)) {
        if (reply_length(a) < 2 + n) continue;
        py::list got;
        for (Py_ssize_t i = 0; i < n; ++i) got.append(reply_byte(a, 2 + i));
        if (!got.equal(mac)) continue;
        best = std::max(best, reply_byte(a, 1));
    }
    if (best >= 0) return py::int_(best);
    return c.args.global(nm::ReceivePacketTimeoutError)().attr("code");
}

}  // namespace

Op bcst_enumerate_network_devices(Call& c) {
    py::list data_out = bytes_list({py::int_(0)});
    py::object answers = co_await broadcast(c, global(c, nm::GET_DEVICE_INFO), data_out);
    py::list devices;
    for (py::handle a : py::iter(answers)) {
        py::object entry = device_entry(a);
        if (!entry.is_none()) devices.append(entry);
    }
    co_return devices;
}

Op bcst_check_mac_and_set_ip(Call& c) {
    // Arguments: ip_addr, mac_addr, subnet_mask; the payload orders them address, mask, MAC.
    for (const char* p : {"ip_addr", "mac_addr", "subnet_mask"}) check_type(c, c.arg(p), &PyUnicode_Type);
    py::object ip = call_global(c, nm::convertIPAddrTo4U8, c.arg("ip_addr"));
    py::object mask = call_global(c, nm::convertIPAddrTo4U8, c.arg("subnet_mask"));
    py::list mac = mac_bytes(c, c.arg("mac_addr"));
    py::list data_out = bytes_list({py::int_(0)});
    data_out.attr("extend")(ip);
    data_out.attr("extend")(mask);
    data_out.attr("extend")(mac);
    py::object answers = co_await broadcast(c, global(c, nm::CHECK_MAC_AND_SET_IP), data_out);
    co_return status_of_device(c, answers, mac);
}

// Like the plain reboot commands, the request repeats its command code, here between the leading 0
// and the MAC address.
Op bcst_check_mac_and_reboot(Call& c) {
    check_type(c, c.arg("mac_addr"), &PyUnicode_Type);
    py::list mac = mac_bytes(c, c.arg("mac_addr"));
    py::object cmd = global(c, nm::CHECK_MAC_AND_REBOOT);
    py::list data_out = bytes_list({py::int_(0), cmd});
    data_out.attr("extend")(mac);
    py::object answers = co_await broadcast(c, cmd, data_out);
    co_return status_of_device(c, answers, mac);
}

py::object bcst_enumerate_usb_devices(Args& a) { return a.self().attr("_getAllUSBDevices")(); }

}  // namespace vz::sys
