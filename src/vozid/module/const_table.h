// Rows of module constants and the loops that bind them into the module namespace.
#pragma once
#include "module/defs.h"

#include <span>
#include <variant>

namespace vz {

// One named constant; an integer literal selects the int alternative, a decimal literal the float one.
struct Constant {
    const char* name;
    std::variant<long long, double> value;
};

// Binds every row in order; a name already bound keeps its place and takes the new value.
void bind_constants(py::dict ns, std::span<const Constant> rows);

// Binds names whose value is spelled by the two hexadecimal digits at `digits_at` in the name
// (the chip code families), so a name and its value can never disagree.
void bind_hex_named(py::dict ns, std::span<const char* const> names, size_t digits_at);

}  // namespace vz
