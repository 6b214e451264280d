// On-demand reads (16-bit samples and the 24-bit currents) and the acquisition settings of a port.
#include <algorithm>

#include "blocks/ai/ai.h"
#include "blocks/ai/names.h"

namespace vz::ai {
namespace {

template <class... F>
py::list payload_of(const F&... fields) {
    py::list data;
    (data.append(fields), ...);
    return data;
}

}  // namespace

// One request per enabled chip select, one after another; the values of all of them in one list.
Op read_on_demand(Call& c) {
    Self self = c.self();
    py::object port = checked_port(c);
    const long long channels = index_of(self.attr("ai_num_channels"));
    const double ratio = real_of(self.attr("ai_ratio"));
    py::list result;
    for (py::handle cs : py::list(self.attr("chip_select_bit"))) {
        py::object cmd = self.attr("ai_echo_cmd");
        py::list data = payload_of(port);
        if (py_equal(cmd, global(c, nm::READ_AI_ON_DEMAND))) data.append(cs);
        py::object reply = co_await echo(c, cmd, data);
        // No frame carries more than 32765 channel values: a larger count is a reply too short.
        reply_length(reply, 2 + 2 * std::clamp<long long>(channels, 0, 1 << 20));
        for (long long i = 0; i < channels; ++i) result.append(volts_of(ratio, static_cast<unsigned>(reply_u16(reply, 2 + 2 * i))));
    }
    co_return result;
}

// Eight unsigned 24-bit values, -50 at 0 and +50 at full scale, rounded to 3 places.
Op read_24bit(Call& c) {
    py::handle port = c.arg("port");
    c.self().attr(nm::_checkAI24BitPort)(port);
    py::object reply = co_await echo(c, global(c, nm::READAI24BIT), payload_of(port, py::int_(255)));
    reply_length(reply, 26);
    py::list result;
    for (int i = 0; i < 8; ++i) {
        const unsigned long raw = (reply_u16(reply, 2 + 3 * i) << 8) | static_cast<unsigned long>(reply_byte(reply, 4 + 3 * i));
        result.append(py::float_(round_places(-50.0 + static_cast<double>(raw) * 50.0 / 8388608.0, 3)));
    }
    co_return result;
}

Op set_mode(Call& c) {
    py::object port = checked_port(c);
    c.self().attr(nm::_checkAIMode)(c.arg("mode"));
    py::object reply = co_await echo(c, global(c, nm::SET_AI_MODE), payload_of(port, c.arg("mode")));
    co_return reply_status(reply, 1);
}

// The count is tested before the port.
Op set_num_samples(Call& c) {
    py::object port = device_port(c, c.arg("port"));
    if (!PyLong_Check(c.arg("num_samples").ptr())) raise_error(nm::InputTypeNotCorrectError);
    c.self().attr(nm::_checkAIPort)(port);
    py::list data = payload_of(port);
    put_u32(data, c.arg("num_samples"));
    py::object reply = co_await echo(c, global(c, nm::SET_AI_NUM_SAMPLES), data);
    co_return reply_status(reply, 1);
}

Op set_sampling_rate(Call& c) {
    py::object port = checked_port(c);
    py::handle rate = c.arg("sampling_rate");
    c.self().attr(nm::_ckeckAISamplingRate)(rate);
    py::list data = payload_of(port);
    put_f32(data, real_of(rate));
    py::object reply = co_await echo(c, global(c, nm::SET_AI_SAMPLING_RATE), data);
    co_return reply_status(reply, 1);
}

// Every chip select must be valid before anything is stored or sent. A chip select the product keeps
// no sample queue for is still accepted: on-demand reads ask the device for it, and only the streaming
// read, which has nowhere to take its samples from, refuses it. The object keeps a copy of the list,
// so a later change to the caller's list does not change what is read.
Op enable_cs(Call& c) {
    Self self = c.self();
    py::object port = checked_port(c);
    PyObject* copy = PySequence_List(c.arg("chip_select").ptr());
    if (!copy) throw py::error_already_set();
    py::list chosen = py::reinterpret_steal<py::list>(copy);
    unsigned long mask = 0;
    for (py::handle cs : chosen) {
        self.attr(nm::_checkAIChipSelect)(cs);
        const long long bit = index_of(cs);
        if (bit < 0 || bit > 7) raise_error(nm::AICSNotAvaliableError);
        mask |= 1UL << bit;
    }
    self.attr("chip_select_bit") = chosen;
    py::object reply = co_await echo(c, global(c, nm::SET_AI_ENABLED_CS), payload_of(port, py::int_(mask)));
    co_return reply_status(reply, 1);
}

}  // namespace vz::ai
