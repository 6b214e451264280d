// Baseline for the request/reply benchmark: a raw socket ping-pong of the same frame, in C++.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Connects to a TCP server, sends one fixed nine-byte frame and waits for the whole reply before
// sending the next, then prints the mean seconds per round trip. With a single request
// outstanding, the figure measures latency, not throughput. Exit code 2 means missing arguments, 1
// a failed connect, send or receive.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <ip> <port> <rounds>\n", argv[0]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &sa.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
    int one = 1;
    // Turns off Nagle's algorithm, so a small frame is not held back to wait for an
    // acknowledgement of earlier data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const unsigned char frame[] = {2, 0, 4, 0x40, 1, 2, 3, 13, 10};
    long rounds = std::atol(argv[3]);
    unsigned char buf[4096];
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < rounds; ++i) {
        if (send(fd, frame, sizeof frame, 0) != static_cast<ssize_t>(sizeof frame)) return 1;
        // The reply ends with CR LF; read until it is complete.
        size_t have = 0;
        for (;;) {
            ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
            if (n <= 0) return 1;
            have += static_cast<size_t>(n);
            // Tests the accumulated bytes, so a CR ending one receive and an LF starting the next
            // still match.
            if (have >= 2 && buf[have - 2] == 13 && buf[have - 1] == 10) break;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.9f\n", s / static_cast<double>(rounds));
    close(fd);
    return 0;
}
