// Network settings: address and subnet mask, gateway, MAC address, and the older names that forward.
#include <cstdio>

#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {

Op net_get_ip_and_mask(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_IP), py::list());
    // Both texts are formed before either is stored, so a short reply leaves the object as it was.
    py::str ip(dotted(reply, 0));
    py::str mask(dotted(reply, 4));
    store(c.self(), "ip_addr", ip);
    store(c.self(), "subnet_mask", mask);
    py::list out;
    out.append(ip);
    out.append(mask);
    co_return out;
}

Op net_get_gateway(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_GATEWAY), py::list());
    py::str gw(dotted(reply, 0));
    // Comes after the decoding, so a reply that cannot be read keeps the last known gateway.
    store(c.self(), "gateway", gw);
    co_return gw;
}

Op net_get_mac(Call& c) {
    py::object reply = co_await echo(c, global(c, nm::GET_MAC), py::list());
    long b[6];
    for (int i = 0; i < 6; ++i) b[i] = reply_byte(reply, i);
    char buf[64];
    // Lower-case hexadecimal without leading zeros: the bytes 0, 26, 5 begin the text as "0:1a:5".
    // Discovery by broadcast pads each byte to two digits, so the same address can read
    // differently there and the two texts should not be compared as they are.
    std::snprintf(buf, sizeof buf, "%lx:%lx:%lx:%lx:%lx:%lx", b[0], b[1], b[2], b[3], b[4], b[5]);
    py::str mac(buf);
    store(c.self(), "mac_addr", mac);
    co_return mac;
}

// Both arguments are checked and converted before the request goes out, so a bad mask cannot leave
// the device with only a new address.
Op net_set_ip_and_mask(Call& c) {
    check_type(c, c.arg("ip_addr"), &PyUnicode_Type);
    check_type(c, c.arg("subnet_mask"), &PyUnicode_Type);
    py::object ip = call_global(c, nm::convertIPAddrTo4U8, c.arg("ip_addr"));
    py::object mask = call_global(c, nm::convertIPAddrTo4U8, c.arg("subnet_mask"));
    py::list data_out;
    // Address first, then mask, the same order in which GET_IP returns them.
    data_out.attr("extend")(ip);
    data_out.attr("extend")(mask);
    py::object reply = co_await echo(c, global(c, nm::SET_IP), data_out);
    co_return status_of_reply(reply);
}

Op set_gateway(Call& c) {
    check_type(c, c.arg("gateway"), &PyUnicode_Type);
    py::list data_out;
    data_out.attr("extend")(call_global(c, nm::convertIPAddrTo4U8, c.arg("gateway")));
    py::object reply = co_await echo(c, global(c, nm::SET_GATEWAY), data_out);
    co_return status_of_reply(reply);
}

Op set_mac(Call& c) {
    // The type check precedes mac_bytes, which calls split on the value and so relies on it being
    // a text.
    check_type(c, c.arg("mac_addr"), &PyUnicode_Type);
    py::list data_out = mac_bytes(c, c.arg("mac_addr"));
    py::object reply = co_await echo(c, global(c, nm::SET_MAC), data_out);
    co_return status_of_reply(reply);
}

// The older names call their successor through self and hand back its result.
Op sys_get_ip_and_mask(Call& c) {
    py::object r = co_await c.call(nm::Net_getIPAddrAndSubmask, py::tuple());
    co_return r;
}

Op sys_get_gateway(Call& c) {
    py::object r = co_await c.call(nm::Net_getGateway, py::tuple());
    co_return r;
}

Op sys_get_mac(Call& c) {
    py::object r = co_await c.call(nm::Net_getMACAddr, py::tuple());
    co_return r;
}

Op sys_set_ip_and_mask(Call& c) {
    py::dict kw;
    // The mask is passed by keyword and the address by position, so an override of the successor
    // must accept a parameter called subnet_mask.
    kw["subnet_mask"] = c.arg("subnet_mask");
    py::object r = co_await c.call(nm::Net_setIPAddrAndSubmask, py::make_tuple(c.arg("ip_addr")), kw);
    co_return r;
}

}  // namespace vz::sys
