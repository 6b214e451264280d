// Parsed parameter lists of the module's functions.
#pragma once
#include <string>
#include <vector>

namespace vz {

struct Signature {
    std::vector<std::string> names;          // positional-or-keyword parameters, in order
    std::vector<std::string> default_exprs;  // expressions of the trailing defaults
    std::string varargs;                     // name of *args, empty when absent
    std::string varkw;                       // name of **kwargs, empty when absent
    size_t n_posonly = 0;                    // leading parameters that only take positions (before "/")
    size_t first_default() const { return names.size() - default_exprs.size(); }
    // The parameter list without defaults, for the introspection code object.
    std::string plain_list() const;
};

// Parses "self, cmd, data_out=[], *args, **kwargs". Throws std::invalid_argument on a malformed list.
Signature parse_signature(const char* text);

}  // namespace vz
