// The product table: one row per class that a script creates for a device (and the device finder), with
// its bases, the maps and settings its constructor hands to each block, and its class text.
#pragma once
#include <utility>
#include <vector>

namespace vz::products {

// A setting handed to the block constructors: its name and its value as a Python expression, evaluated
// anew at each construction, so two objects never share a map and both twins of a block get the same one.
struct Setting {
    const char* name;
    const char* value;
};

// What a class body defines besides its bases.
enum class Members : unsigned char {
    empty,    // no member at all (the device finder, the empty mini controller)
    product,  // __init__ and close
    wifi,     // __init__, connect, disconnect and close
};

// Where the constructor departs from "transport, async blocks, blocking blocks, data logger".
enum class Build : unsigned char {
    standard,
    logger_after_transport,  // the data logger right after the transport
    blocking_first,          // the blocking block constructors before the async ones
};

struct ClassText {
    std::vector<const char*> summary;                       // description lines
    std::vector<std::pair<const char*, const char*>> ports;  // (label, port numbers)
};

struct Product {
    const char* name;
    Members kind;
    std::vector<const char*> bases;  // in their order: this decides which of two shadowed names is found
    std::vector<Setting> settings;
    ClassText text;                  // no summary: the class has no docstring
    Build build = Build::standard;
    // The blocking block classes in the order their constructors run, where it is not that of the bases.
    std::vector<const char*> build_order = {};
    bool close_tests_killed = true;  // false: close always runs the transport and logger closes
};

// All rows, in the order the classes are created.
const std::vector<Product>& product_table();

}  // namespace vz::products
