// The per-register locks: an entry exists only while the register is held; waiters queue in arrival
// order and are handed the register directly, a thread by its condition variable, a task by its future.
#include "motion/api/register_lock.h"
#include "module/gil.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>

#include <pybind11/pybind11.h>

namespace vz::motion {
namespace {

struct Waiter {
    std::thread::id thread = std::this_thread::get_id();
    bool is_async = false;
    bool granted = false;         // thread waiters: set under g_mu when handed the register
    std::condition_variable cv;   // thread waiters
    py::object loop, future;      // task waiters; touched only with the GIL
};

struct Entry {
    std::thread::id owner;  // the thread that holds (or was handed) the register
    std::deque<std::shared_ptr<Waiter>> queue;
};

struct KeyHash {
    size_t operator()(const RegisterKey& k) const {
        size_t h = std::hash<const void*>()(k.device);
        for (size_t v : {size_t(k.port), size_t(k.axis), size_t(k.reg)}) h = h * 1000003u ^ v;
        return h;
    }
};

// Held only for bookkeeping, never while calling Python or waiting for the GIL.
std::mutex g_mu;
std::unordered_map<RegisterKey, Entry, KeyHash> g_held;

// Around a fork: the child gets the lock free, and none of the holds, which are the parent's threads'.
// They are kept, never freed: their waiters hold Python objects, which are not released before the
// interpreter has taken over the child.
void fork_prepare() { g_mu.lock(); }
void fork_parent() { g_mu.unlock(); }
void fork_child() {
    new std::unordered_map<RegisterKey, Entry, KeyHash>(std::move(g_held));
    g_held.clear();
    g_mu.unlock();
}
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(fork_prepare, fork_parent, fork_child);

void release(const RegisterKey& key);

// Runs on the waiting task's event loop: the task takes the register, or passes it on when it gave up.
void grant_task(const RegisterKey& key, py::object future) {
    if (future.attr("done")().cast<bool>())
        release(key);
    else
        future.attr("set_result")(py::none());
}

// Hands the register to the next waiter, or frees it. Called with the GIL.
void release(const RegisterKey& key) {
    for (;;) {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lk(g_mu);
            auto it = g_held.find(key);
            if (it == g_held.end()) return;
            if (it->second.queue.empty()) {
                g_held.erase(it);
                return;
            }
            next = std::move(it->second.queue.front());
            it->second.queue.pop_front();
            it->second.owner = next->thread;
            if (!next->is_async) {
                next->granted = true;
                next->cv.notify_one();
                return;
            }
        }
        try {
            py::object fut = next->future;
            next->loop.attr("call_soon_threadsafe")(py::cpp_function([key, fut] { grant_task(key, fut); }));
            return;
        } catch (py::error_already_set&) {
            // The waiter's loop is closed: nobody will take it there, so the next waiter does.
        }
    }
}

bool take_if_free(const RegisterKey& key) {
    auto [it, fresh] = g_held.try_emplace(key);
    if (fresh) it->second.owner = std::this_thread::get_id();
    return fresh;
}

void wait_in_thread(const RegisterKey& key) {
    auto w = std::make_shared<Waiter>();
    {
        std::lock_guard lk(g_mu);
        if (take_if_free(key)) return;
        Entry& e = g_held[key];
        if (e.owner == w->thread) {
            PyErr_SetString(PyExc_RuntimeError,
                            "the motion register is held by this thread; a blocking call would wait for ever");
            throw py::error_already_set();
        }
        e.queue.push_back(w);
    }
    Unlocked nogil;
    std::unique_lock lk(g_mu);
    w->cv.wait(lk, [&] { return w->granted; });
}

// The task gave up (cancelled or its loop failed) while waiting: leave the queue, or pass on a
// register that was handed to it meanwhile.
void abandon(const RegisterKey& key, const std::shared_ptr<Waiter>& w) {
    // A future with its result means the register was handed to this task: pass it on.
    bool granted = w->future.attr("done")().cast<bool>() && !w->future.attr("cancelled")().cast<bool>();
    if (granted) {
        release(key);
        return;
    }
    w->future.attr("cancel")();
    std::lock_guard lk(g_mu);
    auto it = g_held.find(key);
    if (it == g_held.end()) return;
    auto& q = it->second.queue;
    for (auto i = q.begin(); i != q.end(); ++i)
        if (*i == w) {
            q.erase(i);
            return;
        }
    // Already handed over: the pending grant sees the cancelled future and passes the register on.
}

// Leaves the queue when the waiting coroutine ends without the register: it failed, was cancelled, or
// was dropped while suspended.
struct WaitGuard {
    RegisterKey key;
    std::shared_ptr<Waiter> w;
    bool waiting = true;
    ~WaitGuard() {
        if (!waiting) return;
        try {
            abandon(key, w);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(__func__);
        }
    }
};

}  // namespace

RegisterKey register_key(Self self, py::handle port, py::handle axis, int reg) {
    Py_hash_t p = PyObject_Hash(port.ptr());
    Py_hash_t a = PyObject_Hash(axis.ptr());
    if (p == -1 || a == -1) throw py::error_already_set();
    return {self.ptr(), p, a, reg};
}

RegisterHold::~RegisterHold() {
    try {
        release(m_key);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable(__func__);
    }
}

Op hold_register(Call& c, RegisterKey key) {
    if (!c.isAsync()) {
        wait_in_thread(key);
        co_return py::none();
    }
    {
        std::lock_guard lk(g_mu);
        if (take_if_free(key)) co_return py::none();
    }
    auto w = std::make_shared<Waiter>();
    w->is_async = true;
    w->loop = py::module_::import("asyncio").attr("get_running_loop")();
    w->future = w->loop.attr("create_future")();
    {
        std::lock_guard lk(g_mu);
        if (take_if_free(key)) co_return py::none();
        g_held[key].queue.push_back(w);
    }
    WaitGuard guard{key, w};
    co_await c.await_py(w->future);
    guard.waiting = false;
    co_return py::none();
}

}  // namespace vz::motion
