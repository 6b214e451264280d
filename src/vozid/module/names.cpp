// The registry of declared names and the check the load runs over it.
#include "module/names.h"

#include <string>
#include <vector>

namespace vz {
namespace {

// Each Name's constructor adds its address here, and check_names later walks the list. The list is
// a function-local static because Name objects in different source files are constructed in no
// fixed order, so the first one creates it.
std::vector<const Name*>& registry() {
    static std::vector<const Name*> names;
    return names;
}

// Any class bound in the namespace satisfies the check, inherited attributes included; which class
// has the method is not compared.
bool some_class_has(py::dict ns, const char* attr) {
    for (auto item : ns) {
        py::handle v = item.second;
        if (PyType_Check(v.ptr()) && PyObject_HasAttrString(v.ptr(), attr)) return true;
    }
    return false;
}

}  // namespace

Name::Name(const char* t, Kind k) : text(t), kind(k) { registry().push_back(this); }

void check_names(py::dict ns) {
    std::string missing;
    // Misses are collected rather than thrown at once, so one failed import lists them all.
    for (const Name* n : registry()) {
        bool ok = false;
        switch (n->kind) {
            case Name::global:
                ok = ns.contains(n->text);
                break;
            case Name::error:
                ok = ns.contains(n->text) && PyType_Check(py::object(ns[n->text]).ptr());
                break;
            case Name::method:
                ok = some_class_has(ns, n->text);
                break;
        }
        if (ok) continue;
        // Indexed by Kind, so the order must match the enum.
        static const char* const k_kinds[] = {"global", "error class", "method"};
        missing += (missing.empty() ? "" : ", ") + std::string(k_kinds[n->kind]) + " '" + n->text + "'";
    }
    if (!missing.empty()) throw py::import_error("vozid: operations name what the module does not have: " + missing);
}

}  // namespace vz
