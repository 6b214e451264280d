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
    /* Transfer faults per endpoint ([0] IN, [1] OUT): each transfer takes the next code of `faults`
       while any is left (0: that transfer goes through); `fault_always` fails every transfer while
       nonzero. A stall (-9) halts the endpoint until libusb_clear_halt. */
    int faults[2][32], faults_len[2], faults_pos[2];
    int fault_always[2];
    int halted[2], clear_halts[2];
};
