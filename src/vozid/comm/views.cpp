// Python views of native pools, queues, gates and threads.
#include "comm/views.h"

#include <pybind11/stl.h>

#include "comm/blocking_waits.h"
#include "comm/py_conversions.h"
#include "foundation/params.h"
#include "module/gil.h"

namespace vz {
namespace {

// Copies the object's bytes into a native buffer that needs neither the object nor the GIL
// afterwards. PyBytes_FromObject takes bytes, other buffers such as bytearray and iterables of
// ints; a str or a plain int raises TypeError.
comm::Bytes from_bytes(py::handle h) {
    PyObject* raw = PyBytes_FromObject(h.ptr());
    if (!raw) throw py::error_already_set();
    py::bytes b = py::reinterpret_steal<py::bytes>(raw);
    std::string s = b;
    return comm::Bytes(s.begin(), s.end());
}

// The caller must hold the GIL. The key becomes the exception's value, as with a dict's own
// KeyError.
[[noreturn]] void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// The pool views hold no data of their own: each call reads the device's pools as they are at that
// moment, and the reference to the device stays for as long as a script keeps the view.
struct EchoPool {
    DeviceRef core;
};
struct StreamPool {
    DeviceRef core;
};
struct BcstPool {
    DeviceRef core;
};
struct StreamQueue {
    DeviceRef core;
    comm::StreamKey key;
};
// A gate or a thread of a device's is used only through its device.
struct GateView {
    DeviceRef owner;
    std::shared_ptr<Gate> gate_;
    Gate& gate() const {
        // Checked on each use and not once at creation, because the process may fork after the
        // script got its view.
        owner.refuse_if_inherited();
        return *gate_;
    }
};
struct ThreadView {
    DeviceRef owner;
    std::shared_ptr<ThreadInfo> info_;
    ThreadInfo& info() const {
        owner.refuse_if_inherited();
        return *info_;
    }
};

// Turns the `block` and `timeout` arguments of a queue's get into one point in time: min() means
// do not wait, max() means wait without end. With block=False the timeout is not even looked at,
// so a bad one raises nothing.
comm::Clock::time_point deadline_of(bool block, py::handle timeout) {
    if (!block) return comm::Clock::time_point::min();
    if (timeout.is_none()) return comm::Clock::time_point::max();
    double t = number_param(timeout, "timeout");
    if (t < 0) throw py::value_error("'timeout' must be a non-negative number");
    // The cap keeps the conversion from overflowing: 1e9 seconds are 1e18 nanoseconds, which fit
    // in a signed 64-bit count (about 9.2e18), while a timeout of 1e12 would not.
    return comm::Clock::now() +
           std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(std::min(t, 1e9)));
}

// Raises the standard queue module's own Empty or Full, so code written for queue.Queue catches
// them unchanged.
[[noreturn]] void raise_queue_error(const char* name) {
    PyErr_SetNone(py::module_::import("queue").attr(name).ptr());
    throw py::error_already_set();
}

// One record out of the ring, waiting until the deadline (without the GIL) when it is empty.
py::object take_one(RecordQueue& q, comm::Clock::time_point deadline) {
    // Reaching the ring goes through the device's fork check, which can raise, so it is done here,
    // before the wait. The reference stays valid because the queue view holds the stream.
    comm::RecordRing& ring = q.ring();
    std::vector<uint8_t> rec(ring.record_size());
    // A record that is already there is taken without any wait. For get_nowait the deadline is
    // min(), and for timeout=0 it has passed by the next line, so both go straight on to Empty.
    size_t n = ring.take(rec.data(), 1);
    if (!n && deadline > comm::Clock::now()) {
        // A freed stream ends the wait, as it ends a single one.
        wait_in_slices(deadline, [&](comm::Clock::time_point end) {
            // `n` is set from inside the lambda since the wait can also end for the other reason:
            // a freed stream with nothing left leaves it 0, and the caller gets Empty even if it
            // asked to wait without end.
            n = ring.take_wait(rec.data(), 1, 1, end);
            return n > 0 || q.stream->freed();
        });
    }
    if (!n) raise_queue_error("Empty");
    // The record was copied out of the ring, so the conversion works on bytes that no later push
    // can overwrite.
    return q.to_py(rec.data());
}

// Shared by put and put_nowait: a full ring raises Full at once, and put's `block` and `timeout`
// are accepted but have no effect.
void put_one(RecordQueue& q, py::handle item) {
    if (!q.from_py) throw py::type_error("this queue is filled by the device only");
    comm::RecordRing& ring = q.ring();
    // The buffer starts as zeros, so bytes that `from_py` does not write go into the ring as zero.
    // If `from_py` raises, nothing has been pushed.
    std::vector<uint8_t> rec(ring.record_size());
    q.from_py(item, rec.data());
    if (!ring.push(rec.data())) raise_queue_error("Full");
}

// Stands in the types' tp_new slot, so calling the class and calling __new__ both end in a
// TypeError. The make_* functions still work, since py::cast allocates its instance without going
// through tp_new.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// A module object that serves only as the scope of the view classes and gives them their
// __module__ name; it is not entered in sys.modules. It is never freed, so no static destructor
// touches a Python object after the interpreter has ended.
py::object& scope() {
    static py::object* m = nullptr;
    if (!m) m = new py::object(py::reinterpret_steal<py::object>(PyModule_New("vozid")));
    return *m;
}

py::object queue_empty_error() { return py::module_::import("queue").attr("Empty"); }

// Every make_* function calls this first, because py::cast fails for a class that is not
// registered yet. Later calls return at once, as registering a class twice would be an error. The
// GIL guards `done`.
void register_types() {
    static bool done = false;
    if (done) return;
    done = true;
    py::module_ m = py::reinterpret_borrow<py::module_>(scope());

    py::class_<EchoPool>(m, "EchoPool", py::module_local())
        .def("__getitem__",
             [](EchoPool& p, long long key) {
                 // Peeking leaves the reply in the pool, so indexing and `get` can be repeated;
                 // `del` and `pop` take it out.
                 auto r = p.core->pools.peek_echo(key);
                 if (!r) raise_key_error(py::int_(key));
                 return to_bytes(*r);
             })
        .def("__setitem__", [](EchoPool& p, long long key, py::handle v) { p.core->pools.put_echo(key, from_bytes(v)); })
        .def("__delitem__",
             [](EchoPool& p, long long key) {
                 // One call both tests and removes, so no other thread can take the reply between
                 // a check and the removal.
                 if (!p.core->pools.take_echo(key)) raise_key_error(py::int_(key));
             })
        .def("__contains__", [](EchoPool& p, py::handle key) {
            // A key of another type is simply not in the pool, as with a dict of ints, instead of
            // a failed conversion.
            if (!PyLong_Check(key.ptr())) return false;
            return p.core->pools.peek_echo(key.cast<long long>()).has_value();
        })
        .def("__len__", [](EchoPool& p) { return p.core->pools.echo_keys().size(); })
        .def("__iter__", [](EchoPool& p) { return py::iter(py::cast(p.core->pools.echo_keys())); })
        .def("keys", [](EchoPool& p) { return p.core->pools.echo_keys(); })
        .def("get",
             [](EchoPool& p, long long key, py::object dflt) -> py::object {
                 auto r = p.core->pools.peek_echo(key);
                 return r ? py::object(to_bytes(*r)) : dflt;
             },
             py::arg("key"), py::arg("default") = py::none())
        .def("pop",
             [](EchoPool& p, long long key, py::args dflt) -> py::object {
                 auto r = p.core->pools.take_echo(key);
                 if (r) return to_bytes(*r);
                 // The default comes in as *args so that pop(key, None) returns None while
                 // pop(key) raises KeyError; a plain default of None could not tell the two apart.
                 if (dflt.size() == 0) raise_key_error(py::int_(key));
                 return dflt[0];
             })
        .def("__repr__", [](EchoPool& p) {
            py::dict d;
            // The keys are listed first and each reply is looked up afterwards. A receiving thread
            // or a waiting call may change the pool in between, so a key whose reply has gone is
            // left out.
            for (auto k : p.core->pools.echo_keys())
                if (auto r = p.core->pools.peek_echo(k)) d[py::int_(k)] = to_bytes(*r);
            return py::repr(d);
        });

    py::class_<StreamQueue>(m, "StreamQueue", py::module_local())
        .def("qsize", [](StreamQueue& q) { return q.core->pools.size(q.key); })
        .def("empty", [](StreamQueue& q) { return q.core->pools.size(q.key) == 0; })
        .def("get_nowait",
             [](StreamQueue& q) {
                 // Asks for at most one item, with a deadline already past, so the call returns
                 // without waiting.
                 auto items = q.core->pools.pop(q.key, 1, comm::Clock::time_point::min());
                 if (items.empty()) {
                     PyErr_SetNone(queue_empty_error().ptr());
                     throw py::error_already_set();
                 }
                 return to_bytes(items.front());
             })
        .def("get",
             [](StreamQueue& q, py::object block, py::object timeout) {
                 auto deadline = deadline_of(py::bool_(block), timeout);
                 DeviceCore& core = *q.core;  // checked here: the slices run without the GIL
                 std::vector<comm::Bytes> items;
                 wait_in_slices(deadline, [&](comm::Clock::time_point end) {
                     // Each slice replaces `items`. An empty result only means that this slice ran
                     // out, and the wait goes on until the deadline; after that the empty list
                     // becomes queue.Empty below.
                     items = core.pools.pop(q.key, 1, end);
                     return !items.empty();
                 });
                 if (items.empty()) {
                     PyErr_SetNone(queue_empty_error().ptr());
                     throw py::error_already_set();
                 }
                 return to_bytes(items.front());
             },
             py::arg("block") = true, py::arg("timeout") = py::none())
        .def("put_nowait", [](StreamQueue& q, py::handle v) { q.core->pools.push(q.key, from_bytes(v)); })
        .def("put", [](StreamQueue& q, py::handle v) { q.core->pools.push(q.key, from_bytes(v)); })
        .def("__repr__", [](StreamQueue& q) {
            // The key is shown in its Python form: command 12 with second part 3 gives "<stream
            // queue (12, 3)>", and a bare command 12 gives "<stream queue 12>".
            return "<stream queue " + std::string(py::repr(stream_key_to_py(q.key))) + ">";
        });

    py::class_<RecordQueue>(m, "RecordQueue", py::module_local())
        .def("qsize", [](RecordQueue& q) { return q.ring().size(); })
        .def("empty", [](RecordQueue& q) { return q.ring().size() == 0; })
        .def("full", [](RecordQueue& q) { return q.ring().size() >= q.ring().bound(); })
        .def_property_readonly("maxsize", [](RecordQueue& q) { return q.ring().bound(); })
        .def_property_readonly("dropped", [](RecordQueue& q) { return q.ring().dropped(); })
        .def_property_readonly("torn", [](RecordQueue& q) { return q.live().torn_payloads(q.port); })
        .def("get_nowait", [](RecordQueue& q) { return take_one(q, comm::Clock::time_point::min()); })
        .def("get", [](RecordQueue& q, py::object block, py::object timeout) { return take_one(q, deadline_of(py::bool_(block), timeout)); },
             py::arg("block") = true, py::arg("timeout") = py::none())
        .def("put_nowait", [](RecordQueue& q, py::handle item) { put_one(q, item); })
        .def("put", [](RecordQueue& q, py::handle item, bool, py::object) { put_one(q, item); },
             py::arg("item"), py::arg("block") = true, py::arg("timeout") = py::none())
        .def("__repr__", [](RecordQueue& q) {
            return "<record queue " + std::string(py::repr(stream_key_to_py(q.live().key(q.port)))) + ">";
        });

    // Indexing makes a new queue view for the key without checking that the stream exists; use
    // `in` for that check. Two views of the same key read the same native queue, so an item taken
    // through one is gone for the other.
    py::class_<StreamPool>(m, "StreamPool", py::module_local())
        .def("__getitem__",
             [](StreamPool& p, py::handle key) { return make_stream_queue_view(p.core.shared(), stream_key_of(key)); })
        .def("__contains__",
             [](StreamPool& p, py::handle key) {
                 // The key is converted once, so the search compares native keys. A tuple that is
                 // not 2 or 3 long raises KeyError here too, rather than giving False.
                 auto k = stream_key_of(key);
                 for (auto& have : p.core->pools.stream_keys())
                     if (have == k) return true;
                 return false;
             })
        .def("__len__", [](StreamPool& p) { return p.core->pools.stream_keys().size(); })
        .def("keys", [](StreamPool& p) {
            py::list out;
            for (auto& k : p.core->pools.stream_keys()) out.append(stream_key_to_py(k));
            return out;
        });

    py::class_<BcstPool>(m, "BroadcastPool", py::module_local())
        .def("__getitem__",
             [](BcstPool& p, uint32_t cmd) {
                 // Being a set, the result has no order and shows equal broadcasts once: three
                 // answers of which two have the same bytes give two elements. The pool keeps its
                 // contents until `clear`.
                 py::set s;
                 for (auto& b : p.core->pools.snapshot_bcst(cmd)) s.add(to_bytes(b));
                 return s;
             })
        .def("clear", [](BcstPool& p, uint32_t cmd) { p.core->pools.clear_bcst(cmd); });

    py::class_<GateView>(m, "Gate", py::module_local())
        .def("acquire", [](GateView& g, py::object blocking, py::object timeout) {
            // The timeout is converted even when it is not used, so a bad one raises in either
            // case. acquire(True, 2.5) passes 2.5 on, acquire(False, 2.5) passes 0.0, and the
            // default of -1.0 means without end.
            double t = number_param(timeout, "timeout");
            return g.gate().acquire(py::bool_(blocking) ? t : 0.0);
        }, py::arg("blocking") = true, py::arg("timeout") = -1.0)
        .def("release", [](GateView& g) { g.gate().release(); })
        .def("locked", [](GateView& g) { return g.gate().locked(); });

    py::class_<ThreadView>(m, "Thread", py::module_local())
        .def("is_alive", [](ThreadView& t) { return t.info().alive(); })
        .def("join", [](ThreadView& t, py::object timeout) {
            // None becomes -1.0, which ThreadInfo::join reads as waiting without end.
            double s = timeout.is_none() ? -1.0 : number_param(timeout, "timeout");
            // Fetched while the GIL is still held, since the fork check may raise a Python error.
            ThreadInfo& info = t.info();
            // The GIL is released for the join: a thread that needs it to finish could otherwise
            // never end, and both would wait for each other.
            Unlocked nogil;
            info.join(s);
        }, py::arg("timeout") = py::none())
        .def_property_readonly("name", [](ThreadView& t) { return t.info_->name; })
        .def_property_readonly("daemon", [](ThreadView&) { return false; })
        .def("__repr__", [](ThreadView& t) {
            return "<native thread " + t.info_->name + (t.info().alive() ? " started>" : " stopped>");
        });

    // The views stand for native state that only a device object can make: made by a script (even
    // through T.__new__), one would have nothing behind it.
    for (auto item : m.attr("__dict__").cast<py::dict>())
        if (PyType_Check(item.second.ptr())) reinterpret_cast<PyTypeObject*>(item.second.ptr())->tp_new = refuse_new;
}

}  // namespace

// The length of the key picks the kind: 7 becomes a bare key, (7, 1) a pair and (7, 1, 2) a
// triple. The kinds are distinct, so (7,) is not another way to write 7 and raises KeyError. Parts
// that do not fit their integer type, such as a negative command, fail in the cast.
comm::StreamKey stream_key_of(py::handle key) {
    if (PyTuple_Check(key.ptr())) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(key);
        if (t.size() == 2) return comm::StreamKey::pair(t[0].cast<uint32_t>(), t[1].cast<int32_t>());
        if (t.size() == 3)
            return comm::StreamKey::triple(t[0].cast<uint32_t>(), t[1].cast<int32_t>(), t[2].cast<int32_t>());
        raise_key_error(key);
    }
    return comm::StreamKey::bare(key.cast<uint32_t>());
}

// The inverse of stream_key_of: what it returns can be used again as an index into the stream
// pool.
py::object stream_key_to_py(const comm::StreamKey& k) {
    if (k.arity == 2) return py::make_tuple(k.cmd, k.a);
    if (k.arity == 3) return py::make_tuple(k.cmd, k.a, k.b);
    return py::int_(k.cmd);
}

py::object make_echo_pool_view(std::shared_ptr<DeviceCore> core) {
    register_types();
    return py::cast(EchoPool{std::move(core)});
}
py::object make_stream_pool_view(std::shared_ptr<DeviceCore> core) {
    register_types();
    return py::cast(StreamPool{std::move(core)});
}
py::object make_bcst_pool_view(std::shared_ptr<DeviceCore> core) {
    register_types();
    return py::cast(BcstPool{std::move(core)});
}
py::object make_stream_queue_view(std::shared_ptr<DeviceCore> core, comm::StreamKey key) {
    register_types();
    return py::cast(StreamQueue{std::move(core), key});
}
py::object make_gate_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<Gate> gate) {
    register_types();
    return py::cast(GateView{std::move(core), std::move(gate)});
}
py::object make_thread_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<ThreadInfo> info) {
    register_types();
    return py::cast(ThreadView{std::move(core), std::move(info)});
}

// Unlike the other views, the struct itself is the Python object's content, so its two converters
// live as long as the queue object.
py::object make_record_queue_view(RecordQueue q) {
    register_types();
    return py::cast(std::move(q));
}

// The sense is that of a lock held against the decoder: an acquired gate is a closed stream, and
// `locked` is true while the stream is closed.
py::object make_stream_gate_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<comm::Stream> stream) {
    auto gate = std::make_shared<Gate>();
    // The timeout is ignored and the result is always true, so even acquire(False) may wait for
    // the pass in progress. The GIL is released so that other Python threads run meanwhile.
    gate->acquire = [core, stream](double) {
        Unlocked nogil;
        stream->close();
        return true;
    };
    gate->release = [core, stream] {
        Unlocked nogil;
        stream->open();
    };
    gate->locked = [stream] { return !stream->is_open(); };
    // `core` may be moved only here, after the lambdas above have taken their own copies.
    return make_gate_view(std::move(core), std::move(gate));
}

py::object make_stream_thread_view(std::shared_ptr<DeviceCore> core, std::shared_ptr<comm::Stream> stream,
                                   std::string name) {
    // No native thread stands behind this object; it answers from the stream's state, so that code
    // which checks or joins a streaming thread works with it too.
    auto info = std::make_shared<ThreadInfo>();
    info->name = std::move(name);
    info->alive = [core, stream] { return !stream->freed(); };
    info->join = [](double) {};  // nothing runs on a thread of its own: decoding ends with free
    return make_thread_view(std::move(core), std::move(info));
}

bool end_block_and_own_streams(Self self, const char* killed) {
    // Set before the fork check, so the block counts as ended even when its streams belong to the
    // parent and the caller must leave them alone.
    self.attr(killed) = true;
    return !any_core_of(self)->inherited();
}

uint64_t warn_stream_overflow(comm::Stream& stream, size_t port, py::handle category, long code,
                              const std::string& msg, const char* unit, bool at_close) {
    // With nothing to report, no warning object is built and the caller gets 0.
    auto n = stream.ring(port).take_overflow_report(at_close);
    if (!n) return 0;
    // With msg "Buffer full:", 12 lost and unit "records" this reads "Buffer full: 12 records
    // dropped.", and code 5 puts "Warning 5: " in front of it below.
    const std::string said = msg + " " + std::to_string(*n) + " " + unit + " dropped.";
    // Made silent (no printed stack), then issued once with the library's warning text.
    py::dict kw;
    kw["silent"] = true;
    py::object w = py::reinterpret_borrow<py::object>(category)(said, **kw);
    // Replaces what the constructor stored, since the text of an exception comes from its args by
    // default.
    w.attr("args") = py::make_tuple("Warning " + std::to_string(code) + ": " + said);
    // The category is None because an instance brings its own class. Under a filter that turns
    // warnings into errors this call throws, and the count is not returned.
    py::module_::import("warnings").attr("warn")(w, py::none(), 1);  // at the line that called in
    return *n;
}

}  // namespace vz
