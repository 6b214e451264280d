// What a library method reaches that a script may have supplied code for: the object it runs on (a
// script's subclass may override any method, property or attribute hook), the objects it reads from that
// object (its clients and records) and the module's globals (a script may replace them). Reading, setting
// and calling through these runs that code by in_script / call_script.
#pragma once
#include <pybind11/cast.h>

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "module/gil.h"

namespace vz {
namespace py = pybind11;

template <class Handle>
class ScriptObject;

namespace detail {

template <class T>
struct is_script_object : std::false_type {};
template <class Handle>
struct is_script_object<ScriptObject<Handle>> : std::true_type {};

// An argument of a protected call: a ScriptObject goes as the object it holds.
template <class A>
decltype(auto) as_argument(A&& a) {
    if constexpr (is_script_object<std::remove_cvref_t<A>>::value)
        return a.plain();
    else
        return std::forward<A>(a);
}

// A call with positional arguments only, by vectorcall.
template <class... A>
py::object call_positional(py::handle callable, A&&... a) {
    std::array<py::object, sizeof...(A)> objects{py::reinterpret_steal<py::object>(
        py::detail::make_caster<decltype(as_argument(std::forward<A>(a)))>::cast(
            as_argument(std::forward<A>(a)), py::return_value_policy::automatic_reference, nullptr))...};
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

// Runs `callable(args...)` by call_script; raises the Python error it set, if any. Arguments are taken
// as pybind11's calls take them: keywords (py::arg) and unpacking (*tuple, **dict) included.
template <class... A>
py::object call_through_script(py::handle callable, A&&... a) {
    if constexpr (py::detail::all_of<py::detail::is_positional<A>...>::value) {
        return call_positional(callable, std::forward<A>(a)...);
    } else {
        auto collected = py::detail::collect_arguments<py::return_value_policy::automatic_reference>(
            as_argument(std::forward<A>(a))...);
        PyObject* r = call_script(callable.ptr(), collected.args().ptr(), collected.kwargs().ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }
}

// getattr and setattr by in_script: a script's class may run code of its own there (a property, a
// descriptor, __getattr__, __getattribute__, __setattr__).
inline py::object script_getattr(py::handle obj, PyObject* name) {
    PyObject* r = in_script([&] { return PyObject_GetAttr(obj.ptr(), name); });
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object script_getattr(py::handle obj, const char* name) {
    PyObject* r = in_script([&] { return PyObject_GetAttrString(obj.ptr(), name); });
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline void script_setattr(py::handle obj, PyObject* name, py::handle value) {
    if (in_script([&] { return PyObject_SetAttr(obj.ptr(), name, value.ptr()); }) != 0)
        throw py::error_already_set();
}
inline void script_setattr(py::handle obj, const char* name, py::handle value) {
    if (in_script([&] { return PyObject_SetAttrString(obj.ptr(), name, value.ptr()); }) != 0)
        throw py::error_already_set();
}

// pybind11's attribute policies, with the reads and writes above.
struct script_str_attr {
    using key_type = const char*;
    static py::object get(py::handle obj, const char* key) { return script_getattr(obj, key); }
    static void set(py::handle obj, const char* key, py::handle value) { script_setattr(obj, key, value); }
};
struct script_obj_attr {
    using key_type = py::object;
    static py::object get(py::handle obj, py::handle key) { return script_getattr(obj, key.ptr()); }
    static void set(py::handle obj, py::handle key, py::handle value) { script_setattr(obj, key.ptr(), value); }
};

}  // namespace detail

// An attribute of an object a script may have supplied: read, set and indexed as pybind11's own, but
// read, set and called by in_script, and so are the attributes reached through it
// (`self.attr("client_cmd").attr("disconnect")()`).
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
    ScriptAttr<detail::script_str_attr> attr(const char* name) const { return {py::handle(this->ptr()), name}; }
    ScriptAttr<detail::script_obj_attr> attr(py::handle name) const {
        return {py::handle(this->ptr()), py::reinterpret_borrow<py::object>(name)};
    }
};

// A file that still holds the object a method runs on as a plain handle in places is compiled with
// VOZID_SELF_AS_HANDLE (CMakeLists.txt): there alone a ScriptObject still becomes its handle without a
// word. Either way the type is laid out alike.
#ifdef VOZID_SELF_AS_HANDLE
#define VOZID_SCRIPT_OBJECT_BASE public
#else
#define VOZID_SCRIPT_OBJECT_BASE private
#endif

// A handle (or, with py::object, an owned reference) to an object whose methods a script may override:
// `self` in every library method, and the `super()` of it. Its attributes and calls go the protected way.
// It is no plain handle: code that needs one (to read the object's native state, or to put it in a
// tuple) asks for it by name, with plain(), so that no helper calls the object the unprotected way by
// accident.
template <class Handle>
class ScriptObject : VOZID_SCRIPT_OBJECT_BASE Handle {
public:
    ScriptObject() = default;
    ScriptObject(Handle h) : Handle(std::move(h)) {}  // NOLINT: a plain handle becomes one freely
    // One held another way (a Self borrowed from an owned one) is still one.
    template <class Other>
    ScriptObject(const ScriptObject<Other>& o) : Handle(o.plain()) {}  // NOLINT: same object, same protection

    const Handle& plain() const { return *this; }
    using Handle::is_none;
    using Handle::ptr;

    ScriptAttr<detail::script_str_attr> attr(const char* name) const { return {plain(), name}; }
    ScriptAttr<detail::script_obj_attr> attr(py::handle name) const {
        return {plain(), py::reinterpret_borrow<py::object>(name)};
    }
    template <class... A>
    py::object operator()(A&&... a) const {
        return detail::call_through_script(plain(), std::forward<A>(a)...);
    }
};

// `self` as every library method holds it (Args::self, Call::self). A helper that is handed the object
// takes a Self too, never a plain handle, so that its calls go the protected way as well.
using Self = ScriptObject<py::handle>;

// A value that a script may have supplied and whose code the library runs (a module global read at call
// time, a client or a record read from the object): used as a plain object freely, but its attributes and
// calls go the protected way.
class ScriptValue : public py::object {
public:
    ScriptValue() = default;
    ScriptValue(py::object o) : py::object(std::move(o)) {}  // NOLINT: any object may be one
    template <class Policy>
    ScriptValue(const py::detail::accessor<Policy>& a) : py::object(a) {}  // NOLINT: an attribute's value

    ScriptAttr<detail::script_str_attr> attr(const char* name) const { return {*this, name}; }
    ScriptAttr<detail::script_obj_attr> attr(py::handle name) const {
        return {*this, py::reinterpret_borrow<py::object>(name)};
    }
    template <class... A>
    py::object operator()(A&&... a) const {
        return detail::call_through_script(*this, std::forward<A>(a)...);
    }
};

// The text of an object a script may have made, as pybind11's str() gives it (its __str__ runs by
// in_script; a text is taken as it is), in UTF-8.
inline std::string script_text(py::handle obj) {
    PyObject* s = obj.ptr();
    if (PyUnicode_Check(s))
        Py_INCREF(s);
    else
        s = in_script([&] { return PyObject_Str(obj.ptr()); });
    if (!s) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(s);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
    if (!utf8) throw py::error_already_set();
    return std::string(utf8, static_cast<size_t>(n));
}

}  // namespace vz
