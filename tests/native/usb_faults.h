// The libusb codes that the USB tests make the stand-in's transfers fail with.
#pragma once

namespace usb_faults {

constexpr int k_pipe = -9;

// Faults a transfer meets once and then no more: a stall, a packet too big for the read, an
// interrupted wait, a wire error, a busy endpoint, OTHER and a code no libusb has.
struct Transient {
    const char* name;
    int code;
};
inline constexpr Transient k_transient[] = {{"PIPE", k_pipe}, {"OVERFLOW", -8}, {"INTERRUPTED", -10}, {"IO", -1},
                                            {"BUSY", -6},     {"OTHER", -99},   {"unknown", -1234}};

// Faults that never pass: a gone device ends the connection at once, the others after the bound.
struct Persistent {
    const char* name;
    int code;
    bool at_once;
    const char* named;  // in the reason given
};
inline constexpr Persistent k_persistent[] = {
    {"wire_errors", -1, false, "LIBUSB_ERROR_IO"},
    {"a_stall_that_comes_back", k_pipe, false, "LIBUSB_ERROR_PIPE"},
    {"unknown_code", -1234, false, "UNKNOWN"},
    {"no_device", -4, true, "LIBUSB_ERROR_NO_DEVICE"},
};

}  // namespace usb_faults
