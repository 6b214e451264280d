// Reception of the frames the device streams: the CAN stream (12-byte records kept natively, decoded into
// CANFrame objects when a script reads them), its views under the names scripts know, and the reads.
#include <memory>
#include <string>

#include "blocks/can/frame.h"
#include "blocks/can/names.h"
#include "blocks/can/ops.h"
#include "blocks/wire.h"
#include "comm/core.h"
#include "comm/views.h"
#include "comm/blocking_waits.h"
#include "module/gil.h"

namespace vz::can {
namespace {

constexpr const char* k_stream = "can";

comm::StreamKey data_key(py::dict ns) {
    return comm::StreamKey::bare(lookup_global(ns.ptr(), nm::START_CAN).cast<uint32_t>());
}

std::shared_ptr<comm::Stream> stream_of(Self self) {
    auto s = core_of(self)->stream(k_stream);
    if (!s) {
        PyErr_SetString(PyExc_AttributeError, "the CAN reception was not set up (CANBased.__init__ was not run)");
        throw py::error_already_set();
    }
    return s;
}

// Frames dropped at a full ring are reported by the reads (at most twice an episode) and, what no read
// reported, at close.
void warn_overflow(py::dict ns, comm::Stream& s, bool at_close = false) {
    py::object category = lookup_global(ns.ptr(), nm::CANQueueOverflowWarning);
    warn_stream_overflow(s, 0, category, 570002, "Occurrence CAN queue overflow.", "frames", at_close);
}

// How many records a read takes at most: a negative count asks for all that are queued.
size_t wanted(py::handle num_frames, size_t queued, size_t bound, bool& all) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(num_frames.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    all = overflow < 0 || (!overflow && n < 0);
    if (all) return queued;
    if (overflow > 0 || static_cast<unsigned long long>(n) > bound) return bound;
    return static_cast<size_t>(n);
}

}  // namespace

py::object based_init(Args& a) {
    Self self = a.self();
    py::dict ns = a.globals();
    auto core = core_of(self);
    comm::StreamKey key = data_key(ns);
    self.attr("can_data_queue") = make_stream_queue_view(core, key);
    self.attr("can_killed") = false;
    comm::StreamSpec spec;
    spec.in_size = spec.record_size = k_record_size;
    spec.bound = a.global(nm::QUEUE_SIZE_MAX).cast<size_t>();
    spec.keys = {key};
    spec.routed_only = false;  // START_CAN carries no port: the one key holds every port's frames
    auto stream = core->add_stream(k_stream, std::move(spec));  // gate closed until a port opens
    self.attr("can_lock") = make_stream_gate_view(core, stream);
    self.attr("can_stream_thread") = make_stream_thread_view(core, stream, "_CANStreamThread");
    RecordQueue q{core, stream, 0, nullptr, nullptr};
    q.to_py = [ns](const uint8_t* r) -> py::object {
        py::list one = make_frames(ns, r, 1);
        return one[0];
    };
    q.from_py = [](py::handle item, uint8_t* r) {
        py::object words = py::reinterpret_borrow<py::object>(item).attr("frame_in_list");
        for (size_t i = 0; i < k_record_size; ++i) r[i] = static_cast<uint8_t>(words[py::int_(i)].cast<long>());
    };
    self.attr("can_frame_queue") = make_record_queue_view(std::move(q));
    return py::none();
}

py::object async_init(Args& a) {
    a.self().attr("can_dict") = a[1];
    a.global(nm::CANBased).attr("__init__")(a.self());
    return py::none();
}

py::object module_init(Args& a) {
    a.self().attr("can_dict") = a[1];
    a.self().attr("can_data_queue") = make_stream_queue_view(core_of(a.self()), data_key(a.globals()));
    return py::none();
}

py::object free_reception(Args& a) {
    Self self = a.self();
    if (!end_block_and_own_streams(self, "can_killed")) return py::none();
    auto s = core_of(self)->stream(k_stream);
    if (!s) return py::none();
    {
        Unlocked nogil;
        s->free();
    }
    warn_overflow(a.globals(), *s, true);
    return py::none();
}

// The reception runs in the device's receiving thread as payloads arrive: no thread of its own runs this
// loop, so calling it returns at once.
py::object stream_thread(Args& a) {
    a.self().attr("can_stream_thread").attr("join")();
    return py::none();
}

void open_gate(Self self) { self.attr("can_lock").attr("release")(); }

void close_gate(Self self) {
    self.attr("can_lock").attr("acquire")();
    auto s = stream_of(self);
    Unlocked nogil;
    s->put_markers();
}

Op read(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    py::object num = py::reinterpret_borrow<py::object>(c.arg("num_frames"));
    c.self().attr(nm::_checkCANPort)(port);
    global(c, nm::checkInputType)(num, py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
    auto s = stream_of(c.self());
    comm::RecordRing& ring = s->ring(0);
    bool all = false;
    size_t max = wanted(num, ring.size(), ring.bound(), all);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[max * k_record_size + 1]);  // filled by the take, not cleared
    size_t got = 0;
    if (!c.isAsync() && !all && ring.size() < max) {
        // Fewer than asked for: one wait of `delay` at most, ended early when enough have come.
        double delay = py::cast<double>(c.arg("delay"));
        // Waited in slices (Ctrl-C is noticed), then taken at once: what came by the deadline.
        wait_in_slices(deadline_in(delay), [&](comm::Clock::time_point end) { return ring.wait_size(max, end); });
        got = ring.take(buf.get(), max);
    } else if (max) {
        got = ring.take(buf.get(), max);
    }
    py::list frames = make_frames(c.args.globals(), buf.get(), got);
    warn_overflow(c.args.globals(), *s);
    co_return std::move(frames);
}

}  // namespace vz::can
