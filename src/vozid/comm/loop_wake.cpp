// One eventfd per event loop and a native list of ready waiters: the receiving threads hand replies over
// without the GIL, and the loop completes every reply that arrived since its last wake in one callback.
#include "comm/loop_wake.h"
#include "module/gil.h"

#include <pybind11/pybind11.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

namespace vz {

LoopWaker::~LoopWaker() {
    if (m_fd >= 0) ::close(m_fd);
}

bool LoopWaker::post(std::shared_ptr<Wakeable> item) {
    std::lock_guard lock(m_mutex);
    // A closed waker's descriptor number may already belong to something else: nothing is written.
    if (m_fd < 0 || !m_watched) return false;
    const bool first = m_ready.empty();
    m_ready.push_back(std::move(item));
    if (!first) return true;
    const uint64_t one = 1;
    while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return true;
}

void LoopWaker::drain() {
    // Read the count before taking the list: a post after the read either lands in this batch or
    // finds the list empty and writes again, so no item waits for a wake that never comes.
    uint64_t count;
    while (::read(m_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(m_mutex);
        m_draining.swap(m_ready);
    }
    for (auto& item : m_draining) item->wake();
    m_draining.clear();
}

void LoopWaker::unwatched() {
    {
        std::lock_guard lock(m_mutex);
        m_watched = false;
    }
    // Taken first: what an item does when told may open or end other waits.
    std::vector<std::weak_ptr<Wakeable>> open;
    open.swap(m_open);
    for (auto& w : open) {
        if (auto item = w.lock()) item->loop_closed();
    }
}

void LoopWaker::track(const std::shared_ptr<Wakeable>& item) {
    if (m_open.size() >= m_prune_at) {
        std::erase_if(m_open, [](const std::weak_ptr<Wakeable>& w) { return w.expired(); });
        m_prune_at = std::max<size_t>(16, 2 * m_open.size());
    }
    m_open.push_back(item);
}

void LoopWaker::close() {
    std::vector<std::shared_ptr<Wakeable>> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_ready);
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    left.clear();
    loop_ref = py::object();
}

namespace {

// The wakers by loop (the GIL guards it); an entry goes when its loop is collected.
std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>& wakers() {
    static auto* m = new std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>();
    return *m;
}

}  // namespace

std::shared_ptr<LoopWaker> waker_of(py::handle loop) {
    auto& all = wakers();
    // A loop that a forked child inherited keeps its waker: the loop shares its selector and self-pipe with
    // the parent's copy, so running both copies at once loses wakes whichever way it is told, and a copy
    // that runs alone is woken by its eventfd as well as by asyncio's own means.
    if (auto it = all.find(loop.ptr()); it != all.end()) return it->second->usable() ? it->second : nullptr;
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    auto w = std::make_shared<LoopWaker>(fd);
    PyObject* key = loop.ptr();
    py::cpp_function forget([key](py::handle) {
        auto& m = wakers();
        auto it = m.find(key);
        if (it == m.end()) return;
        auto gone = std::move(it->second);
        m.erase(it);
        gone->close();
    });
    PyObject* ref = PyWeakref_NewRef(key, forget.ptr());
    if (!ref) {
        PyErr_Clear();
        return nullptr;
    }
    w->loop_ref = py::reinterpret_steal<py::object>(ref);
    try {
        std::weak_ptr<LoopWaker> weak = w;
        // The loop holds the callback while it watches the eventfd: a closed loop drops it, and with it
        // this mark, so posting to its waiters fails from then on instead of waking nobody.
        struct Watch {
            std::weak_ptr<LoopWaker> waker;
            ~Watch() {
                if (auto s = waker.lock()) s->unwatched();
            }
        };
        auto watch = std::make_shared<Watch>();
        watch->waker = weak;
        loop.attr("add_reader")(fd, py::cpp_function([weak, watch] {
            if (auto s = weak.lock()) s->drain();
        }));
    } catch (py::error_already_set&) {
        // A loop that cannot watch descriptors (a proactor loop, say): remembered, so it is asked once.
        PyErr_Clear();
        py::object keep = w->loop_ref;  // its callback still forgets the entry when the loop goes
        w->close();
        w->loop_ref = keep;
        all.emplace(key, w);
        return nullptr;
    }
    all.emplace(key, w);
    return w;
}

// ---- LoopFuture ---------------------------------------------------------------------------------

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

}  // namespace

void LoopFuture::open(double seconds) {
    static auto* running_loop = new py::object(py::module_::import("asyncio").attr("get_running_loop"));
    m_loop = (*running_loop)();
    m_waker = waker_of(m_loop);
    future = m_loop.attr("create_future")();
    if (m_waker) m_waker->track(shared_from_this());
    if (seconds >= 0) m_timer = m_loop.attr("call_later")(seconds, set_if_pending(), future);
    enter_frame();
}

int LoopFuture::traverse(visitproc visit, void* arg) const {
    Py_VISIT(future.ptr());
    Py_VISIT(m_loop.ptr());
    Py_VISIT(m_timer.ptr());
    return 0;
}

bool LoopFuture::notify() {
    // No GIL: the loop completes the future at its next turn, with every other notice since.
    if (m_waker) return m_waker->post(shared_from_this());
    // Once the interpreter exits, no loop runs any more to be told.
    bool told = true;
    with_gil([&] {
        try {
            // Held here, where the collector does not see it, the future keeps its task and the task's
            // frame, which owns this wait, from being collected by Python code run on this thread.
            const py::object fut = future;
            const py::object loop = m_loop;
            if (loop) loop.attr("call_soon_threadsafe")(set_if_pending(), fut);
        } catch (py::error_already_set&) {
            told = false;  // the loop is closed: nobody waits any more
        }
    });
    return told;
}

void LoopFuture::close() {
    leave_frame();
    if (m_timer) m_timer.attr("cancel")();
    m_timer = future = m_loop = py::object();
}

void LoopFuture::wake() {
    if (!future) return;
    try {
        complete(future.ptr());
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("vozid: completing a wait");
    }
}

}  // namespace vz
