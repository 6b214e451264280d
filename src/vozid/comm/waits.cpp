// Reply and turn waits: condition variables for threads (in slices, so Ctrl-C is seen), futures
// completed from the receiving thread for event loops.
#include "comm/waits.h"

#include <pybind11/pybind11.h>

#include <cmath>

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

std::optional<comm::Bytes> wait_reply_blocking(DeviceCore& core, int64_t key, double seconds) {
    return wait_in_slices(deadline_in(seconds), [&](comm::Clock::time_point end) {
        return core.pools.wait_echo(key, end);
    });
}

bool take_turn_blocking(DeviceCore& core, int64_t key, double seconds) {
    if (core.pools.try_take_turn(key)) return true;
    return wait_in_slices(deadline_in(seconds), [&](comm::Clock::time_point end) {
        return core.pools.take_turn(key, end);
    });
}

namespace {

// Completes a future with None unless it is already done; runs on the loop's thread.
py::object& set_if_pending() {
    static auto* fn = new py::object(py::cpp_function([](py::object fut) {
        if (!fut.attr("done")().cast<bool>()) fut.attr("set_result")(py::none());
    }));
    return *fn;
}

struct ParkState {
    std::shared_ptr<DeviceCore> core;
    py::object loop;
    py::object future;
    py::object timer;
    uint64_t hook = 0;
    bool turn = false;

};

// Runs on the receiving thread (or at once on the loop's thread): hand the wake-up to the loop.
void fire(void* ctx) {
    auto* st = static_cast<ParkState*>(ctx);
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

Park park(DeviceCore& core, std::shared_ptr<DeviceCore> keep, int64_t key, bool turn, double seconds) {
    auto st = std::make_shared<ParkState>();
    st->core = std::move(keep);
    st->loop = py::module_::import("asyncio").attr("get_running_loop")();
    st->future = st->loop.attr("create_future")();
    st->turn = turn;
    if (seconds >= 0) st->timer = st->loop.attr("call_later")(seconds, set_if_pending(), st->future);
    st->hook = turn ? core.pools.register_turn_waiter(key, fire, st.get())
                    : core.pools.register_waiter(key, fire, st.get());
    Park p;
    p.future = st->future;
    p.state = st;
    return p;
}

void unpark(Park& p) {
    auto st = std::static_pointer_cast<ParkState>(p.state);
    if (!st) return;
    if (st->hook && st->core) {
        // The receiving thread may be inside fire() waiting for the GIL: let it finish.
        py::gil_scoped_release nogil;
        st->core->pools.unregister_waiter(st->hook);
    }
    st->hook = 0;
    if (st->timer) st->timer.attr("cancel")();
    p.state.reset();
}

}  // namespace vz
