// Documentation texts of the public drive operations.
#pragma once

namespace vz::drive {

// The text of operation `name` (its blocking name) in the blocking or the coroutine form; null when the
// operation carries none. The asynchronous texts keep the `timeout` entry, as the blocking ones have it.
const char* doc_text(const char* name, bool async);

}  // namespace vz::drive
