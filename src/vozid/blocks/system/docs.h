// Documentation texts of the public system-service operations.
#pragma once
#include <string>

namespace vz::sys {

// The text of operation `name` (its blocking name) in the blocking or the coroutine form; empty when
// the operation carries none.
std::string doc_text(const char* name, bool async);

}  // namespace vz::sys
