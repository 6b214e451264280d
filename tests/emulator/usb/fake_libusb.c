/* A libusb-1.0 stand-in that reaches emulated devices over the unix socket named by VOZID_USB_BUS. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

#define API __attribute__((visibility("default")))

/* Wire protocol with the bus server: a fixed request header and a fixed reply header, then bytes. */
enum { OP_LIST = 1, OP_OPEN, OP_STRING, OP_WRITE, OP_READ, OP_KDRIVER, OP_DETACH, OP_CLAIM, OP_RELEASE,
       OP_CLOSE, OP_CLEAR_HALT, OP_READ_QUEUED };

struct req { uint32_t op, dev, a, b, c, len; };
struct rep { int32_t status; uint32_t len; };

struct libusb_context {
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    int fd;
    pthread_mutex_t mu;
    int refs; /* the default context is shared by every libusb_init(NULL) */
};

struct libusb_device {
    int refs;
    libusb_context *ctx;
    uint32_t id;
    uint16_t vid, pid;
};

struct chan { int fd; pthread_mutex_t mu; };

struct libusb_device_handle {
    libusb_device *dev;
    struct chan ctl, in, out; /* separate so a blocked IN read never holds up an OUT write */
};

static libusb_context *g_default;
static pthread_mutex_t g_default_mu = PTHREAD_MUTEX_INITIALIZER;

static int connect_bus(const char *path) {
    if (!path[0]) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
    if (connect(fd, (struct sockaddr *)&sa, sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_all(int fd, const void *p, size_t n) {
    const char *c = p;
    while (n) {
        ssize_t k = send(fd, c, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        c += k;
        n -= (size_t)k;
    }
    return 0;
}

static int recv_all(int fd, void *p, size_t n) {
    char *c = p;
    while (n) {
        ssize_t k = recv(fd, c, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return -1;
        c += k;
        n -= (size_t)k;
    }
    return 0;
}

/* One exchange on an open connection. Returns the server's status, or `broken` when the link failed.
   The reply body is copied into out (at most cap bytes, the rest discarded); *got gets its length. */
static int rpc(int fd, struct req *rq, const void *body, void *out, size_t cap, size_t *got, int broken) {
    struct rep rp;
    if (fd < 0) return broken;
    if (send_all(fd, rq, sizeof *rq) || (rq->len && send_all(fd, body, rq->len))) return broken;
    if (recv_all(fd, &rp, sizeof rp)) return broken;
    size_t keep = rp.len < cap ? rp.len : cap;
    if (keep && recv_all(fd, out, keep)) return broken;
    for (size_t left = rp.len - keep; left;) {
        char sink[256];
        size_t k = left < sizeof sink ? left : sizeof sink;
        if (recv_all(fd, sink, k)) return broken;
        left -= k;
    }
    if (got) *got = keep;
    return rp.status;
}

static int chan_rpc(struct chan *ch, struct req *rq, const void *body, void *out, size_t cap,
                    size_t *got) {
    pthread_mutex_lock(&ch->mu);
    int r = rpc(ch->fd, rq, body, out, cap, got, LIBUSB_ERROR_NO_DEVICE);
    pthread_mutex_unlock(&ch->mu);
    return r;
}

static libusb_context *ctx_or_default(libusb_context *ctx) { return ctx ? ctx : g_default; }

API int libusb_init(libusb_context **ctx) {
    if (!ctx) {
        pthread_mutex_lock(&g_default_mu);
        if (g_default) {
            g_default->refs++;
            pthread_mutex_unlock(&g_default_mu);
            return 0;
        }
    }
    libusb_context *c = calloc(1, sizeof *c);
    if (!c) {
        if (!ctx) pthread_mutex_unlock(&g_default_mu);
        return LIBUSB_ERROR_NO_MEM;
    }
    const char *p = getenv("VOZID_USB_BUS");
    if (p) strncpy(c->path, p, sizeof c->path - 1);
    c->fd = -1;
    c->refs = 1;
    pthread_mutex_init(&c->mu, NULL);
    if (ctx) {
        *ctx = c;
    } else {
        g_default = c;
        pthread_mutex_unlock(&g_default_mu);
    }
    return 0;
}

static void free_ctx(libusb_context *c) {
    if (c->fd >= 0) close(c->fd);
    pthread_mutex_destroy(&c->mu);
    free(c);
}

API void libusb_exit(libusb_context *ctx) {
    if (ctx) {
        free_ctx(ctx);
        return;
    }
    pthread_mutex_lock(&g_default_mu);
    if (g_default && --g_default->refs == 0) {
        free_ctx(g_default);
        g_default = NULL;
    }
    pthread_mutex_unlock(&g_default_mu);
}

static uint32_t rd32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

API ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
    ctx = ctx_or_default(ctx);
    if (!ctx || !list) return LIBUSB_ERROR_INVALID_PARAM;
    static const size_t cap = 1 << 16;
    unsigned char *buf = malloc(cap);
    if (!buf) return LIBUSB_ERROR_NO_MEM;
    struct req rq = {OP_LIST, 0, 0, 0, 0, 0};
    size_t got = 0;
    pthread_mutex_lock(&ctx->mu);
    if (!ctx->path[0]) { /* initialised before the bus existed: take it up as soon as it is named */
        const char *p = getenv("VOZID_USB_BUS");
        if (p) strncpy(ctx->path, p, sizeof ctx->path - 1);
    }
    int n = -1;
    for (int attempt = 0; attempt < 2 && n < 0; attempt++) {
        if (ctx->fd < 0) ctx->fd = connect_bus(ctx->path);
        n = rpc(ctx->fd, &rq, NULL, buf, cap, &got, -1);
        if (n < 0 && ctx->fd >= 0) { /* the bus restarted: reconnect once */
            close(ctx->fd);
            ctx->fd = -1;
        }
    }
    pthread_mutex_unlock(&ctx->mu);
    if (n < 0) n = 0; /* no bus is an empty bus */

    libusb_device **arr = calloc((size_t)n + 1, sizeof *arr);
    if (!arr) {
        free(buf);
        return LIBUSB_ERROR_NO_MEM;
    }
    /* record: u32 id, u16 vid, u16 pid */
    size_t off = 0;
    int k = 0;
    for (; k < n && off + 8 <= got; k++, off += 8) {
        libusb_device *d = calloc(1, sizeof *d);
        if (!d) break;
        d->refs = 1;
        d->ctx = ctx;
        d->id = rd32(buf + off);
        d->vid = (uint16_t)(buf[off + 4] | buf[off + 5] << 8);
        d->pid = (uint16_t)(buf[off + 6] | buf[off + 7] << 8);
        arr[k] = d;
    }
    free(buf);
    *list = arr;
    return k;
}

API libusb_device *libusb_ref_device(libusb_device *dev) {
    __atomic_add_fetch(&dev->refs, 1, __ATOMIC_SEQ_CST);
    return dev;
}

API void libusb_unref_device(libusb_device *dev) {
    if (dev && __atomic_sub_fetch(&dev->refs, 1, __ATOMIC_SEQ_CST) == 0) free(dev);
}

API void libusb_free_device_list(libusb_device **list, int unref_devices) {
    if (!list) return;
    if (unref_devices)
        for (libusb_device **p = list; *p; p++) libusb_unref_device(*p);
    free(list);
}

API int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bDeviceClass = 0;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = dev->vid;
    desc->idProduct = dev->pid;
    desc->bcdDevice = 0x0200;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
    return 0;
}

static void chan_open(struct chan *ch, const char *path) {
    ch->fd = connect_bus(path);
    pthread_mutex_init(&ch->mu, NULL);
}

static void chan_close(struct chan *ch) {
    if (ch->fd >= 0) close(ch->fd);
    pthread_mutex_destroy(&ch->mu);
}

API int libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
    libusb_device_handle *h = calloc(1, sizeof *h);
    if (!h) return LIBUSB_ERROR_NO_MEM;
    chan_open(&h->ctl, dev->ctx->path);
    chan_open(&h->in, dev->ctx->path);
    chan_open(&h->out, dev->ctx->path);
    struct req rq = {OP_OPEN, dev->id, 0, 0, 0, 0};
    int r = chan_rpc(&h->ctl, &rq, NULL, NULL, 0, NULL);
    if (r < 0) {
        chan_close(&h->ctl);
        chan_close(&h->in);
        chan_close(&h->out);
        free(h);
        return r;
    }
    h->dev = libusb_ref_device(dev);
    *dev_handle = h;
    return 0;
}

API void libusb_close(libusb_device_handle *h) {
    if (!h) return;
    struct req rq = {OP_CLOSE, h->dev->id, 0, 0, 0, 0};
    chan_rpc(&h->ctl, &rq, NULL, NULL, 0, NULL);
    chan_close(&h->ctl);
    chan_close(&h->in);
    chan_close(&h->out);
    libusb_unref_device(h->dev);
    free(h);
}

/* The string of descriptor `index`, as the bus holds it (ASCII); returns its length or an error. */
static int fetch_string(libusb_device_handle *h, uint8_t index, char *out, size_t cap) {
    struct req rq = {OP_STRING, h->dev->id, index, 0, 0, 0};
    size_t got = 0;
    int r = chan_rpc(&h->ctl, &rq, NULL, out, cap, &got);
    return r < 0 ? r : (int)got;
}

API int libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t desc_index, unsigned char *data,
                                           int length) {
    if (desc_index == 0 || length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    char s[127];
    int n = fetch_string(h, desc_index, s, sizeof s);
    if (n < 0) return n;
    int k = 0;
    for (; k < n && k < length - 1; k++) data[k] = (s[k] & 0x80) ? '?' : (unsigned char)s[k];
    data[k] = 0;
    return k;
}

static int intf_op(libusb_device_handle *h, uint32_t op, int interface_number) {
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    struct req rq = {op, h->dev->id, (uint32_t)interface_number, 0, 0, 0};
    return chan_rpc(&h->ctl, &rq, NULL, NULL, 0, NULL);
}

API int libusb_kernel_driver_active(libusb_device_handle *h, int interface_number) {
    return intf_op(h, OP_KDRIVER, interface_number);
}

API int libusb_detach_kernel_driver(libusb_device_handle *h, int interface_number) {
    return intf_op(h, OP_DETACH, interface_number);
}

API int libusb_claim_interface(libusb_device_handle *h, int interface_number) {
    return intf_op(h, OP_CLAIM, interface_number);
}

API int libusb_release_interface(libusb_device_handle *h, int interface_number) {
    return intf_op(h, OP_RELEASE, interface_number);
}

/* The bus may stall an endpoint (see UsbPort.fail_transfers); it stays halted until cleared here. */
API int libusb_clear_halt(libusb_device_handle *h, unsigned char endpoint) {
    struct req rq = {OP_CLEAR_HALT, h->dev->id, endpoint, 0, 0, 0};
    return chan_rpc(&h->ctl, &rq, NULL, NULL, 0, NULL);
}

API int libusb_bulk_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length,
                             int *actual_length, unsigned int timeout) {
    int dummy;
    if (!actual_length) actual_length = &dummy;
    *actual_length = 0;
    if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        struct req rq = {OP_READ, h->dev->id, endpoint, timeout, (uint32_t)length, 0};
        size_t got = 0;
        int r = chan_rpc(&h->in, &rq, NULL, data, (size_t)length, &got);
        *actual_length = (int)got;
        return r < 0 ? r : 0;
    }
    struct req rq = {OP_WRITE, h->dev->id, endpoint, timeout, 0, (uint32_t)length};
    uint32_t moved = 0; /* what a failed write took before it failed */
    size_t got = 0;
    int r = chan_rpc(&h->out, &rq, data, &moved, sizeof moved, &got);
    if (r < 0) {
        if (got == sizeof moved) *actual_length = (int)moved;
        return r;
    }
    *actual_length = r;
    return 0;
}

API const char *libusb_error_name(int code) {
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

/* ---- what PyUSB's back end binds besides: enough for its find(), read() and write() ------------ */

static const struct libusb_endpoint_descriptor k_endpoints[2] = {
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, NULL, 0},
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, 0x01, LIBUSB_TRANSFER_TYPE_BULK, 64, 0, 0, 0, NULL, 0},
};
static const struct libusb_interface_descriptor k_altsetting = {
    LIBUSB_DT_INTERFACE_SIZE, LIBUSB_DT_INTERFACE, 0, 0, 2, LIBUSB_CLASS_VENDOR_SPEC, 0, 0, 0,
    k_endpoints, NULL, 0};
static const struct libusb_interface k_interface = {&k_altsetting, 1};
static const struct libusb_config_descriptor k_config = {
    LIBUSB_DT_CONFIG_SIZE, LIBUSB_DT_CONFIG,
    LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE, 1, 1, 0, 0x80, 50,
    &k_interface, NULL, 0};

API int libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                     struct libusb_config_descriptor **config) {
    (void)dev;
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = (struct libusb_config_descriptor *)&k_config; /* static: freeing is a no-op */
    return 0;
}

API int libusb_get_active_config_descriptor(libusb_device *dev, struct libusb_config_descriptor **config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

API void libusb_free_config_descriptor(struct libusb_config_descriptor *config) { (void)config; }

API int libusb_get_configuration(libusb_device_handle *h, int *config) {
    (void)h;
    *config = 1;
    return 0;
}

API int libusb_set_configuration(libusb_device_handle *h, int configuration) {
    (void)h;
    return configuration == 1 || configuration == -1 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

API int libusb_set_interface_alt_setting(libusb_device_handle *h, int interface_number, int alternate_setting) {
    (void)h;
    return interface_number == 0 && alternate_setting == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

/* Standard GET_DESCRIPTOR requests only: PyUSB reads the serial number and product this way. */
API int libusb_control_transfer(libusb_device_handle *h, uint8_t request_type, uint8_t bRequest, uint16_t wValue,
                                uint16_t wIndex, unsigned char *data, uint16_t wLength, unsigned int timeout) {
    (void)wIndex;
    (void)timeout;
    if (request_type != 0x80 || bRequest != LIBUSB_REQUEST_GET_DESCRIPTOR) return LIBUSB_ERROR_PIPE;
    unsigned char d[256];
    int n = 0;
    uint8_t type = wValue >> 8, index = wValue & 0xff;
    if (type == LIBUSB_DT_DEVICE) {
        struct libusb_device_descriptor dd;
        libusb_get_device_descriptor(h->dev, &dd);
        unsigned char raw[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                 (unsigned char)dd.idVendor, (unsigned char)(dd.idVendor >> 8),
                                 (unsigned char)dd.idProduct, (unsigned char)(dd.idProduct >> 8),
                                 0x00, 0x02, 1, 2, 3, 1};
        memcpy(d, raw, sizeof raw);
        n = sizeof raw;
    } else if (type == LIBUSB_DT_STRING && index == 0) {
        unsigned char langs[4] = {4, LIBUSB_DT_STRING, 0x09, 0x04};
        memcpy(d, langs, sizeof langs);
        n = sizeof langs;
    } else if (type == LIBUSB_DT_STRING) {
        char s[126];
        int k = fetch_string(h, index, s, sizeof s);
        if (k < 0) return k;
        d[0] = (unsigned char)(2 + 2 * k);
        d[1] = LIBUSB_DT_STRING;
        for (int i = 0; i < k; i++) {
            d[2 + 2 * i] = (unsigned char)s[i];
            d[3 + 2 * i] = 0;
        }
        n = 2 + 2 * k;
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    if (n > wLength) n = wLength;
    memcpy(data, d, (size_t)n);
    return n;
}

API uint8_t libusb_get_bus_number(libusb_device *dev) { (void)dev; return 1; }
API uint8_t libusb_get_device_address(libusb_device *dev) { return (uint8_t)(dev->id & 0x7f); }
API int libusb_get_device_speed(libusb_device *dev) { (void)dev; return LIBUSB_SPEED_FULL; }
API uint8_t libusb_get_port_number(libusb_device *dev) { return (uint8_t)(dev->id & 0x7f); }
API int libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int len) {
    if (len < 1) return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = libusb_get_port_number(dev);
    return 1;
}
API libusb_device *libusb_get_parent(libusb_device *dev) { (void)dev; return NULL; }

/* Bound by PyUSB at load but outside what the emulated devices offer. */
API void libusb_set_debug(libusb_context *ctx, int level) { (void)ctx; (void)level; }
API int libusb_reset_device(libusb_device_handle *h) { (void)h; return LIBUSB_ERROR_NOT_SUPPORTED; }
API int libusb_attach_kernel_driver(libusb_device_handle *h, int i) { (void)h; (void)i; return LIBUSB_ERROR_NOT_SUPPORTED; }
API int libusb_interrupt_transfer(libusb_device_handle *h, unsigned char e, unsigned char *d, int l, int *a,
                                  unsigned int t) {
    (void)h; (void)e; (void)d; (void)l; (void)t;
    if (a) *a = 0;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

/* ---- asynchronous transfers: bulk IN only -------------------------------------------------------------
   Submitted transfers wait here until an event handling runs them: the transfers of one handle and endpoint
   that were submitted together go to the bus in one request, as transfers queued on the endpoint, which the
   bus fills in turn at its own rate without waiting for the host between them. */

#define MAX_QUEUED 256
static struct libusb_transfer *g_queued[MAX_QUEUED];
static int g_nqueued;
static pthread_mutex_t g_queue_mu = PTHREAD_MUTEX_INITIALIZER;

API struct libusb_transfer *libusb_alloc_transfer(int iso_packets) {
    return calloc(1, sizeof(struct libusb_transfer) +
                         (size_t)(iso_packets > 0 ? iso_packets : 0) * sizeof(struct libusb_iso_packet_descriptor));
}

API void libusb_free_transfer(struct libusb_transfer *t) {
    if (t && (t->flags & LIBUSB_TRANSFER_FREE_BUFFER)) free(t->buffer);
    free(t);
}

API int libusb_submit_transfer(struct libusb_transfer *t) {
    if (!t || !t->dev_handle || t->type != LIBUSB_TRANSFER_TYPE_BULK || !(t->endpoint & LIBUSB_ENDPOINT_IN))
        return LIBUSB_ERROR_NOT_SUPPORTED;
    pthread_mutex_lock(&g_queue_mu);
    int ok = g_nqueued < MAX_QUEUED;
    if (ok) g_queued[g_nqueued++] = t;
    pthread_mutex_unlock(&g_queue_mu);
    return ok ? 0 : LIBUSB_ERROR_NO_MEM;
}

/* A queued transfer is taken up by the next event handling; cancelling it before then ends it at once. */
API int libusb_cancel_transfer(struct libusb_transfer *t) {
    int found = 0;
    pthread_mutex_lock(&g_queue_mu);
    for (int i = 0; i < g_nqueued; i++) {
        if (g_queued[i] != t) continue;
        memmove(g_queued + i, g_queued + i + 1, (size_t)(g_nqueued - i - 1) * sizeof *g_queued);
        g_nqueued--;
        found = 1;
        break;
    }
    pthread_mutex_unlock(&g_queue_mu);
    if (!found) return LIBUSB_ERROR_NOT_FOUND;
    t->status = LIBUSB_TRANSFER_CANCELLED;
    t->actual_length = 0;
    if (t->callback) t->callback(t);
    return 0;
}

static enum libusb_transfer_status status_of(int code) {
    switch (code) {
    case 0: return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
    default: return LIBUSB_TRANSFER_ERROR;
    }
}

/* Runs `n` transfers of one handle and endpoint, alike in length and time-out, as one request to the bus. */
static void run_queued(struct libusb_transfer **ts, int n) {
    struct libusb_transfer *first = ts[0];
    uint32_t count = (uint32_t)n;
    size_t cap = (size_t)n * (sizeof(struct rep) + (size_t)first->length);
    unsigned char *out = malloc(cap);
    size_t got = 0;
    struct req rq = {OP_READ_QUEUED, first->dev_handle->dev->id, first->endpoint, first->timeout,
                     (uint32_t)first->length, sizeof count};
    int r = out ? chan_rpc(&first->dev_handle->in, &rq, &count, out, cap, &got) : LIBUSB_ERROR_NO_MEM;
    size_t data = (size_t)n * sizeof(struct rep);
    for (int i = 0; i < n; i++) {
        struct libusb_transfer *t = ts[i];
        int code = r < 0 ? r : LIBUSB_ERROR_IO;
        uint32_t len = 0;
        if (r == n && got >= data) {
            struct rep rp;
            memcpy(&rp, out + (size_t)i * sizeof rp, sizeof rp);
            code = rp.status;
            len = rp.len;
            if (len > (uint32_t)t->length || data + len > got) len = 0;
            memcpy(t->buffer, out + data, len);
            data += len;
        }
        t->status = status_of(code);
        t->actual_length = (int)len;
        if (t->callback) t->callback(t);
    }
    free(out);
}

API int libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv, int *completed) {
    (void)ctx;
    struct libusb_transfer *ts[MAX_QUEUED];
    pthread_mutex_lock(&g_queue_mu);
    int n = g_nqueued;
    memcpy(ts, g_queued, (size_t)n * sizeof *ts);
    g_nqueued = 0;
    pthread_mutex_unlock(&g_queue_mu);
    if (n == 0) {
        /* Nothing to run: wait a little, as for an event that does not come. */
        long us = tv ? (long)tv->tv_sec * 1000000L + tv->tv_usec : 1000;
        if (!(completed && *completed)) usleep((useconds_t)(us < 1000 ? us : 1000));
        return 0;
    }
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && ts[j]->dev_handle == ts[i]->dev_handle && ts[j]->endpoint == ts[i]->endpoint &&
               ts[j]->length == ts[i]->length && ts[j]->timeout == ts[i]->timeout)
            j++;
        run_queued(ts + i, j - i);
        i = j;
    }
    return 0;
}

API int libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, NULL);
}
API int libusb_get_max_iso_packet_size(libusb_device *dev, unsigned char e) { (void)dev; (void)e; return LIBUSB_ERROR_NOT_SUPPORTED; }
API int libusb_handle_events(libusb_context *ctx) { (void)ctx; return LIBUSB_ERROR_NOT_SUPPORTED; }
