// The stream of analog samples: its layout per product, the volts of a raw sample, and the streaming
// read that drains it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comm/blocking_waits.h"
#include "blocks/ai/ai.h"
#include "blocks/ai/names.h"
#include "comm/views.h"
#include "foundation/errors_table.h"
#include "foundation/sizes.h"

namespace vz::ai {
namespace {

// The volts of every raw value under one ratio, made once per value as Python floats and kept: a
// sample then costs list slots, not float objects. A few ratios are kept (a product has one); others
// are computed each time. Only touched with the GIL held. Returns a new reference.
struct VoltTable {
    uint64_t ratio_bits;
    std::vector<PyObject*> values = std::vector<PyObject*>(65536, nullptr);
};
constexpr size_t k_kept_ratios = 4;

PyObject* volts(double ratio, unsigned raw) {
    static std::vector<VoltTable*> tables;
    uint64_t bits;
    std::memcpy(&bits, &ratio, sizeof bits);
    VoltTable* t = nullptr;
    for (VoltTable* x : tables)
        if (x->ratio_bits == bits) t = x;
    if (!t && tables.size() < k_kept_ratios) tables.push_back(t = new VoltTable{bits});
    PyObject** slot = t ? &t->values[raw] : nullptr;
    if (slot && *slot) {
        Py_INCREF(*slot);
        return *slot;
    }
    PyObject* v = PyFloat_FromDouble(round_places(static_cast<int16_t>(raw) * ratio, 4));
    if (!v) throw py::error_already_set();
    if (slot) {
        Py_INCREF(v);
        *slot = v;
    }
    return v;
}

const ErrorRow& overflow_row() {
    for (const ErrorRow& r : k_error_rows)
        if (std::string_view(r.name) == nm::AIQueueOverflowWarning.text) return r;
    throw std::logic_error("no AIQueueOverflowWarning row");
}

}  // namespace

long long index_of(py::handle v) {
    PyObject* i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    long long n = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

double real_of(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object volts_of(double ratio, unsigned raw) { return py::reinterpret_steal<py::object>(volts(ratio, raw & 0xFFFF)); }

double round_places(double value, int places) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", places, value);  // exact: halves of the binary value to even
    return std::strtod(buf, nullptr);
}

py::list sample_list(const uint8_t* record, size_t channels, double ratio) {
    py::list out(channels);
    for (size_t i = 0; i < channels; ++i) {
        PyObject* v = volts(ratio, static_cast<unsigned>(record[2 * i]) << 8 | record[2 * i + 1]);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
    }
    return out;
}

bool gate_only_product(Product p) {
    return product_in(p, {Product::SkyvaX, Product::SkyvaY, Product::CorraK, Product::Tizo});
}

py::object device_port(const Call& c, py::handle port) {
    if (product_of(c) == Product::Tizo) return global(c, nm::changeToTizoPort)(port);
    return py::reinterpret_borrow<py::object>(port);
}

py::object checked_port(const Call& c) {
    py::object port = device_port(c, c.arg("port"));
    c.self().attr(nm::_checkAIPort)(port);
    return port;
}

py::list port_payload(py::handle port) {
    py::list data;
    data.append(port);
    return data;
}

std::shared_ptr<comm::Stream> stream_of(Self self) {
    auto s = core_of(self)->stream(k_stream_name);
    if (!s) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'ai_signal_queue_list'",
                     Py_TYPE(self.ptr())->tp_name);
        throw py::error_already_set();
    }
    return s;
}

// One data queue and one bounded sample queue per (port, chip select): on the slot product ports 0, 1
// and 3 with chip selects 0 to 2 each, elsewhere port 0 with chip select 0. Frames of the stream
// command for any other pair are dropped as they arrive.
void setup_stream(Args& a) {
    Self self = a.self();
    auto core = core_of(self);
    py::list cs_list;
    cs_list.append(0);
    self.attr("chip_select_bit") = cs_list;
    const long long cmd = index_of(self.attr("ai_strm_cmd"));
    if (cmd < 0 || cmd > 0xFFFF) raise_error(nm::InputDataNotInRangeError);
    comm::StreamSpec spec;
    if (product_of(self) == Product::Tizo) {
        for (int port : {0, 1, 3})
            for (int cs = 0; cs < 3; ++cs) spec.keys.push_back(comm::StreamKey::triple(cmd, port, cs));
    } else {
        spec.keys.push_back(comm::StreamKey::triple(cmd, 0, 0));
    }
    // A sample must fit in one frame's payload (after its two head bytes) to ever arrive whole.
    const long long channels = index_of(self.attr("ai_num_channels"));
    if (channels < 1 || channels > 32765) raise_error(nm::InputDataNotInRangeError);
    spec.in_size = spec.record_size = 2 * static_cast<size_t>(channels);
    const long long bound = index_of(a.global(nm::QUEUE_SIZE_MAX));
    spec.bound = bound > 0 ? static_cast<size_t>(bound) : 0;
    auto stream = core->add_stream(k_stream_name, spec);

    const double ratio = real_of(self.attr("ai_ratio"));
    const size_t values = static_cast<size_t>(channels);
    py::list data, signal;
    for (size_t i = 0; i < spec.keys.size(); ++i) {
        data.append(make_stream_queue_view(core, spec.keys[i]));
        RecordQueue q{core, stream, i, [values, ratio](const uint8_t* rec) -> py::object {
                          return sample_list(rec, values, ratio);
                      }, {}};
        signal.append(make_record_queue_view(std::move(q)));
    }
    self.attr("ai_data_queue_list") = data;
    self.attr("ai_signal_queue_list") = signal;
    self.attr("ai_killed") = false;
    self.attr("ai_lock") = make_stream_gate_view(core, stream);
    self.attr("ai_stream_thread") = make_stream_thread_view(core, stream, "_AIStreamThread");
}

void report_overflow(py::handle category, comm::Stream& s, size_t port, bool at_close) {
    static const ErrorRow& row = overflow_row();
    warn_stream_overflow(s, port, category, row.code, row.msg, "samples", at_close);
}

// Rows of one sample per enabled chip select, oldest first. The blocking form waits up to `delay` once
// for a chip select whose queue is empty at its turn (a sample arriving meanwhile is taken at once);
// the async form takes what is there.
Op read_streaming(Call& c) {
    Self self = c.self();
    py::object port = device_port(c, c.arg("port"));
    self.attr(nm::_checkAIPort)(port);
    const long long rows = index_of(c.arg("num_samples"));
    // The async read never waits for a sample, so a loop that polls it would starve every other task of
    // its event loop: it lets the loop run once per call. It does so before it takes anything, so a task
    // cancelled there loses no sample, and the read then works on the state as it is after that step.
    if (c.isAsync()) co_await c.await_py(py::module_::import("asyncio").attr("sleep")(0));
    auto s = stream_of(self);
    // Every queue is found before any sample is taken, so a chip select without one loses nothing.
    std::vector<size_t> queues;
    for (py::handle cs : py::list(self.attr("chip_select_bit"))) {
        long long q = index_of(self.attr(nm::_AI_changePortToIndex)(port, cs));
        if (q < 0 || static_cast<size_t>(q) >= s->ports()) raise_error(nm::AICSNotAvaliableError);
        queues.push_back(static_cast<size_t>(q));
    }
    const size_t rec_size = s->spec().record_size;
    const long long channels = index_of(self.attr("ai_num_channels"));
    const size_t values = std::min(static_cast<size_t>(std::max(channels, 0LL)), rec_size / 2);
    const double ratio = real_of(self.attr("ai_ratio"));
    py::handle delay_arg = c.arg("delay");

    // What each queue holds now is taken at once (as many as the rows can use); a queue that runs out
    // is then served row by row, with the blocking form's wait.
    struct Source {
        size_t ring;
        size_t uses = 0;  // entries of the chip-select list that read this queue
        std::vector<uint8_t> taken = {};
        size_t have = 0, next = 0;
    };
    std::vector<Source> sources;
    std::vector<size_t> source_of;
    for (size_t q : queues) {
        size_t k = 0;
        while (k < sources.size() && sources[k].ring != q) ++k;
        if (k == sources.size()) sources.push_back(Source{q});
        ++sources[k].uses;
        source_of.push_back(k);
    }
    const size_t want_rows = rows > 0 ? static_cast<size_t>(rows) : 0;
    // Every row is a list of its own, even an empty one; the result grows as its rows are made.
    require_room(want_rows, sizeof(PyObject*) + static_cast<size_t>(PyList_Type.tp_basicsize));
    for (Source& src : sources) {
        comm::RecordRing& ring = s->ring(src.ring);
        const size_t n = std::min(want_rows * src.uses, ring.size());
        src.taken.resize(n * rec_size);
        src.have = ring.take(src.taken.data(), n);
    }
    std::vector<uint8_t> one(rec_size);
    constexpr size_t k_none = static_cast<size_t>(-1);
    std::vector<size_t> parts(queues.size());  // per entry: the record's index in its source, or none
    py::list result;
    for (size_t r = 0; r < want_rows; ++r) {
        size_t count = 0;
        for (size_t e = 0; e < queues.size(); ++e) {
            Source& src = sources[source_of[e]];
            parts[e] = k_none;
            if (src.next < src.have) {
                parts[e] = src.next++;
            } else {
                comm::RecordRing& ring = s->ring(src.ring);
                size_t n = ring.take(one.data(), 1);
                if (!n && !c.isAsync()) {
                    const double delay = real_of(delay_arg);
                    if (delay < 0) throw py::value_error("sleep length must be non-negative");
                    // In slices, so Ctrl-C is noticed during a long delay.
                    wait_in_slices(comm::Clock::now() + std::chrono::duration_cast<comm::Clock::duration>(
                                                            std::chrono::duration<double>(std::min(delay, 1e9))),
                                   [&](comm::Clock::time_point end) {
                                       n = ring.take_wait(one.data(), 1, 1, end);
                                       return n > 0;
                                   });
                }
                if (n) {
                    src.taken.insert(src.taken.end(), one.begin(), one.end());
                    parts[e] = src.have++;
                    ++src.next;
                }
            }
            if (parts[e] != k_none) count += values;
        }
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(count));
        if (!row) throw py::error_already_set();
        const int appended = PyList_Append(result.ptr(), row);
        Py_DECREF(row);
        if (appended < 0) throw py::error_already_set();
        Py_ssize_t at = 0;
        for (size_t e = 0; e < queues.size(); ++e) {
            if (parts[e] == k_none) continue;
            const uint8_t* rec = sources[source_of[e]].taken.data() + parts[e] * rec_size;
            for (size_t i = 0; i < values; ++i) {
                PyObject* v = volts(ratio, static_cast<unsigned>(rec[2 * i]) << 8 | rec[2 * i + 1]);
                PyList_SET_ITEM(row, at++, v);
            }
        }
    }
    // Only the queues this read took from: another port's reader is told of its own drops.
    for (const Source& src : sources) report_overflow(global(c, nm::AIQueueOverflowWarning), *s, src.ring, false);
    co_return result;
}

}  // namespace vz::ai
