/* The state record of the stand-in libusb, shared by the stand-in and the tests that script it. */
#pragma once

#include <pthread.h>

#define FAKEUSB_NDEV 3
/* A fault code that makes a transfer report success having moved nothing (no libusb code is positive). */
#define FAKEUSB_MOVES_NOTHING 2

/* The tests script the record from their own thread while a receiving thread transfers: every
   access, the stand-in's and the tests', holds `lock`. */
struct fakeusb_state {
    pthread_mutex_t lock;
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
    /* Nonzero: what is to read starts again once read through, as a device that never stops sending. */
    int to_read_loop;
    /* Once what is to read is read through, each read brings these bytes (one packet) a millisecond late, as
       a device that keeps sending at its pace; `read_calls` counts the reads. */
    int trickle_len;
    unsigned char trickle[64];
    int read_calls;
    /* Nonzero: an IN read moves at most this many 64-byte packets per millisecond of its time-out, as a
       full-speed bus carries 19; one that the device holds more for ends by its time-out, once it has
       passed, with what it moved. 0: any amount at once. */
    int packets_per_ms;
};

#ifdef __cplusplus
/* The record under its lock for as long as this lives; `FakeUsbScript(st)->unplugged = 1;` holds it
   for one statement. */
class FakeUsbScript {
public:
    explicit FakeUsbScript(fakeusb_state* st) : m_st(st) { pthread_mutex_lock(&m_st->lock); }
    ~FakeUsbScript() { pthread_mutex_unlock(&m_st->lock); }
    FakeUsbScript(const FakeUsbScript&) = delete;
    FakeUsbScript& operator=(const FakeUsbScript&) = delete;
    fakeusb_state* operator->() const { return m_st; }

private:
    fakeusb_state* m_st;
};
#endif
