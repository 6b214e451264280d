// Frame splitting throughput of the native splitter on a file of mixed traffic; prints seconds.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "vozid/comm/native/frame.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t chunk = 1536;  // one receive of a command channel
    vz::comm::FrameSplitter sp;
    size_t frames = 0, bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t off = 0; off < data.size(); off += chunk) {
        size_t n = std::min(chunk, data.size() - off);
        sp.feed(data.data() + off, n);
        frames += sp.split([&](uint32_t, const uint8_t*, size_t len) { bytes += len; });
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.9f %zu %zu\n", s, frames, bytes);
    return 0;
}
