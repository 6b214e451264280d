// The loops that bind tables of module constants.
#include "module/const_table.h"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vz {
namespace {

int hex_in_name(const char* name, size_t digits_at) {
    int value = -1;
    const char* first = name + digits_at;
    // A malformed row is a build mistake; failing the load beats binding a wrong code.
    if (std::strlen(name) < digits_at + 2 ||
        std::from_chars(first, first + 2, value, 16).ptr != first + 2)
        throw std::logic_error(std::string("no code digits in constant name ") + name);
    return value;
}

}  // namespace

void bind_constants(py::dict ns, std::span<const Constant> rows) {
    for (const Constant& row : rows) {
        if (const auto* i = std::get_if<long long>(&row.value))
            ns[row.name] = py::int_(*i);
        else
            ns[row.name] = py::float_(std::get<double>(row.value));
    }
}

void bind_hex_named(py::dict ns, std::span<const char* const> names, size_t digits_at) {
    for (const char* name : names) ns[name] = py::int_(hex_in_name(name, digits_at));
}

}  // namespace vz
