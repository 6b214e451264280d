// The one registrar of the function blocks: a block is a flat table of operation rows, and one call
// builds its checks, blocking and async classes in the order given.
#pragma once
#include <initializer_list>
#include <span>
#include <vector>

#include "module/names.h"
#include "module/op.h"

namespace vz {

enum RowFlag : unsigned {
    k_no_timeout = 1u << 0,     // the blocking form takes no last `timeout=3`
    k_blocking_only = 1u << 1,  // a member of the blocking class only
    k_async_only = 1u << 2,     // a member of the async class only
    k_property = 1u << 3,       // a plain `body` bound as a property
    k_data = 1u << 4,           // a class attribute: `params` holds its Python expression
};

// One member of a block.
//  name:   the blocking name; the async class names the coroutine `name_async` unless `async_name`
//          is given (a coroutine that keeps the blocking name gives async_name = name).
//  params: the parameters between `self` and `timeout`, with defaults as Python expressions:
//          "port, pin_list=[]". A row with a `body` takes exactly these after `self`.
//  op:     the device operation, written once for both forms (module/op.h).
//  data:   the row's own data; one generic `op` serves a table of rows by reading `c.row<T>()`.
//  doc:    the docstring (both forms; `async_doc` where the coroutine's differs).
//  body:   a plain method instead of an operation (checks, constructors): the same in every class.
struct Row {
    const char* name;
    const char* params = "";
    OpBody op = nullptr;
    const void* data = nullptr;
    const char* doc = nullptr;
    unsigned flags = 0;
    const char* async_name = nullptr;
    Body body = nullptr;
    const char* async_doc = nullptr;
};

// A row of a plain method: `plain("_checkPort", "port", check_port)`.
constexpr Row plain(const char* name, const char* params, Body body, unsigned flags = 0,
                    const void* data = nullptr) {
    Row r{name, params};
    r.body = body;
    r.flags = flags;
    r.data = data;
    return r;
}

// Plain: the checks class (plain members only); Blocking / Async: the two forms of the operations.
enum class Form : unsigned char { Plain, Blocking, Async };

struct ClassSpec {
    const char* name;
    std::vector<const char*> bases;  // names in the module namespace, in method resolution order
    const char* doc;                 // nullptr: no docstring
    Form form;
    std::vector<std::span<const Row>> rows;  // member groups, in definition order
};

// The row data of a plain member's body (`plain(...)` rows given `data`), for bodies that serve a table.
const void* plain_row_data(const Args& a);
template <class T>
const T& plain_row(const Args& a) {
    return *static_cast<const T*>(plain_row_data(a));
}

// Runs the class statements in order and binds each class in `ns`.
void register_classes(py::dict ns, std::initializer_list<ClassSpec> classes);

// The member records a class statement gets from `rows` in `form` (exposed for the few classes that
// mix rows with hand-written members).
void add_rows(std::vector<FuncDef>& members, std::span<const Row> rows, Form form);

}  // namespace vz
