// The object a library method runs on, as its body holds it: calling a method through it runs a script's
// override, if any, by call_script.
#pragma once
#include <pybind11/cast.h>

#include <array>
#include <utility>

#include "module/gil.h"

namespace vz {
namespace py = pybind11;

namespace detail {

// Runs `callable(args...)` by call_script; raises the Python error it set, if any.
template <class... A>
py::object call_through_script(py::handle callable, A&&... a) {
    std::array<py::object, sizeof...(A)> objects{
        py::reinterpret_steal<py::object>(py::detail::make_caster<A>::cast(
            std::forward<A>(a), py::return_value_policy::automatic_reference, nullptr))...};
    // Slot 0 is free, so a bound method puts its object there instead of copying the arguments.
    std::array<PyObject*, sizeof...(A) + 1> argv{};
    for (size_t i = 0; i < sizeof...(A); ++i) {
        if (!objects[i]) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::cast_error("an argument of a call through self could not be made a Python object");
        }
        argv[i + 1] = objects[i].ptr();
    }
    PyObject* r = call_script(callable.ptr(), argv.data() + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace detail

// An attribute of the object a method runs on: read, set and indexed as pybind11's own, but called by
// call_script, since a script's subclass may have put any code of its own there.
template <class Policy>
class ScriptAttr : public py::detail::accessor<Policy> {
    using Base = py::detail::accessor<Policy>;

public:
    using Base::Base;
    using Base::operator=;

    template <class... A>
    py::object operator()(A&&... a) const {
        return detail::call_through_script(py::object(*this), std::forward<A>(a)...);
    }
};

// A handle (or, with py::object, an owned reference) to an object whose methods a script may override:
// `self` in every library method, and the `super()` of it. Its attr(...) calls go the protected way;
// everything else is the handle's own.
template <class Handle>
class ScriptObject : public Handle {
public:
    ScriptObject() = default;
    ScriptObject(Handle h) : Handle(std::move(h)) {}  // NOLINT: a plain handle becomes one freely

    ScriptAttr<py::detail::accessor_policies::str_attr> attr(const char* name) const { return {*this, name}; }
    ScriptAttr<py::detail::accessor_policies::obj_attr> attr(py::handle name) const {
        return {*this, py::reinterpret_borrow<py::object>(name)};
    }
};

// `self` as every library method holds it (Args::self, Call::self). A helper that is handed the object
// takes a Self too, never a plain handle, so that its calls go the protected way as well.
using Self = ScriptObject<py::handle>;

}  // namespace vz
