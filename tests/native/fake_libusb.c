/* A stand-in for libusb-1.0 with three scripted devices and scripted transfer faults, for the native USB tests. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fake_libusb.h"

struct libusb_device_descriptor {
    uint8_t bLength, bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass, bDeviceSubClass, bDeviceProtocol, bMaxPacketSize0;
    uint16_t idVendor, idProduct, bcdDevice;
    uint8_t iManufacturer, iProduct, iSerialNumber, bNumConfigurations;
};

#define NDEV FAKEUSB_NDEV
/* Device 1 has another vendor id; 0 and 2 belong to the family. */
static const uint16_t k_vid[NDEV] = {0x0483, 0x1234, 0x0483};
static const char* k_serial[NDEV] = {"SN-A", "SN-X", "SN-B"};
static const char* k_product[NDEV] = {"Tallo-A", "Other", "Tallo-B"};


static struct fakeusb_state g_state = {.lock = PTHREAD_MUTEX_INITIALIZER};
static int g_devices[NDEV] = {0, 1, 2};

struct fakeusb_state* fakeusb_state(void) { return &g_state; }

static void lock(void) { pthread_mutex_lock(&g_state.lock); }
static void unlock(void) { pthread_mutex_unlock(&g_state.lock); }

struct handle { int dev; };

int libusb_init(void** ctx) {
    lock();
    ++g_state.init_calls;
    unlock();
    *ctx = &g_state;
    return 0;
}
void libusb_exit(void* ctx) { (void)ctx; lock(); ++g_state.exit_calls; unlock(); }

long libusb_get_device_list(void* ctx, void*** list) {
    (void)ctx;
    void** l = calloc(NDEV + 1, sizeof(void*));
    for (int i = 0; i < NDEV; ++i) l[i] = &g_devices[i];
    *list = l;
    return NDEV;
}
void libusb_free_device_list(void** list, int unref) { (void)unref; free(list); }

int libusb_get_device_descriptor(void* dev, struct libusb_device_descriptor* d) {
    int i = *(int*)dev;
    memset(d, 0, sizeof *d);
    d->idVendor = k_vid[i];
    d->idProduct = 0x5750;
    d->iProduct = 1;
    d->iSerialNumber = 2;
    return 0;
}

int libusb_open(void* dev, void** h) {
    struct handle* hd = malloc(sizeof *hd);
    hd->dev = *(int*)dev;
    lock();
    ++g_state.opened[hd->dev];
    unlock();
    *h = hd;
    return 0;
}
void libusb_close(void* h) {
    lock();
    ++g_state.closed[((struct handle*)h)->dev];
    unlock();
    free(h);
}

int libusb_get_string_descriptor_ascii(void* h, uint8_t index, unsigned char* data, int length) {
    int i = ((struct handle*)h)->dev;
    const char* s = index == 1 ? k_product[i] : index == 2 ? k_serial[i] : "";
    int n = (int)strlen(s);
    if (n > length) n = length;
    memcpy(data, s, (size_t)n);
    return n;
}

int libusb_kernel_driver_active(void* h, int iface) {
    (void)iface;
    lock();
    int active = g_state.kernel_driver_active[((struct handle*)h)->dev];
    unlock();
    return active;
}
int libusb_detach_kernel_driver(void* h, int iface) {
    (void)iface;
    int i = ((struct handle*)h)->dev;
    lock();
    g_state.kernel_driver_active[i] = 0;
    ++g_state.detached[i];
    unlock();
    return 0;
}
int libusb_claim_interface(void* h, int iface) {
    (void)iface;
    lock();
    ++g_state.claimed[((struct handle*)h)->dev];
    unlock();
    return 0;
}
int libusb_release_interface(void* h, int iface) {
    (void)iface;
    lock();
    ++g_state.released[((struct handle*)h)->dev];
    unlock();
    return 0;
}

/* The fault this transfer on endpoint side `d` meets, or 0; called under the lock. */
static int take_fault(int d) {
    int f = g_state.fault_always[d];
    if (g_state.faults_pos[d] < g_state.faults_len[d]) {
        int scripted = g_state.faults[d][g_state.faults_pos[d]++];
        if (scripted) f = scripted;
    }
    if (f == -9) g_state.halted[d] = 1; /* LIBUSB_ERROR_PIPE */
    return g_state.halted[d] ? -9 : f;
}

int libusb_clear_halt(void* h, unsigned char ep) {
    (void)h;
    int d = (ep & 0x80) ? 0 : 1;
    lock();
    int gone = g_state.unplugged;
    if (!gone) {
        g_state.halted[d] = 0;
        ++g_state.clear_halts[d];
    }
    unlock();
    return gone ? -4 : 0;
}

enum { k_nothing_to_read = 1 }; /* no libusb code is positive */

/* One transfer against the state, under the lock: its libusb code, or k_nothing_to_read. */
static int transfer(unsigned char ep, unsigned char* data, int length, unsigned timeout, int* transferred, int* late,
                    int* cut) {
    if (g_state.unplugged) return -4; /* LIBUSB_ERROR_NO_DEVICE */
    int fault = take_fault(ep == 0x01 ? 1 : 0);
    if (fault == FAKEUSB_MOVES_NOTHING) return 0; /* success, with nothing transferred */
    if (fault) return fault;
    if (ep == 0x01) {
        ++g_state.write_calls;
        if (g_state.written_len + length <= (int)sizeof g_state.written) {
            memcpy(g_state.written + g_state.written_len, data, (size_t)length);
            g_state.written_len += length;
        }
        *transferred = length;
        return 0;
    }
    /* The device sends in full packets: a read takes what is there up to `length`, and one that finds no
       more before it is full ends by its time-out with what it took. */
    ++g_state.read_calls;
    if (g_state.packets_per_ms > 0 && timeout > 0) {
        long most = (long)g_state.packets_per_ms * (long)timeout * 64;
        if (most < length) {
            int avail = g_state.to_read_loop ? length : g_state.to_read_len - g_state.to_read_pos;
            if (avail > most) *cut = 1; /* the bus carries no more in the time-out */
            if (avail > most) length = (int)most;
        }
    }
    int n = 0;
    while (n < length) {
        if (g_state.to_read_loop && g_state.to_read_pos >= g_state.to_read_len) g_state.to_read_pos = 0;
        int avail = g_state.to_read_len - g_state.to_read_pos;
        if (avail <= 0) break;
        int k = avail < length - n ? avail : length - n;
        memcpy(data + n, g_state.to_read + g_state.to_read_pos, (size_t)k);
        g_state.to_read_pos += k;
        n += k;
    }
    if (!*cut && n < length && g_state.trickle_len > 0 && n + g_state.trickle_len <= length) {
        memcpy(data + n, g_state.trickle, (size_t)g_state.trickle_len);
        n += g_state.trickle_len;
        *late = 1;
    }
    if (n == 0) return k_nothing_to_read;
    *transferred = n;
    return n < length || *cut ? -7 /* LIBUSB_ERROR_TIMEOUT */ : 0;
}

int libusb_bulk_transfer(void* h, unsigned char ep, unsigned char* data, int length, int* transferred, unsigned timeout) {
    (void)h;
    *transferred = 0;
    int late = 0, cut = 0;
    lock();
    int rc = transfer(ep, data, length, timeout, transferred, &late, &cut);
    unlock();
    if (cut) usleep(timeout * 1000u); /* the bus took the whole time-out to carry what it moved */
    if (rc == -7 && ep == 0x01) {
        /* A device that takes nothing in holds the write for its time-out, as a real one does. */
        usleep((timeout > 50 ? 50 : timeout) * 1000u);
        return rc;
    }
    if (late) usleep(1000u); /* the packet the device sent meanwhile */
    if (rc != k_nothing_to_read) return rc;
    /* Waits for data outside the lock, so the tests can script meanwhile. */
    usleep((timeout > 50 ? 50 : timeout) * 1000u);
    return -7; /* LIBUSB_ERROR_TIMEOUT */
}

void* libusb_ref_device(void* dev) { lock(); ++g_state.refs[*(int*)dev]; unlock(); return dev; }
void libusb_unref_device(void* dev) { lock(); --g_state.refs[*(int*)dev]; unlock(); }
const char* libusb_error_name(int code) {
    switch (code) {
    case -1: return "LIBUSB_ERROR_IO";
    case -4: return "LIBUSB_ERROR_NO_DEVICE";
    case -8: return "LIBUSB_ERROR_OVERFLOW";
    case -9: return "LIBUSB_ERROR_PIPE";
    case -10: return "LIBUSB_ERROR_INTERRUPTED";
    case -99: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

/* ---- asynchronous transfers: bulk IN, one packet each, as the transport's catch-up queues them ----------- */

struct transfer {
    void* dev_handle;
    uint8_t flags;
    unsigned char endpoint;
    unsigned char type;
    unsigned int timeout;
    int status; /* 0 completed, 1 error, 2 timed out, 3 cancelled, 4 stall, 5 no device, 6 overflow */
    int length;
    int actual_length;
    void (*callback)(struct transfer*);
    void* user_data;
    unsigned char* buffer;
    int num_iso_packets;
};

#define MAX_QUEUED 256
static struct transfer* g_queued[MAX_QUEUED];
static int g_nqueued; /* under the state's lock */

void* libusb_alloc_transfer(int iso_packets) { (void)iso_packets; return calloc(1, sizeof(struct transfer)); }
void libusb_free_transfer(void* t) { free(t); }

int libusb_submit_transfer(struct transfer* t) {
    lock();
    int rc = g_state.unplugged ? -4 : g_nqueued < MAX_QUEUED ? 0 : -11;
    if (rc == 0) g_queued[g_nqueued++] = t;
    unlock();
    return rc;
}

int libusb_cancel_transfer(struct transfer* t) {
    int found = 0;
    lock();
    for (int i = 0; i < g_nqueued && !found; i++) {
        if (g_queued[i] != t) continue;
        memmove(g_queued + i, g_queued + i + 1, (size_t)(g_nqueued - i - 1) * sizeof *g_queued);
        g_nqueued--;
        found = 1;
    }
    unlock();
    if (!found) return -5; /* LIBUSB_ERROR_NOT_FOUND */
    t->status = 3;
    t->actual_length = 0;
    t->callback(t);
    return 0;
}

static int status_of(int code) {
    switch (code) {
    case 0: case FAKEUSB_MOVES_NOTHING: return 0;
    case -7: return 2;
    case -9: return 4;
    case -4: return 5;
    case -8: return 6;
    default: return 1;
    }
}

/* Runs every queued transfer as one look at the device: they take what is to read in turn, a packet each, as
   many as the bus carries in their time-out (packets_per_ms); the trickle comes a millisecond late into the
   first that finds nothing else; the rest end by their time-out, which is waited out. A scripted fault meets
   them all. */
int libusb_handle_events_timeout_completed(void* ctx, void* tv, int* completed) {
    (void)ctx;
    (void)tv;
    (void)completed;
    struct transfer* ts[MAX_QUEUED];
    int late = 0, waited = 0;
    unsigned timeout = 0;
    lock();
    int n = g_nqueued;
    memcpy(ts, g_queued, (size_t)n * sizeof *ts);
    g_nqueued = 0;
    if (n > 0) {
        ++g_state.read_calls;
        timeout = ts[0]->timeout;
        int fault = g_state.unplugged ? -4 : take_fault(0);
        long most = g_state.packets_per_ms > 0 && timeout > 0 ? (long)g_state.packets_per_ms * timeout : n;
        for (int i = 0; i < n; i++) {
            struct transfer* t = ts[i];
            t->actual_length = 0;
            if (fault) {
                t->status = status_of(fault);
                continue;
            }
            if (g_state.to_read_loop && g_state.to_read_pos >= g_state.to_read_len) g_state.to_read_pos = 0;
            int avail = g_state.to_read_len - g_state.to_read_pos;
            if (i < most && avail > 0) {
                int k = avail < t->length ? avail : t->length;
                memcpy(t->buffer, g_state.to_read + g_state.to_read_pos, (size_t)k);
                g_state.to_read_pos += k;
                t->actual_length = k;
                t->status = 0;
            } else if (i < most && !late && g_state.trickle_len > 0 && g_state.trickle_len <= t->length) {
                memcpy(t->buffer, g_state.trickle, (size_t)g_state.trickle_len);
                t->actual_length = g_state.trickle_len;
                t->status = 0;
                late = 1;
            } else {
                t->status = 2;
                waited = 1;
            }
        }
    }
    unlock();
    if (late) usleep(1000u);
    if (waited) usleep((timeout > 50 ? 50 : timeout) * 1000u);
    for (int i = 0; i < n; i++) ts[i]->callback(ts[i]);
    return 0;
}
