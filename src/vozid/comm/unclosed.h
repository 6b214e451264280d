// How far an object's close got, and objects that a script drops without closing them: they close
// themselves, as a file object does.
#pragma once
#include "module/defs.h"

namespace vz {

// What a close of a device object or a data logger still has to do. A close that stopped part-way (Ctrl-C,
// RecursionError, a script's override that raised) left the rest to whoever comes next: a second close,
// the finalizer of the dropped object or the exit. Each of them asks this, so that every step runs once and
// none is skipped. Read from the link's close record, and from the logger's own state for its close.
struct CloseLeft {
    bool any = false;         // the close has not finished
    bool disconnect = false;  // no close has called the object's own disconnect yet
    bool device = false;      // the device's own steps (sockets, threads, the device's end) are not all done
    bool logger = false;      // the object's logger has not been closed to its end
};
CloseLeft close_left(Self self);

// True while this thread closes an object for its finalizer: nothing is printed then.
bool closing_quietly();

// The `__del__` of Device and DataLogger: an object whose close has not finished (never begun, or stopped
// part-way) gives a ResourceWarning and is closed through its own close, quietly; a closed object (or one
// closed at interpreter exit) gives nothing.
py::object close_unclosed(Args& a);

}  // namespace vz
