// What an object keeps of its own: attributes read from its instance dictionary, and native state in a
// capsule that a process forked from the one that made it never frees.
#pragma once
#include <memory>

#include "module/defs.h"

namespace vz {

// The object's own attribute, from its instance dictionary, so that no script's __getattr__ or property
// runs on an object half built or being finalized. A null object where there is none.
py::object own_attr(py::handle obj, const char* name);

// `__reduce_ex__(self, protocol)` of the classes whose objects keep such a capsule (devices, clients, data
// loggers): a copy would share the one state, threads and connection of the original, and its finalizer or
// its disconnect would close them under it. Copying, deep-copying and pickling refuse at once, as they do
// for a socket or a lock.
py::object refuse_copy(Args& a);

// A capsule named `name` that owns `state`. The state of an object inherited across a fork (T::inherited())
// is never freed here: its destructors would join threads that did not come along, shut down the parent's
// connection or take a lock that such a thread may have held at the fork.
template <class T>
py::capsule owning_capsule(std::shared_ptr<T> state, const char* name) {
    auto* holder = new std::shared_ptr<T>(std::move(state));
    return py::capsule(holder, name, [](PyObject* cap) {
        auto* h = static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
        if (h && *h && (*h)->inherited()) return;
        delete h;
    });
}

}  // namespace vz
