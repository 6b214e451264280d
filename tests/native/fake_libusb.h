/* The state record of the stand-in libusb, shared by the stand-in and the tests that script it. */
#pragma once

#define FAKEUSB_NDEV 3

struct fakeusb_state {
    int init_calls, exit_calls;
    int opened[FAKEUSB_NDEV], closed[FAKEUSB_NDEV], refs[FAKEUSB_NDEV];
    int kernel_driver_active[FAKEUSB_NDEV], detached[FAKEUSB_NDEV], claimed[FAKEUSB_NDEV], released[FAKEUSB_NDEV];
    int unplugged;
    int write_calls;
    int written_len;
    unsigned char written[8192];
    int to_read_len, to_read_pos;
    unsigned char to_read[8192];
};
