// Test-only module: functions, classes and operations that exercise the function, class and coroutine
// machinery without a device.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <poll.h>

#include "comm/core.h"
#include "comm/blocking_waits.h"
#include "module/block.h"
#include "module/defs.h"
#include "module/names.h"
#include "module/op.h"
#include "motion/chip/register.h"

namespace vz {
PyObject* coroutine_type();
void init_function_type();
}  // namespace vz

namespace {
namespace py = pybind11;
using vz::Args;
using vz::Call;
using vz::Op;

py::object echo_args(Args& a) {
    py::list out;
    for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
    out.append(a.varargs ? py::reinterpret_borrow<py::object>(a.varargs) : py::none());
    out.append(a.varkw ? py::reinterpret_borrow<py::object>(a.varkw) : py::none());
    return out;
}

py::object base_hello(Args& a) { return py::str("base:") + py::str(a[1]); }
py::object sub_hello(Args& a) { return py::str("sub>") + a.super().attr("hello")(a[1]); }
py::object prop_value(Args& a) { return py::int_(42) + a.self().attr("offset"); }
py::object cls_name(Args& a) { return a[0].attr("__name__"); }
// Runs the chip drivers' class statements into `ns`: what they add to an import, measured on its own.
py::object bind_chip_classes(Args& a) {
    vz::bind_motion_driver_classes(py::reinterpret_borrow<py::dict>(a[0]));
    return py::none();
}

// Sleeps `delay` seconds on the caller's loop (async form) and returns value * 2; the blocking form
// returns at once.
Op twice_later(Call& c) {
    py::object value = py::reinterpret_borrow<py::object>(c[1]);
    if (!PyLong_Check(value.ptr())) throw py::type_error("value must be an int");
    if (c.isAsync()) {
        py::object sleep = py::module_::import("asyncio").attr("sleep")(c[2]);
        co_await c.await_py(sleep);
    }
    co_return value * py::int_(2);
}

// Calls twice_later through self twice and adds the results.
Op twice_twice(Call& c) {
    py::object a = co_await c.call("twice_later", py::make_tuple(c[1], c[2]));
    py::object b = co_await c.call("twice_later", py::make_tuple(c[1], c[2]));
    co_return a + b;
}

// A block of table rows: one body serves every row and reads its row's data and arguments by name.
struct Scale {
    long factor;
};
const Scale k_double{2}, k_triple{3};

Op scaled(Call& c) { co_return py::int_(c.row<Scale>().factor) * py::reinterpret_borrow<py::object>(c.arg("value")); }

// What timeout a call through self receives: the blocking caller's own, none in the async form.
Op seen_timeout(Call& c) { co_return c.timeout(); }
Op forward_timeout(Call& c) { co_return co_await c.call("seen", py::tuple()); }
Op no_such_param(Call& c) { co_return py::reinterpret_borrow<py::object>(c.arg("nope")); }

const vz::Row k_rows[] = {
    {"double", "value", scaled, &k_double, "Twice the value."},
    {"triple", "value=1", scaled, &k_triple, nullptr, 0, "thrice_async"},
    {"seen", "", seen_timeout},
    {"forward", "", forward_timeout},
    {"forward_plain", "", forward_timeout, nullptr, nullptr, vz::k_no_timeout | vz::k_blocking_only},
    {"broken", "", no_such_param},
};
const vz::Row k_checks[] = {vz::plain("check", "port", echo_args)};

// Holds each thread that waits under one key of a device (for a reply, or for the turn) between its wake-up and
// its look at the pools, as a thread woken on a busy core that gets the core late; the test lets them go one by one, in the
// order they came. A thread let go is not held again, and close() lets every thread go.
class WaiterHold {
public:
    WaiterHold(py::handle dev, int64_t key) : m_core(vz::core_of(dev)), m_state(std::make_shared<State>()) {
        m_core->pools.set_woken_pause([st = m_state, key](int64_t woken) {
            if (woken == key) st->pause();
        });
    }
    ~WaiterHold() { close(); }
    // Until `n` threads are held at once (true), or `seconds` pass first.
    bool wait_held(size_t n, double seconds) {
        py::gil_scoped_release nogil;
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                         [&] { return m_state->held.size() >= n; });
    }
    // Lets the thread held longest go on; false when none is held.
    bool release_first() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->held.empty()) return false;
        m_state->passed.insert(m_state->held.front());
        m_state->held.pop_front();
        m_state->changed.notify_all();
        return true;
    }
    void close() {
        if (!m_core) return;
        m_core->pools.set_woken_pause({});
        {
            std::lock_guard lock(m_state->mutex);
            m_state->open = true;
        }
        m_state->changed.notify_all();
        m_core.reset();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::thread::id> held;
        std::set<std::thread::id> passed;
        bool open = false;

        void pause() {
            const auto self = std::this_thread::get_id();
            std::unique_lock lock(mutex);
            if (open || passed.count(self)) return;
            held.push_back(self);
            changed.notify_all();
            changed.wait(lock, [&] { return open || passed.count(self); });
            std::erase(held, self);
        }
    };
    std::shared_ptr<vz::DeviceCore> m_core;
    std::shared_ptr<State> m_state;
};

// A receiving thread of a device that reads its channel but never catches up when asked, as one that does
// not run (a starved core): a wait that judges a time by what reached the host gives it its second of looks,
// and then the clock alone judges. close() takes it away.
class DeafReader {
public:
    explicit DeafReader(py::handle dev) : m_core(vz::core_of(dev)) {
        m_id = m_core->pools.add_reader([] {});
        m_core->pools.reader_active(m_id, true);
    }
    ~DeafReader() { close(); }
    void close() {
        if (!m_core) return;
        m_core->pools.remove_reader(m_id);
        m_core.reset();
    }

private:
    std::shared_ptr<vz::DeviceCore> m_core;
    uint64_t m_id = 0;
};

// A name no module has: checking the real module's namespace against it must fail.
const vz::Name k_missing{"NO_SUCH_COMMAND_CODE"};

PyModuleDef testkit_def = {PyModuleDef_HEAD_INIT, "_vozid_testkit", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__vozid_testkit() {
    PyObject* m = PyModule_Create(&testkit_def);
    if (!m) return nullptr;
    try {
        vz::init_function_type();
        py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m));
        ns["CONST"] = 5;
        // The blocking waits' slice, in seconds: how long a signal may wait for the next look at it.
        ns["SIGNAL_SLICE"] = std::chrono::duration<double>(vz::k_signal_slice).count();
        ns["coroutine_type"] = py::handle(vz::coroutine_type());
        py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(vz::coroutine_type()));
        vz::def_function(ns, {"echo", "a, b=CONST, c=[], *args, **kwargs", echo_args});
        vz::def_function(ns, {"plain", "list_, lower=0, upper=1", echo_args});
        vz::def_function(ns, {"bind_motion_driver_classes", "ns", bind_chip_classes});
        vz::def_class(ns, {"Base", {}, "Base doc", {
            {"hello", "self, who", base_hello},
            {"value", "self", prop_value, nullptr, vz::Kind::Property},
            {"name_of", "cls", cls_name, nullptr, vz::Kind::ClassMethod},
            {"offset", "0", nullptr, nullptr, vz::Kind::Data},
            {"twice_later", "self, value, delay=0, timeout=3", nullptr, twice_later},
            {"twice_twice", "self, value, delay=0, timeout=3", nullptr, twice_twice},
        }});
        vz::def_class(ns, {"Base_async", {}, nullptr, {
            {"twice_later_async", "self, value, delay=0", nullptr, twice_later, vz::Kind::Coroutine},
            {"twice_twice_async", "self, value, delay=0", nullptr, twice_twice, vz::Kind::Coroutine},
        }});
        vz::def_class(ns, {"Sub", {"Base", "Base_async"}, nullptr, {
            {"hello", "self, who", sub_hello, nullptr, vz::Kind::Method, nullptr, true},
        }});
        vz::register_classes(ns, {
            {"RowChecks", {}, "checks", vz::Form::Plain, {k_checks, k_rows}},
            {"Rows_async", {"RowChecks"}, nullptr, vz::Form::Async, {k_rows}},
            {"Rows", {"RowChecks"}, nullptr, vz::Form::Blocking, {k_rows}},
        });
        // How many exchanges of a device object wait in line for the turn of a command: a test waits for
        // callers to be in line rather than for a time.
        ns["turn_line"] = py::cpp_function([](py::handle dev, int64_t key) {
            auto core = vz::try_core_of(dev);
            return core ? core->pools.in_line(key) : size_t{0};
        });
        // Whether the receiving thread of a device's channel ("cmd", "data", ...) has seen its connection lost: the
        // loss of a connection that carries no requests (a Wi-Fi data channel's) ends no call and changes no
        // status, and a test waits for it here rather than for a time.
        ns["channel_lost"] = py::cpp_function([](py::handle dev, const std::string& channel) {
            auto core = vz::core_of(dev);
            std::lock_guard lock(core->receivers_mutex);
            auto it = core->receivers.find(channel);
            return it != core->receivers.end() && it->second->connection_lost();
        });
        py::class_<WaiterHold>(py::reinterpret_borrow<py::module_>(m), "WaiterHold")
            .def(py::init<py::handle, int64_t>(), py::arg("dev"), py::arg("key"))
            .def("wait_held", &WaiterHold::wait_held, py::arg("n"), py::arg("seconds"))
            .def("release_first", &WaiterHold::release_first)
            .def("close", &WaiterHold::close)
            .def("__enter__", [](py::object self) { return self; })
            .def("__exit__", [](WaiterHold& h, py::args) { h.close(); });
        py::class_<DeafReader>(py::reinterpret_borrow<py::module_>(m), "DeafReader")
            .def(py::init<py::handle>(), py::arg("dev"))
            .def("close", &DeafReader::close)
            .def("__enter__", [](py::object self) { return self; })
            .def("__exit__", [](DeafReader& r, py::args) { r.close(); });
        // Runs `fn()` once, with the GIL, when what is owed under `key` of `dev` changes (at once if nothing
        // is owed), on the thread that changed it: script code run where an event loop's wake-up runs it.
        ns["on_owed_change"] = py::cpp_function([](py::handle dev, int64_t key, py::function fn) {
            auto* held = new py::object(std::move(fn));
            vz::core_of(dev)->pools.register_owed_waiter(key, [](void* ctx) {
                py::gil_scoped_acquire gil;
                std::unique_ptr<py::object> f(static_cast<py::object*>(ctx));
                try {
                    (*f)();
                } catch (py::error_already_set& e) {
                    e.discard_as_unraisable("_vozid_testkit.on_owed_change");
                }
                return true;
            }, held);
        });
        ns["check_names"] = py::cpp_function([](py::dict d) { vz::check_names(d); });
        // A native thread takes the lifecycle turn of `dev` again and again for `seconds`, holding it a moment
        // each time, as a thread that reconnects in a loop; meanwhile this thread asks for the turn for a
        // disconnect, 1000 times: the most turns that the loop took while the disconnect waited in line. The
        // loop itself sees whether one waits (the guard's give-up signal is up exactly then), so a disconnect
        // held up on its way into the line (a busy core) counts none of the turns taken before it got there.
        ns["lifecycle_turns_taken_past"] = py::cpp_function([](py::handle dev, double seconds) {
            using Clock = std::chrono::steady_clock;
            using Take = vz::LifecycleGuard::Take;
            vz::LifecycleGuard& guard = vz::any_core_of(dev)->lifecycle;
            const auto end =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            std::atomic<long> taken{0}, taken_past{0};
            std::atomic<bool> stop{false};
            auto one_waits = [&guard] {
                pollfd p{guard.give_up_fd(), POLLIN, 0};
                return ::poll(&p, 1, 0) == 1;
            };
            py::gil_scoped_release nogil;
            std::thread looper([&] {
                while (!stop && Clock::now() < end) {
                    if (guard.take_until(vz::LifecycleCall::connect, end) != Take::held) continue;
                    ++taken;
                    // Held while the disconnect waits: at most the first of these may have begun before it came.
                    if (one_waits()) ++taken_past;
                    const auto busy = Clock::now() + std::chrono::microseconds(200);
                    while (Clock::now() < busy) {
                    }
                    guard.give();
                }
                guard.leave_line();
            });
            long past = 0;
            for (int i = 0; i < 1000 && Clock::now() < end; ++i) {
                const long seen = taken;
                while (taken < seen + 2 && Clock::now() < end) std::this_thread::yield();
                const long before = taken_past;
                const Take got = guard.take_until(vz::LifecycleCall::disconnect, end + std::chrono::seconds(10));
                past = std::max(past, taken_past - before);
                if (got == Take::held) guard.give();
            }
            stop = true;
            looper.join();
            return past;
        });
        // A native thread takes the lifecycle turn of `dev` for a close and keeps it `seconds`, as a close does
        // in its own steps (no script code runs in it); returns once the turn is taken.
        ns["hold_close_turn"] = py::cpp_function([](py::handle dev, double seconds) {
            auto core = vz::any_core_of(dev);
            auto taken = std::make_shared<std::atomic<bool>>(false);
            py::gil_scoped_release nogil;
            std::thread([core, taken, seconds] {
                core->lifecycle.take_until(vz::LifecycleCall::close, std::chrono::steady_clock::time_point::max());
                *taken = true;
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                core->lifecycle.give();
            }).detach();
            while (!*taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    } catch (py::error_already_set& e) {
        e.restore();
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
