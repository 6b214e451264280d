// Frame bytes, USB identity, network ports and sizes, time-outs, retry counts and queue bounds.
#include "module/const_table.h"
#include "module/steps.h"

namespace vz {
namespace {

// Bound before the transports: the splitter's frame bytes, USB and multimeter identities, network.
const Constant k_group_a[] = {
    {"CMD_INDEX_2", 3}, {"CMD_STX_2", 0x02}, {"CMD_CR_2", 0x0D}, {"CMD_LF_2", 0x0A},
    {"USB_VID", 0x0483}, {"USB_PID", 0x5750}, {"USB_EP_IN", 0x81}, {"USB_EP_OUT", 0x01},
    {"USB_PKT_SIZE", 64},
    {"USB_61E_PLUS_VID", 0x10C4}, {"USB_61E_PLUS_PID", 0xEA80}, {"USB_61E_RECEIVE_BYTE", 2},
    {"USB_61E_RECEIVE_TIMEOUT", 200}, {"USB_61E_RECEIVE_TOTAL_BYTES", 19},
    {"TCP_CMD_PORT", 7}, {"TCP_DATA_PORT", 1336}, {"TCP_PKT_LENGTH_MAX", 1536},
    {"TCP_DATA_LENGTH_MAX", 9606}, {"UDP_SEND_PORT", 61557}, {"UDP_RECV_PORT", 6667},
    {"UDP_PKT_LENGTH_MAX", 512}, {"CONNECTION_TIMEOUT", 5},
};

// Bound before the request and reply classes: the builder's frame bytes and the exchange timing.
// ECHO_DELAY is the only float among the module's constants.
const Constant k_group_b[] = {
    {"CMD_INDEX", 3}, {"CMD_STX", 0x02}, {"CMD_CR", 0x0D}, {"CMD_LF", 0x0A},
    {"ECHO_DELAY", 0.01}, {"PACKET_TIMEOUT", 5}, {"RETRY_TIMEOUT", 1}, {"NUM_RETRIES", 3},
    {"NUM_BCST_RETRIES", 3},
};

// Bound before the device classes: bounds of the decoded-data queues.
const Constant k_group_c[] = {{"QUEUE_SIZE_MAX", 1000000}, {"QUEUE_TIMEOUT", 999999}};

}  // namespace

void bind_transport_constants_a(py::dict ns) { bind_constants(ns, k_group_a); }
void bind_transport_constants_b(py::dict ns) { bind_constants(ns, k_group_b); }
void bind_transport_constants_c(py::dict ns) { bind_constants(ns, k_group_c); }

}  // namespace vz
