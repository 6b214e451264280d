// The turns that the calls changing a device object's link take: connect, disconnect and close.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "module/defs.h"

namespace vz {

struct DeviceCore;

// One device object's link is changed by one call at a time: each connect, disconnect or close (a product's
// close, and a Wi-Fi device's second channel, included) holds the turn from its start to its end, the slow
// part included (a connection made, a thread joined, a handle released), so each finds the state that the
// one before it left and does what it would alone. The thread that holds the turn may take it again: a close
// calls the object's own disconnect, a product's close its transport's close, a Wi-Fi connect the command
// channel's connect. The others are served in the order they came: a thread that changes the link again and
// again never goes ahead of one already waiting.
class LifecycleTurns {
public:
    // Takes the turn for this thread (or once more, when it holds it already), waiting until `until` at
    // most; whether it holds it now. A thread that did not get it keeps its place in line for its next
    // call, until it gets it or leaves. Call without the GIL.
    bool take_until(std::chrono::steady_clock::time_point until);
    // This thread gives up waiting: it leaves its place in line.
    void leave_line();
    // Gives back what one take_until gave.
    void give();

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    std::thread::id m_holder;
    int m_depth = 0;
    std::deque<std::thread::id> m_line;  // the threads waiting, in the order they came
};

// The turn of one lifecycle call on `self`, from its construction to its end. It is waited for without the
// GIL, in slices that run the signal handlers, so Ctrl-C ends the wait (what a handler raises leaves the
// constructor). Once the interpreter exits, another thread may hold the turn for good (a thread that the
// exit keeps where it stands): the wait lasts no longer than the exit's other waits, and held() is false
// when it ran out. An object without a device core (its __init__ never ran) and one inherited across a
// fork take no turn: nothing of theirs is changed here, and a turn a parent's thread held is no one's.
class LifecycleTurn {
public:
    explicit LifecycleTurn(Self self);
    ~LifecycleTurn();
    LifecycleTurn(const LifecycleTurn&) = delete;
    LifecycleTurn& operator=(const LifecycleTurn&) = delete;
    bool held() const { return m_held; }

private:
    std::shared_ptr<DeviceCore> m_core;  // set while a turn is held
    bool m_held = true;
};

// A lifecycle method's body run in its object's turn. The exit's wait for a turn that never came leaves the
// object as it is: the interpreter's end stops its threads.
template <Body body>
py::object in_lifecycle_turn(Args& a) {
    LifecycleTurn turn(a.self());
    if (!turn.held()) return py::none();
    return body(a);
}

}  // namespace vz
