// Waking an event loop from native threads without the GIL: one eventfd per loop, watched once with
// loop.add_reader, and a native list of what is ready, completed in one callback per wake of the loop.
#pragma once
#include <memory>
#include <cstdint>
#include <mutex>
#include <vector>

#include "module/defs.h"
#include "module/op.h"

namespace vz {

// Something that completes on its loop's thread once it is ready (a parked task's future).
class Wakeable {
public:
    virtual ~Wakeable() = default;
    // Runs on the loop's thread with the GIL held.
    virtual void wake() = 0;
    // Its loop was closed before it was done (GIL held): nothing will run what waits on it any more.
    virtual void loop_closed() {}
};

class LoopWaker {
public:
    explicit LoopWaker(int fd) : m_fd(fd) {}
    ~LoopWaker();
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;

    // Any thread, no GIL needed: `item` is woken at the loop's next turn. Only the first item since the
    // last turn writes to the eventfd, so a burst of replies costs the loop one wake. False when the loop
    // watches the eventfd no more (it was closed): nothing will wake `item`.
    bool post(std::shared_ptr<Wakeable> item);
    // The loop's reader callback (GIL held): wakes everything posted so far.
    void drain();
    // The loop is gone (GIL held): drops what is still posted and closes the eventfd.
    void close();
    bool usable() {
        std::lock_guard lock(m_mutex);
        return m_fd >= 0 && m_watched;
    }
    // The loop let go of its reader callback (GIL held): a closed loop does, and runs nothing any more.
    // Every item still open on it is told (Wakeable::loop_closed).
    void unwatched();
    // `item` waits on this loop until it is done (GIL held): told if the loop closes meanwhile.
    void track(const std::shared_ptr<Wakeable>& item);

    py::object loop_ref;  // a weak reference to the loop; its callback closes this waker

private:
    int m_fd;
    bool m_watched = true;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Wakeable>> m_ready;
    std::vector<std::shared_ptr<Wakeable>> m_draining;  // the loop thread's own, kept for its capacity
    // What waits on the loop (the GIL guards it); items done are dropped once they are as many as the rest.
    std::vector<std::weak_ptr<Wakeable>> m_open;
    size_t m_prune_at = 16;
};

// The waker of `loop` (a running event loop), made and registered with it on first use. Nullptr when
// the loop cannot watch a file descriptor or be referenced weakly: the caller then wakes it another way.
std::shared_ptr<LoopWaker> waker_of(py::handle loop);

// A future that a task of the running loop awaits, completed (with None) by notify() from any thread or
// by the loop's timer. Held by shared_ptr: a notice posted to the loop may outlive the wait. From open()
// to close() it holds the future, the loop and the timer for the op that made it, whose coroutine shows
// them to the collector (FrameRefs).
class LoopFuture : public Wakeable, public FrameRefs, public std::enable_shared_from_this<LoopFuture> {
public:
    // On the running loop (GIL held): makes the future, and with `seconds` >= 0 the timer that ends it.
    // Told loop_closed() if the loop is closed before close() (a loop that watches the library's descriptor
    // tells; one woken through call_soon_threadsafe shows it only by refusing notify()).
    void open(double seconds);
    // Any thread: without the GIL when the loop has a waker, else takes it (a loop that is gone: nothing).
    // False when the loop was closed: nothing will complete the future.
    bool notify();
    // Whether notify() runs without the GIL.
    bool gil_free() const { return m_waker != nullptr; }
    // On the loop's thread (GIL held): stops the timer and lets go of the loop's objects.
    void close();
    void wake() override;
    int traverse(visitproc visit, void* arg) const override;

    py::object future;

private:
    std::shared_ptr<LoopWaker> m_waker;  // none: the loop is woken with call_soon_threadsafe
    py::object m_loop;
    py::object m_timer;
};

}  // namespace vz
