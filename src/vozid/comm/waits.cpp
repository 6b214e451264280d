// Reply and turn waits: condition variables for threads (in slices, so Ctrl-C is seen); for event loops,
// futures that the loop completes when a receiving thread has posted the reply to it (without the GIL).
#include "comm/waits.h"

#include <pybind11/pybind11.h>

#include <cmath>

#include "comm/devices.h"
#include "comm/loop_wake.h"

namespace vz {

comm::Clock::time_point deadline_in(double seconds) {
    auto now = comm::Clock::now();
    if (!(seconds > 0)) return now;
    if (seconds > 1e9) return comm::Clock::time_point::max();
    return now + std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(seconds));
}

bool signals_quiet_nogil() {
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() == 0;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {
struct LinkEnded {};
}  // namespace

std::optional<comm::Bytes> wait_reply_blocking(py::handle self, DeviceCore& core, int64_t key, double seconds,
                                               const std::function<bool(comm::Clock::time_point)>& first) {
    bool sent = !first;
    try {
        return wait_in_slices(deadline_in(seconds), [&](comm::Clock::time_point end) {
            if (!sent && !(sent = first(end))) return std::optional<comm::Bytes>();
            auto r = core.pools.wait_echo(key, end);
            if (!r && link_ended(core)) throw LinkEnded{};
            return r;
        });
    } catch (LinkEnded&) {
        raise_link_ended(self, core);
    }
}

uint64_t take_turn_blocking(DeviceCore& core, int64_t key, double seconds) {
    if (uint64_t ticket = core.pools.try_take_turn(key)) return ticket;
    return wait_in_slices(deadline_in(seconds), [&](comm::Clock::time_point end) {
        return core.pools.take_turn(key, end);
    });
}

bool wait_owed_blocking(py::handle self, DeviceCore& core, int64_t key, comm::Clock::time_point deadline) {
    if (!core.pools.owed_until(key)) return true;
    try {
        return wait_in_slices(deadline, [&](comm::Clock::time_point end) {
            if (core.pools.wait_owed(key, end)) return true;
            if (link_ended(core)) throw LinkEnded{};
            return false;
        });
    } catch (LinkEnded&) {
        raise_link_ended(self, core);
    }
}

comm::Clock::duration reply_bound(double try_seconds) {
    constexpr double k_floor = 1.0;
    constexpr double k_ceiling = 1e9;  // an exchange without an end of its own
    const double s = try_seconds > k_floor ? std::min(try_seconds, k_ceiling) : k_floor;
    return std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(s));
}

namespace {

// Completes a future with None unless it is already done; runs on the loop's thread.
void complete(PyObject* fut) {
    static PyObject* const done = PyUnicode_InternFromString("done");
    static PyObject* const set_result = PyUnicode_InternFromString("set_result");
    PyObject* d = PyObject_CallMethodNoArgs(fut, done);
    if (d && d == Py_False) Py_XDECREF(PyObject_CallMethodOneArg(fut, set_result, Py_None));
    Py_XDECREF(d);
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object& set_if_pending() {
    static auto* fn = new py::object(py::cpp_function([](py::handle fut) { complete(fut.ptr()); }));
    return *fn;
}

py::object& get_running_loop() {
    static auto* fn = new py::object(py::module_::import("asyncio").attr("get_running_loop"));
    return *fn;
}

struct ParkState : Wakeable, std::enable_shared_from_this<ParkState> {
    std::shared_ptr<DeviceCore> core;
    std::shared_ptr<LoopWaker> waker;  // none: the loop is woken with call_soon_threadsafe
    py::object loop;
    py::object future;
    py::object timer;
    uint64_t hook = 0;

    // Held until the park ends, then dropped at once (a posted state may outlive its park).
    void release() {
        timer = py::object();
        future = py::object();
        loop = py::object();
        core.reset();
    }
    void wake() override {
        if (!future) return;
        try {
            complete(future.ptr());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("vozid: completing a wait");
        }
    }
};

// Runs on the receiving thread (or at once on the loop's thread): hand the wake-up to the loop.
void fire(void* ctx) {
    auto* st = static_cast<ParkState*>(ctx);
    if (st->waker) {
        // No GIL: the loop completes the future at its next turn, with every other reply since.
        st->waker->post(st->shared_from_this());
        return;
    }
    if (!Py_IsInitialized()) return;
    PyGILState_STATE g = PyGILState_Ensure();
    try {
        st->loop.attr("call_soon_threadsafe")(set_if_pending(), st->future);
    } catch (py::error_already_set&) {
        // The loop is closed: nobody waits any more.
    }
    PyGILState_Release(g);
}

}  // namespace

Park park(DeviceCore& core, std::shared_ptr<DeviceCore> keep, int64_t key, WaitFor what, double seconds) {
    auto st = std::make_shared<ParkState>();
    st->core = std::move(keep);
    st->loop = get_running_loop()();
    st->waker = waker_of(st->loop);
    st->future = st->loop.attr("create_future")();
    if (seconds >= 0) st->timer = st->loop.attr("call_later")(seconds, set_if_pending(), st->future);
    switch (what) {
        case WaitFor::Reply: st->hook = core.pools.register_waiter(key, fire, st.get()); break;
        case WaitFor::Turn: st->hook = core.pools.register_turn_waiter(key, fire, st.get()); break;
        case WaitFor::Owed: st->hook = core.pools.register_owed_waiter(key, fire, st.get()); break;
    }
    Park p;
    p.future = st->future;
    p.state = st;
    return p;
}

void unpark(Park& p) {
    auto st = std::static_pointer_cast<ParkState>(p.state);
    if (!st) return;
    if (st->hook && st->core) {
        if (st->waker) {
            // fire() never takes the GIL on this path, so waiting here for one in progress is short.
            st->core->pools.unregister_waiter(st->hook);
        } else {
            // The receiving thread may be inside fire() waiting for the GIL: let it finish.
            py::gil_scoped_release nogil;
            st->core->pools.unregister_waiter(st->hook);
        }
    }
    st->hook = 0;
    if (st->timer) st->timer.attr("cancel")();
    st->release();
    p.state.reset();
}

}  // namespace vz
