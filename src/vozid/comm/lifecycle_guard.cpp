// The lifecycle guard of a device object, and how a call waits for its turn.
#include "comm/lifecycle_guard.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "comm/core.h"
#include "comm/devices.h"
#include "comm/blocking_waits.h"
#include "comm/unclosed.h"
#include "module/function.h"
#include "module/gil.h"

namespace vz {

namespace {

thread_local LifecycleHold* t_innermost = nullptr;

bool ends_link(LifecycleCall call) { return call != LifecycleCall::connect; }
// Of two calls of one thread, the one whose turn is asked for: a close or disconnect that a signal handler
// makes in the thread's wait for a connect's turn is that thread's call from then on.
int strength(LifecycleCall call) { return static_cast<int>(call); }

// The stack a lifecycle call keeps for its own steps when it runs inside another. A script's override
// that calls back into the call around it (a disconnect that closes, whose close disconnects) recurses
// until the interpreter's limit: the call that meets the limit part-way would leave what it had begun
// (a logger let out of its wait, say) half done, and the calls around it, which find it begun, would wait
// for its end for ever. With room kept, the innermost call raises RecursionError before it begins, and the
// one around it finishes its steps within the room.
constexpr int k_nested_call_room = 64;
// Lifecycle calls nested in one thread: a close runs the object's disconnect, a Wi-Fi connect its command
// channel's, a handful deep at most. A chain far deeper is an override calling back without end; it ends
// here, whatever stack the interpreter counts (from 3.12 its limit on C calls may come long before the one
// on Python frames).
constexpr int k_nested_calls_most = 32;
thread_local int t_nested = 0;

// Python frames of this thread, counted up to `most`.
int frames_up_to(int most) {
    int n = 0;
    PyFrameObject* f = PyEval_GetFrame();  // borrowed
    Py_XINCREF(f);
    while (f && n < most) {
        ++n;
        PyFrameObject* back = PyFrame_GetBack(f);
        Py_DECREF(f);
        f = back;
    }
    Py_XDECREF(f);
    return n;
}

void keep_room_for_nested_call() {
    const int limit = Py_GetRecursionLimit();
    if (t_nested < k_nested_calls_most && frames_up_to(limit) + k_nested_call_room < limit) return;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in a nested connect, disconnect or close");
    throw py::error_already_set();
}

}  // namespace

LifecycleGuard::LifecycleGuard() {
    m_give_up_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_give_up_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

LifecycleGuard::~LifecycleGuard() {
    if (m_give_up_fd >= 0) ::close(m_give_up_fd);
}

int LifecycleGuard::enders_in_line() const {
    auto ender = [](const Waiter& w) { return ends_link(w.call); };
    return static_cast<int>(std::count_if(m_line.begin(), m_line.end(), ender));
}

void LifecycleGuard::line_changed(int enders_before) {
    const int now = enders_in_line();
    uint64_t v = 1;
    if (enders_before == 0 && now > 0) {
        [[maybe_unused]] ssize_t r = ::write(m_give_up_fd, &v, sizeof v);
    } else if (enders_before > 0 && now == 0) {
        [[maybe_unused]] ssize_t r = ::read(m_give_up_fd, &v, sizeof v);
    }
}

bool LifecycleGuard::yields_now(std::thread::id me, LifecycleCall call, unsigned long ident) const {
    if (call != LifecycleCall::close || m_depth == 0 || m_holder == me) return false;
    return m_script > 0 || (ident && std::find(m_awaited.begin(), m_awaited.end(), ident) != m_awaited.end());
}

void LifecycleGuard::script_begins(unsigned long only) {
    {
        std::lock_guard lock(m_mutex);
        if (only) m_awaited.push_back(only);
        else ++m_script;
    }
    m_free.notify_all();  // a close in line may yield now
}

void LifecycleGuard::script_ends(unsigned long only) {
    std::lock_guard lock(m_mutex);
    if (!only) {
        --m_script;
    } else if (auto it = std::find(m_awaited.begin(), m_awaited.end(), only); it != m_awaited.end()) {
        m_awaited.erase(it);
    }
}

bool LifecycleGuard::refused_now(std::thread::id me, LifecycleCall call) const {
    if (call == LifecycleCall::close) return false;
    if (m_depth > 0 && m_holder != me && m_holder_call == LifecycleCall::close) return true;
    return std::any_of(m_line.begin(), m_line.end(),
                       [&](const Waiter& w) { return w.call == LifecycleCall::close && w.thread != me; });
}

LifecycleGuard::Take LifecycleGuard::take_until(LifecycleCall call, std::chrono::steady_clock::time_point until,
                                                unsigned long ident) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    if (m_depth > 0 && m_holder == me) {
        ++m_depth;
        return Take::held;
    }
    auto mine = [&] {
        return std::find_if(m_line.begin(), m_line.end(), [&](const Waiter& w) { return w.thread == me; });
    };
    const int enders = enders_in_line();
    if (auto it = mine(); it == m_line.end() || strength(call) > strength(it->call)) {
        // New in line, or a stronger call of a thread already there (a signal handler's, in its wait).
        if (it == m_line.end()) m_line.push_back({me, call});
        else it->call = call;
        line_changed(enders);
        // A close in line refuses those waiting: they learn it now, not when their turn comes.
        if (call == LifecycleCall::close) m_free.notify_all();
    }
    // The call this thread waits for now: its strongest so far.
    const LifecycleCall waiting = mine()->call;
    bool refused = false, yielded = false;
    const bool got = m_free.wait_until(lock, until, [&] {
        refused = refused_now(me, waiting);
        yielded = !refused && yields_now(me, waiting, ident);
        return refused || yielded || (m_depth == 0 && m_line.front().thread == me);
    });
    if (!got) return Take::timed_out;
    const int before = enders_in_line();
    m_line.erase(mine());
    line_changed(before);
    if (refused || yielded) {
        m_free.notify_all();  // the one behind it may be first now
        return refused ? Take::refused : Take::yielded;
    }
    m_holder = me;
    m_holder_call = waiting;
    m_depth = 1;
    return Take::held;
}

void LifecycleGuard::leave_line() {
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_line.begin(), m_line.end(),
                               [](const Waiter& w) { return w.thread == std::this_thread::get_id(); });
        if (it == m_line.end()) return;
        const int before = enders_in_line();
        m_line.erase(it);
        line_changed(before);
    }
    m_free.notify_all();  // the one behind it may be first now
}

void LifecycleGuard::give() {
    {
        std::lock_guard lock(m_mutex);
        if (--m_depth > 0) return;
        m_holder = {};
    }
    m_free.notify_all();  // the first in line takes it; the others wait on
}

bool LifecycleGuard::connect_must_give_up() {
    std::lock_guard lock(m_mutex);
    return enders_in_line() > 0;
}

DeviceCore* device_held_here() { return t_innermost ? t_innermost->m_core.get() : nullptr; }

LifecycleHold::LifecycleHold(Self self, LifecycleCall call) : m_call(call) {
    auto core = try_core_of(self);
    if (!core || core->inherited()) return;
    if (t_innermost) keep_room_for_nested_call();
    // Before it stands in line, where a connect that holds the turn sees it and gives up.
    if (call == LifecycleCall::close) core->link.close_reached(comm::Closing::begun);
    LifecycleGuard& guard = core->lifecycle;
    using Take = LifecycleGuard::Take;
    const unsigned long ident = PyThread_get_thread_ident();
    // A free turn costs no wait and no look at the signals. Its lock is held only for a moment, never while
    // its holder waits for the GIL.
    Take got = guard.take_until(call, std::chrono::steady_clock::now(), ident);
    if (got == Take::timed_out) {
        const bool exiting = library_closed_at_exit() || interpreter_finalizing();
        const auto until = exiting ? comm::Clock::now() + k_exit_wait : comm::Clock::time_point::max();
        try {
            got = wait_in_slices(until, [&](comm::Clock::time_point end) {
                Take t = guard.take_until(call, end, ident);
                return t == Take::timed_out ? std::optional<Take>() : std::optional<Take>(t);
            }).value_or(Take::timed_out);
        } catch (...) {
            guard.leave_line();  // Ctrl-C: the call ends without its turn
            throw;
        }
        if (got == Take::timed_out) guard.leave_line();
    }
    if (got == Take::refused) raise_not_open(self, true);
    m_may_run = got == Take::held;
    if (!m_may_run) return;
    m_core = std::move(core);
    m_outer = t_innermost;
    t_innermost = this;
    ++t_nested;
}

LifecycleHold::~LifecycleHold() {
    if (!m_core) return;
    --t_nested;
    t_innermost = m_outer;
    m_core->lifecycle.give();
}

void LifecycleHold::call_ended(Self self, bool returned) {
    if (!m_core || m_call != LifecycleCall::close) return;
    for (LifecycleHold* h = m_outer; h; h = h->m_outer)
        if (h->m_core == m_core && h->m_call == LifecycleCall::close) return;
    if (!returned) {
        // Asked while its error is on its way to the script: a look that fails leaves the record as it is.
        try {
            const CloseLeft left = close_left(self);
            returned = !left.device && !left.logger;
        } catch (py::error_already_set&) {
        }
    }
    if (returned) m_core->link.close_reached(comm::Closing::finished);
}

CloseRunsScript::CloseRunsScript(unsigned long only) : m_only(only) {
    for (LifecycleHold* h = t_innermost; h; h = h->m_outer) {
        if (h->m_call != LifecycleCall::close) continue;
        m_guard = &h->m_core->lifecycle;
        m_guard->script_begins(m_only);
        return;
    }
}

CloseRunsScript::~CloseRunsScript() {
    if (m_guard) m_guard->script_ends(m_only);
}

py::object call_in_close(Self self, const char* name) {
    ScriptValue method = self.attr(name);
    // What runs decides: the library's own function bound to this object, not what its class holds (a
    // script may set its own on the instance).
    PyObject* m = method.ptr();
    if (PyMethod_Check(m) && PyMethod_GET_SELF(m) == self.ptr() && is_function(PyMethod_GET_FUNCTION(m)))
        return method();
    CloseRunsScript script;
    return method();
}

}  // namespace vz
