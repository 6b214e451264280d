// The checks class of the analog input block: constructors, argument checks, the two port mappings,
// the end of the stream at the product's close.
#include <pybind11/pybind11.h>

#include "blocks/ai/ai.h"
#include "blocks/ai/names.h"
#include "comm/views.h"
#include "module/gil.h"

namespace vz::ai {
namespace {

void require_int(py::handle v) {
    if (!PyLong_Check(v.ptr())) raise_error(nm::InputTypeNotCorrectError);
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Stores the settings both constructors share; the command codes are chosen by `ai_variable`.
void store_settings(Args& a) {
    Self self = a.self();
    self.attr("ai_dict") = a[1];
    self.attr("ai_max_rate") = a[2];
    self.attr("ai_ratio") = a[3];
    self.attr("ai_num_channels") = a[4];
    const int variable = PyObject_IsTrue(a[5].ptr());
    if (variable < 0) throw py::error_already_set();
    self.attr("ai_echo_cmd") = a.global(variable ? nm::READ_AI_ON_DEMAND_VARIABLE : nm::READ_AI_ON_DEMAND);
    self.attr("ai_strm_cmd") = a.global(variable ? nm::START_AI_STREAMING_VARIABLE : nm::START_AI_STREAMING);
}

}  // namespace

py::object empty_init(Args&) { return py::none(); }

py::object base_init(Args& a) {
    setup_stream(a);
    return py::none();
}

// The blocking module sets up the stream state after the settings; the async twin stores only these.
py::object module_init(Args& a) {
    store_settings(a);
    a.global("AIBased").attr("__init__")(a.self());
    return py::none();
}

py::object module_init_async(Args& a) {
    store_settings(a);
    return py::none();
}

py::object init_24bit(Args&) {
    py::print("AI24BitModule initialization");
    return py::none();
}

py::object get_port(Args& a) { return py::list(a.self().attr("ai_dict").attr("keys")()); }

py::object check_mode(Args& a) {
    require_int(a[1]);
    long m = PyLong_AsLong(a[1].ptr());
    if (PyErr_Occurred()) PyErr_Clear(), m = -1;
    if (m < 0 || m > 2) raise_error(nm::AIModeNotAvaliableError);
    return py::bool_(true);
}

py::object check_port(Args& a) {
    require_int(a[1]);
    if (!contains(a.self().attr("ai_dict"), a[1])) raise_error(nm::AIPortNotAvaliableError);
    return py::bool_(true);
}

py::object check_24bit_port(Args& a) {
    require_int(a[1]);
    if (!py_equal(a[1], py::int_(0))) raise_error(nm::AIPortNotAvaliableError);
    return py::bool_(true);
}

py::object check_chip_select(Args& a) {
    require_int(a[1]);
    long cs = PyLong_AsLong(a[1].ptr());
    if (PyErr_Occurred()) PyErr_Clear(), cs = -1;
    if (cs < 0 || cs > 2) raise_error(nm::AICSNotAvaliableError);
    return py::bool_(true);
}

// The rate shared by every enabled chip select; with none enabled there is no rate to share: the range
// error, not a division by zero.
py::object check_sampling_rate(Args& a) {
    py::handle rate = a[1];
    if (!PyLong_Check(rate.ptr()) && !PyFloat_Check(rate.ptr())) raise_error(nm::InputTypeNotCorrectError);
    py::object n = py::int_(py::len(a.self().attr("chip_select_bit")));
    if (py_equal(n, py::int_(0))) raise_error(nm::InputDataNotInRangeError);
    py::object max_rate = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(a.self().attr("ai_max_rate").ptr(), n.ptr()));
    if (!max_rate) throw py::error_already_set();
    if (py_compare(rate, max_rate, Py_GT)) raise_error(nm::AIRateNotVaildError);
    return py::bool_(true);
}

py::object change_port_to_index(Args& a) {
    py::object port = py::reinterpret_borrow<py::object>(a[1]);
    py::object cs = py::reinterpret_borrow<py::object>(a[2]);
    if (py_equal(port, py::int_(3))) return py::int_(6) + cs;
    return py::int_(3) * port + cs;
}

py::object get_pin_map_port(Args& a) {
    py::object cells = a.self().attr("ai_dict")[a[1]];
    py::list out;
    for (py::handle cell : cells) {
        py::object dport = py::reinterpret_borrow<py::object>(cell)[py::int_(0)];
        if (!contains(out, dport)) out.append(dport);
    }
    return out;
}

// Ends the decoding for good: the gate ends open, one marker goes to every data queue, and what the
// queues dropped that no read has reported is reported. Harmless when called again or on an object
// without a stream.
py::object ai_free(Args& a) {
    Self self = a.self();
    if (!end_block_and_own_streams(self, "ai_killed")) return py::none();
    auto s = any_core_of(self)->stream(k_stream_name);
    if (!s) return py::none();
    if (!s->freed()) {
        s->put_markers();
        Unlocked nogil;
        s->free();
    }
    for (size_t i = 0; i < s->ports(); ++i) report_overflow(a.global(nm::AIQueueOverflowWarning), *s, i, true);
    return py::none();
}

// The decoding runs natively as frames arrive; this method stands for the thread and returns at once.
py::object stream_thread_body(Args&) { return py::none(); }

}  // namespace vz::ai
