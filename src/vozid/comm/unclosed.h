// Objects that a script drops without closing them: they close themselves, as a file object does.
#pragma once
#include "module/defs.h"

namespace vz {

// True while this thread closes an object for its finalizer: nothing is printed then.
bool closing_quietly();

// The `__del__` of Device and DataLogger: an object still open gives a ResourceWarning and is closed
// through its own close, quietly; a closed object (or one closed at interpreter exit) gives nothing.
py::object close_unclosed(Args& a);

}  // namespace vz
