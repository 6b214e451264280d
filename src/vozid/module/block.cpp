// The registrar: operation rows become the members of a block's classes; and what an operation
// body reads of its call by name.
#include "module/block.h"

#include <deque>
#include <string>

#include "module/function.h"

namespace vz {
namespace {

// Function objects copy what they need from their records; the texts made here only have to live as
// long as the process's tables, which is for ever.
const char* keep(std::string s) {
    // A deque never moves its elements when it grows at the end, so each pointer handed out stays
    // good; in a vector, growth would move short strings and leave their old pointers dangling.
    static std::deque<std::string> store;
    return store.emplace_back(std::move(s)).c_str();
}

// "port" becomes "self, port"; an empty list gives the literal "self" and stores nothing.
const char* with_self(const char* params) { return *params ? keep(std::string("self, ") + params) : "self"; }

// Needs `args.func` to be set; timeout() tests that before it comes here.
const FunctionObject& function_of(const Call& c) { return *reinterpret_cast<FunctionObject*>(c.args.func); }

}  // namespace

void add_rows(std::vector<FuncDef>& members, std::span<const Row> rows, Form form) {
    for (const Row& r : rows) {
        FuncDef f{r.name, with_self(r.params)};
        f.doc = r.doc;
        f.data = r.data;
        // Tested first, so a data row ignores `body`, `op` and the form. Its `sig` is the bare
        // expression, without `self`, which def_class evaluates.
        if (r.flags & k_data) {
            f.kind = Kind::Data;
            f.sig = r.params;
        } else if (r.body) {
            f.body = r.body;
            if (r.flags & k_property) f.kind = Kind::Property;
        } else {
            // Only operation rows get here: the checks class takes none of them, the other two
            // skip those flagged for their counterpart.
            if (form == Form::Plain || (form == Form::Async && (r.flags & k_blocking_only)) ||
                (form == Form::Blocking && (r.flags & k_async_only)))
                continue;
            f.op = r.op;
            if (form == Form::Async) {
                f.kind = Kind::Coroutine;
                f.name = r.async_name ? r.async_name : keep(std::string(r.name) + "_async");
                if (r.async_doc) f.doc = r.async_doc;
            } else if (!(r.flags & k_no_timeout)) {
                // Appended after `self` is in place: "port" ends as "self, port, timeout=3", an
                // empty list as "self, timeout=3".
                f.sig = keep(std::string(f.sig) + ", timeout=3");
            }
        }
        members.push_back(f);
    }
}

void register_classes(py::dict ns, std::initializer_list<ClassSpec> classes) {
    for (const ClassSpec& spec : classes) {
        ClassDef c{spec.name, spec.bases, spec.doc, {}};
        for (std::span<const Row> group : spec.rows) add_rows(c.members, group, spec.form);
        // Bound before the next spec is read, so a later class can name this one as a base.
        def_class(ns, c);
    }
}

py::handle Call::arg(const char* name) const {
    const Signature& sig = *function_of(*this).sig;
    // Names and argument slots share one order, so the index of the name is the index of the
    // value.
    for (size_t i = 0; i < sig.names.size(); ++i)
        if (sig.names[i] == name) return args[i];
    PyErr_Format(PyExc_SystemError, "%U has no parameter '%s'", function_of(*this).qualname, name);
    throw py::error_already_set();
}

const void* Call::row_data() const { return function_of(*this).def.data; }

const void* plain_row_data(const Args& a) { return reinterpret_cast<FunctionObject*>(a.func)->def.data; }

py::object Call::timeout() const {
    if (async || !args.func) return py::none();
    const Signature& sig = *function_of(*this).sig;
    // Searched from the end because add_rows puts `timeout` last.
    for (size_t i = sig.names.size(); i-- > 0;)
        if (sig.names[i] == "timeout") return py::reinterpret_borrow<py::object>(args[i]);
    return py::none();
}

}  // namespace vz
