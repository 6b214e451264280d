// What the data logger's methods and its exit step share: a logger's native state and the steps of its end.
#pragma once
#include <optional>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "comm/core.h"
#include "module/defs.h"
#include "module/gil.h"

namespace vz::logger {

// Loggers whose close has not run yet: at interpreter exit their saving threads end, once their rows
// are written, so that a forgotten close neither loses queued rows nor leaves a thread behind.
extern PyObject* g_open_loggers;  // weakref.WeakSet, lives as long as the process

// Set by the interpreter's exit once it ended the open loggers' saving threads, with the thread that ran
// that step. No saving thread may be left once the interpreter finalizes, where it would be ended by
// unwinding through this library's frames, but one that the exit gave up while it makes a field's text:
// that one stays where it is (see LoggerState::abandoned).
extern std::atomic<bool> g_closed_at_exit;
extern std::thread::id g_exit_thread;

// The native side of a logger, which every thread that writes follows.
struct LoggerState {
    const uint64_t generation = fork_generation();
    // Made before the latest fork: its thread did not come along, and a parent thread may have held its
    // locks at the fork.
    bool inherited() const { return generation != fork_generation(); }

    // How a write reaches the file: through the queue and the saving thread; straight from the caller's
    // thread once the queue is drained (the exit ended the saving thread, or it could not start); in
    // between, a write waits for the drain, so that it stands behind the rows its thread queued before.
    enum Mode { queued, draining, direct };
    std::atomic<int> mode{queued};
    // Set by the exit once it stopped waiting for the saving thread, held up in a field's own text: what
    // the thread makes after that never reaches the file, and the thread stays where it is.
    std::atomic<bool> abandoned{false};
    // Rows the saving thread has put in the file: the exit waits for the thread while this grows.
    std::atomic<uint64_t> written{0};
    // Where the saving thread is: only in `text` (making rows' text, which runs the script's code) may the
    // exit give it up. Anywhere else it must end before the interpreter finalizes, which would end it by
    // unwinding through this library's frames.
    enum Phase { idle, text, writing };
    std::atomic<int> phase{idle};
    // From the saving thread's start (before the thread itself runs) to the end of its loop.
    std::atomic<bool> saving{false};

    // Set by a close called from the text of a field of one of this logger's rows: whoever makes that row
    // ends the logger once its rows are written (the saving thread as it ends, a direct write as it
    // returns), since the close may wait on neither.
    std::atomic<bool> close_asked{false};
    // Its close ran to its end: every row is in the file and the file is closed.
    std::atomic<bool> closed{false};
    // The first error of the logger's file (in writing, flushing or closing it) that the script has not been
    // told of: its next write, switch or close raises it. Read and set with the GIL.
    py::object file_error;
    // The saving thread was let out by an end, or by the weak reference's callback: the gate is no longer
    // the constructor's to free, and a later wake-up adds nothing.
    std::atomic<bool> let_out{false};
    // The constructor's hold on the gate was given up as the first file opened.
    std::atomic<bool> gate_opened{false};
    // The logger, held for its saving thread by a close that its finalizer ran in that thread: the thread's
    // weak reference is dead or dying, and it writes on, behind the item it may hold, until it ends the
    // logger. Set and let go with the GIL, by that thread alone once set.
    py::object kept;
    // The logger's file until its close, held here too: held by the logger alone, it would be freed with a
    // logger that the collector frees, and its own finalizer, run in the same collection and in any order,
    // could close it before the logger's finalizer writes the rows still queued. Read and set with the GIL.
    py::object file;
    // The dialect of the csv writer the library made for that file, which the rows take once the logger is
    // gone (see close_begun): the dialect alone, since the writer would hold the file as well. Read and set
    // with the GIL.
    py::object dialect;
    // A close began (its rows are that close's to write), and the logger object was freed: a saving thread
    // that finds its logger gone waits for either, and ends the logger itself when it was freed unclosed.
    std::atomic<bool> close_begun{false};
    std::atomic<bool> freed{false};
    // The saving thread, once it runs: an open made there (by a finalizer that a collection runs in it) does
    // not wait for the switch, which that very thread makes.
    std::atomic<std::thread::id> saving_thread{};
    // Switches to a new file handed to the saving thread (under the logger's guard), and those it made.
    uint64_t switches_asked = 0;
    std::atomic<uint64_t> switches_made{0};

    void set_drained() { change([this] { mode.store(direct); }); }
    void close_begins() { change([this] { close_begun.store(true); }); }
    void object_freed() { change([this] { freed.store(true); }); }
    // Until a close began, the logger was freed, or the exit asks the thread to end the logger.
    void wait_close_or_freed() {
        wait([this] { return close_begun.load() || freed.load() || g_closed_at_exit.load(); });
    }
    // Tells a thread in wait_close_or_freed that the exit has come.
    void wake() { change([] {}); }
    void wait_drained() { wait([this] { return mode.load() == direct; }); }
    void saving_ended() { change([this] { saving.store(false); }); }
    void wait_saving_ended() { wait([this] { return !saving.load(); }); }
    void switch_made() { change([this] { switches_made.fetch_add(1); }); }
    // Until the saving thread made switch `ticket`, or no longer writes (it ended, or the logger writes
    // directly, whoever ends it making the switch).
    void wait_switched(uint64_t ticket) {
        wait([this, ticket] { return switches_made.load() >= ticket || !saving.load() || mode.load() == direct; });
    }
    // One thread at a time writes what an end left in the queue and closes the file: a second close
    // returns once the first closed the file. False, with nothing waited for, in the thread that is at it
    // already (a close asked by code run in the middle of it, as the file is closed or flushed).
    bool begin_leftovers() {
        {
            std::lock_guard lock(m_mutex);
            if (m_writing_leftovers && m_leftovers_by == std::this_thread::get_id()) return false;
        }
        wait([this] { return !m_writing_leftovers; },
             [this] {
                 m_writing_leftovers = true;
                 m_leftovers_by = std::this_thread::get_id();
             });
        return true;
    }
    void end_leftovers() { change([this] { m_writing_leftovers = false; }); }

private:
    template <class F>
    void change(F&& f) {
        {
            std::lock_guard lock(m_mutex);
            f();
        }
        m_changed.notify_all();
    }
    // Until `until` holds, then runs `then` under the same lock. Without the GIL, since what it waits for is
    // done by threads that need it, and in slices between which the signal handlers run: it may wait as
    // long as a field's own text takes, and Ctrl-C ends it with the handler's exception.
    void wait(const std::function<bool()>& until, const std::function<void()>& then = {});

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_writing_leftovers = false;
    std::thread::id m_leftovers_by;
};

// A logger whose object is gone while its saving thread still has rows to write: its weak reference's
// callback notes it here, so that the exit waits for the thread as for an open logger's.
void note_orphan(const std::shared_ptr<LoggerState>& st);
// Those noted, whose threads still save. Taken once, by the exit.
std::vector<std::shared_ptr<LoggerState>> take_orphans();

// The logger's guard (`_logger_guard`) for a scope. Held by an open while it hands the new file over, by a
// close while it marks the logger closed, by a write while it checks and queues, and by a direct write or a
// switch of files while it changes the file: opens from several threads run one after the other, a write
// is either queued before close drains the queue or refused, never left behind, and rows written straight
// to the file from several threads take turns. What runs under it is kept short and makes as few objects as
// it can; still, a signal's handler or a finalizer that a collection runs may come in the middle of it, in
// the same thread, and call the same logger. That call cannot wait for the guard, which only its own thread
// gives back: it is asked of the holder, which makes it once it gave the guard back, in the order asked,
// before the interrupted call returns (a write logs behind what that call did; an open switches files, a
// close closes).
class GuardHeld {
public:
    explicit GuardHeld(Self self);
    // Without the lock: a call that only marks itself, so that what code run in its middle asks of the
    // logger (a signal's handler in a close's wait for the saving thread) is made once it is done.
    enum MarkOnly { mark_only };
    GuardHeld(Self self, MarkOnly);
    // Throws the first error of what was asked (a signal's handler that raised in its waits), unless this
    // scope ends by an error of its own: that one goes on, and the others are reported.
    ~GuardHeld() noexcept(false);
    GuardHeld(const GuardHeld&) = delete;
    GuardHeld& operator=(const GuardHeld&) = delete;

    // The latest guard of `self` that this thread holds, or close of it that this thread makes, if any.
    static GuardHeld* held_here(Self self);
    // Made once this holder gave the guard back. `op` reports the errors of its own outcome (a refusal, the
    // file's error) and lets through only those of the script's code that runs in its waits.
    void ask(std::function<void()> op) { m_asked.push_back(std::move(op)); }
    // What was asked so far, for a holder that must make it later than its scope's end.
    std::vector<std::function<void()>> take_asked() { return std::exchange(m_asked, {}); }

private:
    py::object m_self, m_lock;
    std::vector<std::function<void()>> m_asked;
    GuardHeld* m_outer = nullptr;
    int m_unwinding = 0;
};

// Makes what was asked of a guard's holder, in order (see GuardHeld::ask). With `may_throw`, the first error
// that gets through goes on once all is made; the others are reported, as the collector reports one.
void make_asked(Self self, std::vector<std::function<void()>> asked, bool may_throw = true);
// Runs `op`, a call asked of a guard's holder: its refusal (a closed logger's ValueError) and its file's
// error are reported, as nobody is left to be told; what the script's code raises in its waits goes on.
void asked_quietly(Self self, const std::function<void()>& op);

// Logs `item` (a list of rows, made by the caller): queued for the saving thread, or written straight to the
// file once the logger writes directly.
void log_item(Self self, const std::shared_ptr<LoggerState>& st, py::handle item, py::handle where);

// A row this thread is making for a logger, whose fields' texts may call that logger: what they ask is
// done once the row is written, by the thread making it, in the order they asked (`asked` holds queue
// items and file switches). They nest: a field's text may log a row of its own.
class RowBeingMade {
public:
    explicit RowBeingMade(LoggerState& st);
    ~RowBeingMade();
    RowBeingMade(const RowBeingMade&) = delete;
    RowBeingMade& operator=(const RowBeingMade&) = delete;
    // The row this thread is making for `st`, if any.
    static RowBeingMade* for_logger(LoggerState& st);

    py::list asked;

private:
    LoggerState* m_state;
    RowBeingMade* m_outer;
};

// One queue item (a list of rows) through a csv writer; see logger_saving.cpp.
void rows_through_writer(py::handle writer, py::handle item, py::handle where, LoggerState* saving = nullptr);

// A switch to a new file, as the saving thread or a direct write finds it among the items it writes.
// `empty`: the switch empties the new file once the old one is closed. `ticket` counts the switches handed
// to the saving thread (see LoggerState::switches_asked); 0 for others.
py::object switch_marker(py::handle filename, py::handle file, py::handle writer, bool empty, uint64_t ticket);
bool is_switch(py::handle item);
// As opening it to write would have: a regular file is emptied, a device or a pipe left as it is.
void empty_file(py::handle f);
// Makes the switch: the old file is closed, with every row written before it.
void make_switch(Self self, LoggerState& st, py::handle marker);
// The same for a logger whose object is gone: only its state's file changes.
void switch_files(LoggerState& st, py::handle marker);

// Writes `item` (or a switch) straight to the logger's file, in this thread, each row under the guard, and
// then what the fields' texts asked meanwhile. Called from a field's text of a row this thread is making
// for the same logger, it only puts the item behind that row.
void write_here(Self self, LoggerState& st, py::handle item, py::handle where);

// Keeps the error for the script (see LoggerState::file_error), unless one is kept already: the first tells
// what went wrong. Without its traceback, whose frames may hold the logger.
void keep_file_error(LoggerState& st, py::error_already_set& e);
// Raises the kept error, if any, once.
void raise_file_error(LoggerState& st);

// `op` on the logger's file: the host's file error it raises is kept for the script, neither thrown here,
// where it would end the logger's work, nor dropped.
template <class F>
void on_file(LoggerState& st, F&& op) {
    try {
        std::forward<F>(op)();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        keep_file_error(st, e);
    }
}

// `fn`, a call of the C API that may run a script's code (a field's or a path's own methods), the protected
// way; raises the error it set.
template <class F>
py::object in_script_call(F&& fn) {
    PyObject* r = in_script(std::forward<F>(fn));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The state of `self`, or nullptr where it has none (a script's subclass whose __init__ skipped ours).
std::shared_ptr<LoggerState> state_of(Self self);
// A new logger's state, kept in `self`.
std::shared_ptr<LoggerState> attach_state(Self self);
// The state of a logger of this process; raises at once for one inherited across a fork.
std::shared_ptr<LoggerState> own_state(Self self);

// An attribute of the logger, read the protected way (see call_script): a script's subclass may make any
// of them a property, whose code runs as long as it likes.
py::object read(Self self, const char* name);

// Whether the logger has a file open now.
bool file_open(Self self);

// Whether the logger has the attribute: a script's class may run code of its own in the look-up.
bool has_attr(Self self, const char* name);
// A value's truth, the protected way.
bool truth_of(py::handle v);
// Whether `e` is the queue's empty error.
bool is_queue_empty(py::error_already_set& e);

// A csv writer with the dialect of the logger's own (`writer_csv`), which hands each row's text to `put`:
// the logger's own writes to its file, whose file may change under it.
py::object writer_into(Self self, py::object put);
// A csv writer of `dialect` that hands each row's text to `put`.
py::object writer_with(py::handle dialect, py::object put);

// Frees the saving thread's gate and wakes the thread, behind every row queued so far: the gate is
// released when the try to take it succeeds, or whoever holds it with `free_gate`.
void let_thread_out(py::handle gate, py::handle queue_, bool free_gate);
// Puts `item` into the logger's queue and wakes the saving thread. Ctrl-C while it runs never leaves the
// queue locked, nor the thread asleep.
void put_queued(py::handle queue_, py::handle item);
// Puts `items`, taken by the saving thread, back at the front of the logger's queue, in their order.
void give_back(py::handle queue_, py::handle items);
// The oldest item of the logger's queue, taken without waiting; empty when there is none. Ctrl-C while it
// runs never leaves the queue locked.
std::optional<py::object> take_queued(py::handle queue_);
// The oldest item of the logger's queue, waiting for one up to `timeout` seconds (without a limit when
// None); empty when the time is up. The saving thread's wait.
std::optional<py::object> wait_queued(py::handle queue_, py::handle timeout);

// Set on a logger by its first close, or by the exit's end of its saving thread: the gate is free.
inline constexpr const char* k_ended_attr = "_logger_ended";

// A logger's end, by its close or by the exit, in two steps (see logger_end.cpp): under the guard, no more
// rows are queued and the saving thread is let out; once it ended, what it left goes to the file.
bool stop_queueing(Self self, LoggerState& st, bool closing);
void write_what_is_left(Self self, LoggerState& st, py::handle where, bool closing);

// `_Logger_close`: ends the saving thread once its rows are written, and closes the file.
void close_logger(Self self, py::handle where);

// The saving loop over `queue_` (see logger_saving.cpp).
void saving_loop(const std::function<py::object()>& logger, py::handle queue_, py::handle where,
                 const std::shared_ptr<LoggerState>& st);
// The saving thread of the logger being made by `a`, not started yet.
py::object saving_thread(Args& a, py::object gate, py::object queue_, const std::shared_ptr<LoggerState>& st);

// An error of one logger's end, reported as the collector reports one: the others' ends go on.
void report(Self self, py::error_already_set& e);

// Registers the exit's step for the open loggers; called as the module loads.
void register_exit_step();

}  // namespace vz::logger
