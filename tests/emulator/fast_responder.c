/* Benchmark peer: answers every request frame with a fixed payload under the same command, at once or, to
 * play a slow device, after a fixed delay per batch of requests (a very long delay plays a silent one). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static unsigned char g_payload[1024];
static size_t g_payload_len;
static long g_delay_ms;

static int send_all(int fd, const unsigned char *p, size_t n) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return -1;
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

/* Appends the reply frame for command bytes cmd[0..cmd_len) to out; returns the new length. */
static size_t put_reply(unsigned char *out, size_t at, const unsigned char *cmd, size_t cmd_len) {
    size_t len = cmd_len + g_payload_len;
    out[at++] = 0x02;
    out[at++] = (unsigned char)(len >> 8);
    out[at++] = (unsigned char)len;
    memcpy(out + at, cmd, cmd_len);
    at += cmd_len;
    memcpy(out + at, g_payload, g_payload_len);
    at += g_payload_len;
    out[at++] = 0x0D;
    out[at++] = 0x0A;
    return at;
}

static void *serve(void *arg) {
    int fd = (int)(long)arg;
    enum { CAP = 1 << 17 };
    unsigned char *buf = malloc(CAP), *out = malloc(CAP * 2);
    size_t have = 0;
    if (!buf || !out) goto done;
    for (;;) {
        ssize_t k = recv(fd, buf + have, CAP - have, 0);
        if (k <= 0) break;
        have += (size_t)k;
        size_t i = 0, o = 0;
        while (i < have) {
            if (buf[i] != 0x02) { i++; continue; }          /* noise before a frame */
            if (have - i < 3) break;
            size_t len = (size_t)buf[i + 1] << 8 | buf[i + 2];
            if (have - i < len + 5) {
                if (len + 5 > CAP) { i++; continue; }       /* cannot be a frame we will ever hold */
                break;
            }
            if (len == 0 || buf[i + 3 + len] != 0x0D || buf[i + 4 + len] != 0x0A) { i++; continue; }
            size_t cmd_len = buf[i + 3] >= 48 ? 1 : 2;
            if (cmd_len > len) { i++; continue; }
            if (o + cmd_len + g_payload_len + 5 > (size_t)CAP * 2) {
                if (send_all(fd, out, o)) goto done;
                o = 0;
            }
            o = put_reply(out, o, buf + i + 3, cmd_len);
            i += len + 5;
        }
        if (o && g_delay_ms) {
            struct timespec ts = {g_delay_ms / 1000, (g_delay_ms % 1000) * 1000000L};
            nanosleep(&ts, NULL);
        }
        if (o && send_all(fd, out, o)) break;
        memmove(buf, buf + i, have - i);
        have -= i;
        if (have == CAP) have = 0; /* a full buffer without a frame is noise */
    }
done:
    free(buf);
    free(out);
    close(fd);
    return NULL;
}

static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <ip> <port> [reply-payload-hex] [delay-ms]\n", argv[0]);
        return 2;
    }
    const char *hex = argc > 3 ? argv[3] : "00";
    for (size_t j = 0; hex[j] && hex[j + 1] && g_payload_len < sizeof g_payload; j += 2) {
        int hi = hexval(hex[j]), lo = hexval(hex[j + 1]);
        if (hi < 0 || lo < 0) {
            fprintf(stderr, "bad payload hex\n");
            return 2;
        }
        g_payload[g_payload_len++] = (unsigned char)(hi << 4 | lo);
    }
    g_delay_ms = argc > 4 ? atol(argv[4]) : 0;
    signal(SIGPIPE, SIG_IGN);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    if (bind(ls, (struct sockaddr *)&sa, sizeof sa) < 0 || listen(ls, 16) < 0) {
        perror("bind/listen");
        return 1;
    }
    socklen_t sl = sizeof sa;
    getsockname(ls, (struct sockaddr *)&sa, &sl);
    printf("listening %s %d\n", argv[1], ntohs(sa.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(ls, NULL, NULL);
        if (fd < 0) continue;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pthread_t t;
        if (pthread_create(&t, NULL, serve, (void *)(long)fd) != 0) {
            close(fd);
            continue;
        }
        pthread_detach(t);
    }
}
