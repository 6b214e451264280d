// The table of the library's derived error and warning classes: name, base, code, default message.
#pragma once
#include <cstddef>
#include <span>

namespace vz {

struct ErrorRow {
    const char* name;
    const char* base;     // "Error" or "ZELWarning"
    long code;
    const char* msg;      // default message
    int status;           // firmware status byte the class stands for; 0 for every other class
};

// Creation order: the classes are built, and bound, in this order.
extern const std::span<const ErrorRow> k_error_rows;

}  // namespace vz
