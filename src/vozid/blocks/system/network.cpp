// Network settings: address and subnet mask, gateway, MAC address, and the older names that forward.
#include <cstdio>

#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {

Op net_get_ip_and_mask(Call& c) {
    py::object reply = co_await echo(c, global(c, "GET_IP"), py::list(), timeout_arg(c));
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
    py::object reply = co_await echo(c, global(c, "GET_GATEWAY"), py::list(), timeout_arg(c));
    py::str gw(dotted(reply, 0));
    store(c.self(), "gateway", gw);
    co_return gw;
}

Op net_get_mac(Call& c) {
    py::object reply = co_await echo(c, global(c, "GET_MAC"), py::list(), timeout_arg(c));
    long b[6];
    for (int i = 0; i < 6; ++i) b[i] = byte_at(reply, i);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lx:%lx:%lx:%lx:%lx:%lx", b[0], b[1], b[2], b[3], b[4], b[5]);
    py::str mac(buf);
    store(c.self(), "mac_addr", mac);
    co_return mac;
}

Op net_set_ip_and_mask(Call& c) {
    check_type(c, c[1], &PyUnicode_Type);
    check_type(c, c[2], &PyUnicode_Type);
    py::object ip = call_global(c, "convertIPAddrTo4U8", c[1]);
    py::object mask = call_global(c, "convertIPAddrTo4U8", c[2]);
    py::list data_out;
    data_out.attr("extend")(ip);
    data_out.attr("extend")(mask);
    py::object reply = co_await echo(c, global(c, "SET_IP"), data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

Op set_gateway(Call& c) {
    check_type(c, c[1], &PyUnicode_Type);
    py::list data_out;
    data_out.attr("extend")(call_global(c, "convertIPAddrTo4U8", c[1]));
    py::object reply = co_await echo(c, global(c, "SET_GATEWAY"), data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

Op set_mac(Call& c) {
    check_type(c, c[1], &PyUnicode_Type);
    py::list data_out = mac_bytes(c, c[1]);
    py::object reply = co_await echo(c, global(c, "SET_MAC"), data_out, timeout_arg(c));
    co_return status_of_reply(reply);
}

// The older names call their successor through self and hand back its result.
Op sys_get_ip_and_mask(Call& c) {
    py::object r = co_await c.call("Net_getIPAddrAndSubmask", py::tuple(), timeout_kw(c));
    co_return r;
}

Op sys_get_gateway(Call& c) {
    py::object r = co_await c.call("Net_getGateway", py::tuple(), timeout_kw(c));
    co_return r;
}

Op sys_get_mac(Call& c) {
    py::object r = co_await c.call("Net_getMACAddr", py::tuple(), timeout_kw(c));
    co_return r;
}

Op sys_set_ip_and_mask(Call& c) {
    py::dict kw = timeout_kw(c);
    kw["subnet_mask"] = c[2];
    py::object r = co_await c.call("Net_setIPAddrAndSubmask", py::make_tuple(c[1]), kw);
    co_return r;
}

}  // namespace vz::sys
