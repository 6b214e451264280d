// How far an object's close got; the finalizer of the device and data-logger classes: warn about a close
// that never ran or did not finish, then close quietly.
#include "comm/unclosed.h"

#include "comm/core.h"
#include "foundation/data_logger.h"
#include "module/gil.h"

namespace vz {
namespace {

thread_local int t_quiet = 0;

struct Quiet {
    Quiet() { ++t_quiet; }
    ~Quiet() { --t_quiet; }
};

enum class State { unbuilt, open, closed };

State state_of(Self self) {
    std::shared_ptr<DeviceCore> core;
    try {
        core = try_core_of(self);
    } catch (py::error_already_set&) {
        return State::unbuilt;
    }
    // Once the interpreter is gone the exit stops every device's threads, and its last steps left every
    // data logger's rows written: what it frees while it ends counts as closed by the exit already. An
    // object inherited across a fork is the parent's to close.
    if ((core && core->inherited()) || interpreter_finalizing() || logger_inherited(self)) return State::closed;
    return close_left(self).any ? State::open : State::closed;
}

void warn_unclosed(Self self) {
    // The plain object text: a script's __repr__ could fail or mislead on an object being finalized.
    py::object text = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_repr(self.ptr()));
    if (!text) throw py::error_already_set();
    if (PyErr_ResourceWarning(self.ptr(), 1, "unclosed %U", text.ptr()) < 0) {
        // Warnings turned into errors are reported as a file object reports them; closing goes on.
        PyErr_WriteUnraisable(self.ptr());
    }
}

}  // namespace

CloseLeft close_left(Self self) {
    CloseLeft left;
    left.logger = logger_open(self);
    auto core = try_core_of(self);
    if (!core) {
        left.any = left.logger;
        return left;
    }
    const comm::Closing got = core->link.closing();
    left.any = got < comm::Closing::finished;
    left.disconnect = got < comm::Closing::disconnect_called;
    left.device = got < comm::Closing::released;
    return left;
}

bool closing_quietly() { return t_quiet > 0; }

py::object close_unclosed(Args& a) {
    Self self = a.self();
    try {
        const State state = state_of(self);
        // A data logger, or a product with its logger, that the interpreter frees as it ends: the exit wrote
        // the logger's rows and left its file open for the exit handlers that run after it. It is closed
        // here, rather than by the file's own finalizer, which would report it as unclosed.
        if (state == State::closed && interpreter_finalizing()) close_logger_file_at_end(self);
        if (state != State::open) return py::none();
        warn_unclosed(self);
        Quiet quiet;
        // The object's own close, so a script's override runs; a bare data logger has only its own.
        bool device = static_cast<bool>(try_core_of(self));
        self.attr(device ? "close" : "_Logger_close")();
    } catch (py::error_already_set& e) {
        // Nothing reaches the collector: the connection may already be gone, and close got as far as it could.
        e.restore();
        PyErr_Clear();
    } catch (...) {
        rethrow_thread_exit();
    }
    return py::none();
}

}  // namespace vz
