// Names that operations reach in the module namespace (command constants, error classes, methods
// called through `self`), declared once and checked when the module loads.
#pragma once
#include "module/defs.h"

namespace vz {
namespace py = pybind11;

// Declare at namespace scope, e.g. `const Name k_get_state{"GET_DIO_STATE"};`. Every declared name is
// looked up once at the end of the load, so a misspelt one fails the import; values are still read at
// call time, where a script may have changed them. A Name stands wherever a `const char*` name does.
struct Name {
    enum Kind : unsigned char { global, error, method };
    const char* text;
    Kind kind;
    Name(const char* text, Kind kind = global);
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    operator const char*() const { return text; }
};

// Raises ImportError naming every declared name that `ns` lacks: globals and error classes must be
// bound in the namespace, methods must exist on some class bound there.
void check_names(py::dict ns);

}  // namespace vz
