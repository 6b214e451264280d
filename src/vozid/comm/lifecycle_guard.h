// The guard of a device object's link: connect, disconnect and close take turns under it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "module/defs.h"

namespace vz {

struct DeviceCore;

// The calls that change a device object's link.
enum class LifecycleCall { connect, disconnect, close };

// One device object's link is changed by one call at a time: each connect, disconnect or close (a product's
// close, and a Wi-Fi device's second channel, included) holds the turn from its start to its end, the slow
// part included (a connection made, a thread joined, a handle released), so each finds the state that the
// one before it left and does what it would alone. The thread that holds the turn may take it again: a close
// calls the object's own disconnect, a product's close its transport's close, a Wi-Fi connect the command
// channel's connect. The others are served in the order they came: a thread that changes the link again and
// again never goes ahead of one already waiting.
//
// Two things do not wait for the turn. A connection being made ends the link's change that a close or a
// disconnect is waiting to make: while one of them is in line, the connect that holds the turn gives up
// (its transport watches give_up_fd()), rather than keep them for its whole time-out. And once a close has
// begun (in line or holding the turn), another thread's connect or disconnect is refused at once, waiting
// or not: whatever the close runs (a script's override that joins a thread, a logger's field whose text
// connects) may be waiting for that very thread. For the same reason another thread's close does not wait
// while the close that holds the turn runs a script's code (see CloseRunsScript): it returns at once, and
// the close under way does the job. A close from the thread that holds the turn's wait, or a signal
// handler run there, asks for the turn as the strongest of its calls: a close or disconnect in a connect's
// wait makes the connect that holds the turn give up, as from any other place.
class LifecycleGuard {
public:
    LifecycleGuard();
    ~LifecycleGuard();
    LifecycleGuard(const LifecycleGuard&) = delete;
    LifecycleGuard& operator=(const LifecycleGuard&) = delete;

    // yielded: a close that another thread's close, running a script's code, may be waiting for.
    enum class Take { held, timed_out, refused, yielded };
    // Takes the turn for this thread's `call` (or once more, when it holds it already), waiting until `until`
    // at most. A thread that did not get it keeps its place in line for its next try, until it gets it or
    // leaves; one refused or yielded has left. `ident`: the caller's Python thread ident. Call without the GIL.
    Take take_until(LifecycleCall call, std::chrono::steady_clock::time_point until, unsigned long ident = 0);
    // This thread gives up waiting: it leaves its place in line.
    void leave_line();
    // Gives back what one take_until gave.
    void give();

    // Readable while a close or disconnect waits in line: a connect that holds the turn polls it.
    int give_up_fd() const { return m_give_up_fd; }
    // Whether the connect that holds the turn is to give up now: a close or disconnect waits in line.
    bool connect_must_give_up();

    // The close that holds the turn runs a script's code, which may wait for any thread (`only` 0), or waits
    // for the thread whose Python ident is `only`; and its end.
    void script_begins(unsigned long only);
    void script_ends(unsigned long only);

private:
    struct Waiter {
        std::thread::id thread;
        LifecycleCall call;
    };
    bool refused_now(std::thread::id me, LifecycleCall call) const;
    bool yields_now(std::thread::id me, LifecycleCall call, unsigned long ident) const;
    int enders_in_line() const;
    void line_changed(int enders_before);  // keeps give_up_fd readable exactly while an ender waits

    std::mutex m_mutex;
    std::condition_variable m_free;
    std::thread::id m_holder;
    LifecycleCall m_holder_call = LifecycleCall::connect;
    int m_depth = 0;
    std::deque<Waiter> m_line;  // the threads waiting, in the order they came
    int m_give_up_fd = -1;
    int m_script = 0;                   // script code that the holding close runs, which may wait for anyone
    std::vector<unsigned long> m_awaited;  // threads that the holding close waits for, by Python ident
};

// The turn of one lifecycle call on `self`, from its construction to its end. A close has begun (the link's
// record says closed) from the moment it asks for its turn, as the guard already takes it: a connect that holds
// the turn and gives up for it, and every call after it, fail with the closed error, not with what a connect
// given up for a disconnect raises. It is waited for without the GIL, in slices that run the signal handlers,
// so Ctrl-C ends the wait (what a handler raises leaves the constructor), and so does the closed error, raised
// by a connect or disconnect that another thread's close refused. Once the interpreter exits, another thread
// may hold the turn for good (a thread that the exit keeps where it stands): the wait lasts no longer than the
// exit's other waits, and call_may_run() is false when it ran out. An object without a device core (its
// __init__ never ran) and one inherited across a fork take no turn: nothing of theirs is changed here, and a
// turn a parent's thread held is no one's.
class LifecycleHold {
public:
    LifecycleHold(Self self, LifecycleCall call);
    ~LifecycleHold();
    LifecycleHold(const LifecycleHold&) = delete;
    LifecycleHold& operator=(const LifecycleHold&) = delete;
    // Whether the call goes on: it holds its turn, or needs none.
    bool call_may_run() const { return m_may_run; }

    // The object's close, when this is its outermost one in this thread, ended: it returned, or raised the
    // error of a step at its end with every step done (the device released, the logger closed), so it is
    // finished. One that stopped part-way is not: whoever comes next does the rest.
    void call_ended(Self self, bool returned);

private:
    friend DeviceCore* device_held_here();
    friend class CloseRunsScript;
    std::shared_ptr<DeviceCore> m_core;  // set while a turn is held
    LifecycleCall m_call = LifecycleCall::connect;
    LifecycleHold* m_outer = nullptr;    // the hold this thread had before this one
    bool m_may_run = true;
};

// The device object whose turn this thread holds, innermost first; nullptr when none. A connection that a
// lifecycle call makes gives up when that object's guard says so, and fails as a closed object's calls do
// once its link's record says closed.
DeviceCore* device_held_here();

// For as long as it lives, the close that this thread runs runs a script's code (`only` 0: an override,
// which may wait for any thread) or waits for the thread whose Python ident is `only` (a logger's saving
// thread, whose rows' text is the script's): a close from those threads returns at once meanwhile, rather
// than wait for the close that waits for it. Nothing where this thread runs no close.
class CloseRunsScript {
public:
    explicit CloseRunsScript(unsigned long only = 0);
    ~CloseRunsScript();
    CloseRunsScript(const CloseRunsScript&) = delete;
    CloseRunsScript& operator=(const CloseRunsScript&) = delete;

private:
    LifecycleGuard* m_guard = nullptr;
    unsigned long m_only;
};

// `self.name()`, called by a close: the library's own method as it is, a script's under CloseRunsScript.
py::object call_in_close(Self self, const char* name);

// A lifecycle method's body run in its object's turn. The exit's wait for a turn that never came, and a close
// that another thread's close does the job of, leave the object as it is.
template <Body body, LifecycleCall call>
py::object in_lifecycle_turn(Args& a) {
    LifecycleHold hold(a.self(), call);
    if (!hold.call_may_run()) return py::none();
    py::object r;
    try {
        r = body(a);
    } catch (py::error_already_set&) {
        hold.call_ended(a.self(), false);
        throw;
    }
    hold.call_ended(a.self(), true);
    return r;
}

}  // namespace vz
