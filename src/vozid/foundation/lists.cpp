// Bit lists, index lists and the clipping and padding of value lists.
#include "foundation/conversions.h"
#include "foundation/sizes.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vz::conv {
namespace {

// A non-negative integer argument as a Python int. A value that is no integer fails with the
// host's error for `value & 1`; a negative one would shift forever, so it is refused.
py::object nonnegative_int(py::handle value, const char* fn) {
    if (!PyIndex_Check(value.ptr())) {
        checked(PyNumber_And(value.ptr(), py::int_(1).ptr()));
        raise(PyExc_TypeError, "an integer is required");
    }
    py::object v = checked(PyNumber_Index(value.ptr()));
    int negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) {
        std::string msg = std::string(fn) + "() needs a non-negative value_int";
        raise(PyExc_ValueError, msg.c_str());
    }
    return v;
}

// The bits of a non-negative int, least significant byte first, and their count.
std::vector<uint8_t> le_bytes(const py::object& v, Py_ssize_t& nbits) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (!overflow) {
        std::vector<uint8_t> out;
        nbits = 0;
        for (unsigned long long u = (unsigned long long)small; u; u >>= 8) out.push_back(uint8_t(u & 0xFF));
        for (unsigned long long u = (unsigned long long)small; u; u >>= 1) ++nbits;
        return out;
    }
    nbits = v.attr("bit_length")().cast<Py_ssize_t>();
    py::bytes raw = v.attr("to_bytes")((nbits + 7) / 8, "little");
    std::string s = raw;
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The element kinds that an array of the list would hold, when every element is a plain int
// within int64 or a plain float; anything else leaves the decision to NumPy.
enum class Uniform { Ints, Floats, Other };

Uniform classify(PyObject* seq, std::vector<double>& values, std::vector<long long>& ints) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    bool any_float = false;
    ints.resize(size_t(n));
    values.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long v;
        if (small_int(items[i], v)) {
            ints[i] = v;
            values[i] = double(v);
        } else if (PyFloat_CheckExact(items[i])) {
            any_float = true;
            values[i] = PyFloat_AS_DOUBLE(items[i]);
        } else {
            return Uniform::Other;
        }
    }
    // NumPy makes an empty list an array of floats.
    return (any_float || n == 0) ? Uniform::Floats : Uniform::Ints;
}

bool plain_sequence(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

py::object numpy() { return py::module_::import("numpy"); }

}  // namespace

py::object convertIntToBinaryList(Args& a) {
    py::object value = nonnegative_int(a[0], "convertIntToBinaryList");
    py::handle width = a[1];
    Py_ssize_t nbits;
    std::vector<uint8_t> bits = le_bytes(value, nbits);
    Py_ssize_t w;
    if (!PyIndex_Check(width.ptr())) {
        // The loop compares the counter with the width, then the result is sliced by it.
        if (PyObject_RichCompareBool(py::int_(0).ptr(), width.ptr(), Py_LT) < 0) throw py::error_already_set();
        raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    }
    w = PyNumber_AsSsize_t(width.ptr(), PyExc_OverflowError);
    if (w == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The loop runs until the value is used up and the width is reached; the slice keeps `width`.
    Py_ssize_t produced = std::max(nbits, w > 0 ? w : 0);
    Py_ssize_t keep = w >= 0 ? std::min(w, produced) : std::max<Py_ssize_t>(produced + w, 0);
    // The bits are cached ints, so the list's slots are all it costs.
    require_room(size_t(keep), sizeof(PyObject*));
    py::object out = checked(PyList_New(keep));
    for (Py_ssize_t k = 0; k < keep; ++k) {
        long bit = (k < nbits) ? (bits[size_t(k / 8)] >> (k % 8)) & 1 : 0;
        PyList_SET_ITEM(out.ptr(), k, PyLong_FromLong(bit));
    }
    return out;
}

py::object convertIndexAndBinaryListsToInt(Args& a) {
    py::object values = coerce_list(a[1], py::int_(0), py::int_(1));
    py::object result = py::int_(0);
    py::object idx_it = checked(PyObject_GetIter(a[0].ptr()));
    py::object val_it = checked(PyObject_GetIter(values.ptr()));
    while (true) {
        py::object i = py::reinterpret_steal<py::object>(PyIter_Next(idx_it.ptr()));
        if (!i) break;
        py::object v = py::reinterpret_steal<py::object>(PyIter_Next(val_it.ptr()));
        if (!v) break;
        py::object shifted = checked(PyNumber_Lshift(v.ptr(), i.ptr()));
        result = checked(PyNumber_Or(result.ptr(), shifted.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return result;
}

py::object convertIndexListToInt(Args& a) {
    py::object result = py::int_(0);
    py::object one = py::int_(1);
    py::object it = checked(PyObject_GetIter(a[0].ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object i = py::reinterpret_steal<py::object>(raw);
        py::object bit = checked(PyNumber_Lshift(one.ptr(), i.ptr()));
        result = checked(PyNumber_Or(result.ptr(), bit.ptr()));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return result;
}

py::object convertIntToIndexList(Args& a) {
    py::object value = nonnegative_int(a[0], "convertIntToIndexList");
    Py_ssize_t nbits;
    std::vector<uint8_t> bytes = le_bytes(value, nbits);
    py::list out;
    for (size_t k = 0; k < bytes.size() * 8; ++k)
        if ((bytes[k / 8] >> (k % 8)) & 1) out.append(py::int_(k));
    return out;
}

py::object coerce_list(py::handle list_, py::handle lower, py::handle upper) {
    long long lo, hi;
    if (plain_sequence(list_.ptr()) && small_int(lower.ptr(), lo) && small_int(upper.ptr(), hi)) {
        std::vector<double> values;
        std::vector<long long> ints;
        Uniform kind = classify(list_.ptr(), values, ints);
        // np.clip is max then min, so lower > upper gives upper; a NaN passes unchanged. A -0.0 at a bound
        // of 0 stays -0.0 in NumPy 2.1 and later and becomes 0.0 before: that list goes NumPy's own way.
        auto negative_zero = [](double v) { return v == 0 && std::signbit(v); };
        if (kind == Uniform::Floats && (lo == 0 || hi == 0) &&
            std::any_of(values.begin(), values.end(), negative_zero))
            kind = Uniform::Other;
        if (kind == Uniform::Ints) {
            py::list out(ints.size());
            for (size_t i = 0; i < ints.size(); ++i) {
                long long v = ints[i];
                if (v < lo) v = lo;
                if (v > hi) v = hi;
                PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), PyLong_FromLongLong(v));
            }
            return out;
        }
        if (kind == Uniform::Floats) {
            py::list out(values.size());
            for (size_t i = 0; i < values.size(); ++i) {
                double v = values[i];
                if (v < double(lo)) v = double(lo);
                if (v > double(hi)) v = double(hi);
                PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), PyFloat_FromDouble(v));
            }
            return out;
        }
    }
    return numpy().attr("array")(list_).attr("clip")(lower, upper).attr("tolist")();
}

py::object coerce(Args& a) { return coerce_list(a[0], a[1], a[2]); }

py::object adjustDataList(Args& a) {
    py::handle data = a[0], length = a[1], padding = a[2];
    long long want, front;
    // Every element may be a float zero of its own.
    if (small_int(length.ptr(), want) && want > 0)
        require_room(size_t(want) + (small_int(padding.ptr(), front) && front > 0 ? size_t(front) : 0),
                     sizeof(PyObject*) + sizeof(PyFloatObject));
    if (plain_sequence(data.ptr()) && small_int(length.ptr(), want) && small_int(padding.ptr(), front) && want >= 0 &&
        front >= 0 && want <= (1LL << 30) && front <= (1LL << 30)) {
        std::vector<double> values;
        std::vector<long long> ints;
        Uniform kind = classify(data.ptr(), values, ints);
        if (kind != Uniform::Other) {
            long long n = (long long)values.size();
            long long lead = n > want ? 0 : front;
            long long kept = n > want ? want : n;
            long long total = n > want ? want : front + want;
            py::object out = checked(PyList_New(Py_ssize_t(total)));
            auto make = [&](long long i) -> PyObject* {
                if (i < lead || i >= lead + kept) return kind == Uniform::Ints ? PyLong_FromLong(0) : PyFloat_FromDouble(0.0);
                size_t k = size_t(i - lead);
                return kind == Uniform::Ints ? PyLong_FromLongLong(ints[k]) : PyFloat_FromDouble(values[k]);
            };
            for (long long i = 0; i < total; ++i) PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), checked(make(i)).release().ptr());
            return out;
        }
    }
    // Anything else (nested lists, NumPy arrays, bools, huge ints, odd lengths) goes the host's way.
    py::object np = numpy();
    py::object arr = np.attr("array")(data);
    py::object n = py::int_(py::len(arr));
    if (n > py::reinterpret_borrow<py::object>(length)) {
        py::object cut = py::reinterpret_steal<py::object>(PySlice_New(nullptr, length.ptr(), nullptr));
        arr = arr[cut];
    } else {
        py::object behind = py::reinterpret_borrow<py::object>(length) - n;
        arr = np.attr("pad")(arr, py::make_tuple(padding, behind), "constant");
    }
    return arr.attr("tolist")();
}

}  // namespace vz::conv
