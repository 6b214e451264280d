// The documentation texts of the public motion API operations.
#pragma once

namespace vz::motion {

// The text of operation `op` (its blocking name) in the blocking or the coroutine form; null for an
// operation without one (the constructor and the internal operations).
const char* motion_doc(const char* op, bool async);

}  // namespace vz::motion
