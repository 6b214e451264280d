// UART reception on the shared stream component: one stream of one-byte records per port, keyed by the
// port byte of the stream frames; the Python queues, gates and threads the UART classes name are
// views over it.
#include "comm/blocking_waits.h"
#include "blocks/serial/reception.h"

#include <chrono>
#include <climits>
#include <vector>

#include <pybind11/pybind11.h>

#include "blocks/serial/bus.h"
#include "blocks/wire.h"
#include "comm/core.h"
#include "comm/link.h"
#include "comm/views.h"
#include "module/gil.h"

namespace vz::serial {
namespace {

constexpr const char* k_streams[] = {"uart1", "uart2"};
constexpr long k_overflow_code = 560001;

// Port 1 is the first reception; every other port that passed the check is the second.
size_t index_of(py::handle port) { return py_equal(port, py::int_(1)) ? 0 : 1; }

std::shared_ptr<comm::Stream> stream_of(Self self, size_t i) {
    auto s = core_of(self)->stream(k_streams[i]);
    if (!s) throw py::attribute_error("the UART reception of this object was not built");
    return s;
}

// Bytes dropped at a full ring are reported by the reads (at most twice an episode) and, what no read
// reported, at close.
void report_overflow(Args& a, comm::Stream& s, bool at_close = false) {
    warn_stream_overflow(s, 0, a.global(nm::UARTQueueOverflowWarning), k_overflow_code,
                         "Occurrence UART queue overflow.", "bytes", at_close);
}

}  // namespace

py::object uart_reception_init(Args& a) {
    Self self = a.self();
    auto core = core_of(self);
    uint32_t cmd = a.global(nm::START_UART_READING).cast<uint32_t>();
    py::object bound = a.global(nm::QUEUE_SIZE_MAX);
    py::object pool = self.attr("data_pool_strm");
    std::shared_ptr<comm::Stream> streams[2];
    for (size_t i = 0; i < 2; ++i) {
        comm::StreamSpec spec;
        spec.bound = bound.cast<size_t>();
        spec.keys = {comm::StreamKey::pair(cmd, static_cast<int32_t>(i + 1))};
        streams[i] = core->add_stream(k_streams[i], std::move(spec));
    }
    for (size_t i = 0; i < 2; ++i)
        self.attr(i ? "uart_p2_data_queue" : "uart_p1_data_queue") = pool[py::make_tuple(cmd, i + 1)];
    for (size_t i = 0; i < 2; ++i) {
        RecordQueue q{core, streams[i], 0};
        q.to_py = [](const uint8_t* r) { return py::int_(*r); };
        q.from_py = [](py::handle item, uint8_t* r) { *r = static_cast<uint8_t>(item.cast<unsigned>()); };
        self.attr(i ? "uart_p2_signal_queue" : "uart_p1_signal_queue") = make_record_queue_view(std::move(q));
    }
    self.attr("uart_killed") = py::bool_(false);
    for (size_t i = 0; i < 2; ++i)
        self.attr(i ? "uart_p2_lock" : "uart_p1_lock") = make_stream_gate_view(core, streams[i]);
    for (size_t i = 0; i < 2; ++i)
        self.attr(i ? "uart_p2_stream_thread" : "uart_p1_stream_thread") =
            make_stream_thread_view(core, streams[i], i ? "uart-p2" : "uart-p1");
    return py::none();
}

// Both receptions end for good with their gates open; what the rings hold can still be read.
py::object uart_free(Args& a) {
    Self self = a.self();
    if (!end_block_and_own_streams(self, "uart_killed")) return py::none();
    for (size_t i = 0; i < 2; ++i) {
        auto s = stream_of(self, i);
        {
            Unlocked nogil;
            s->free();
        }
        report_overflow(a, *s, true);
    }
    return py::none();
}

// Bytes are moved by the receiving thread as frames are filed: no thread of the block's own runs this.
py::object uart_stream_thread(Args&) { return py::none(); }

void open_gate(Self self, py::handle port) {
    auto s = stream_of(self, index_of(port));
    Unlocked nogil;
    s->open();
}

void close_gate(Self self, py::handle port) {
    auto s = stream_of(self, index_of(port));
    Unlocked nogil;
    s->close();
}

py::object gate_view(Self self, py::handle port) {
    return self.attr(index_of(port) ? "uart_p2_lock" : "uart_p1_lock");
}

// At most `bytes_to_read` bytes (all of them when it is negative); when fewer are there the read waits
// `delay` once for more (the async form without blocking its loop), then takes what is there.
Op uart_read(Call& c) {
    py::object port = arg(c, "port");
    py::object count = arg(c, "bytes_to_read");
    py::object delay = arg(c, "delay");
    c.self().attr(nm::_checkUARTPort)(port);
    require_int(count);
    auto s = stream_of(c.self(), index_of(port));
    comm::RecordRing& ring = s->ring(0);
    const bool all = is_negative(count);
    size_t want = SIZE_MAX;
    if (!all) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) want = static_cast<size_t>(v);
        if (want == 0) co_return py::list();
    }
    std::vector<uint8_t> bytes;
    size_t n = 0;
    if (!all && ring.size() < want) {
        if (c.isAsync()) {
            co_await c.await_py(py::module_::import("asyncio").attr("sleep")(delay));
        } else {
            double seconds = PyFloat_AsDouble(delay.ptr());
            if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            bytes.resize(std::min(want, ring.bound()));
            // A wait past a year is as good as one without end, and keeps the deadline representable.
            auto wait = std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 3.2e7) : 0.0);
            // Waited in slices (Ctrl-C is noticed), then taken at once: what came by the deadline.
            wait_in_slices(comm::Clock::now() + std::chrono::duration_cast<comm::Clock::duration>(wait),
                           [&](comm::Clock::time_point end) { return ring.wait_size(bytes.size(), end); });
            n = ring.take(bytes.data(), bytes.size());
        }
    }
    if (bytes.empty()) {
        bytes.resize(std::min(want, ring.size()));
        n = ring.take(bytes.data(), bytes.size());
    }
    py::list out(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject* ch = PyUnicode_FromOrdinal(bytes[i]);
        if (!ch) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, ch);
    }
    report_overflow(c.args, *s);
    co_return out;
}

}  // namespace vz::serial
