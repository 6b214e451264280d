// One request on a checked port: generation settings and getters, enabled channels and waveform forms,
// the streaming controls and the output buffer, each a row of data for one body.
#include "blocks/ao/names.h"
#include "blocks/ao/ops.h"
#include "blocks/arg_checks.h"
#include "blocks/wire.h"
#include "comm/request_frames.h"
#include "comm/link.h"
#include "foundation/sizes.h"

namespace vz::ao {
namespace {

constexpr long k_cs = 0;  // the chip-select byte of the channel and buffer requests

bool answers_none(const Call& c) { return product_of(c) == Product::Tizo; }

py::object checked_port(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    c.self().attr(nm::_checkAOPort)(port);
    return port;
}

py::object checked(Call& c, const Name& check, const char* param) {
    py::object v = py::reinterpret_borrow<py::object>(c.arg(param));
    c.self().attr(check)(v);
    return v;
}

// ---- what a request adds after the port
void nothing(Call&, py::list&) {}
void add_cs(Call&, py::list& out) { out.append(py::int_(k_cs)); }
void add_mode(Call& c, py::list& out) { put_u8(out, checked(c, nm::_checkAOMode, "mode")); }
void add_span(Call& c, py::list& out) { put_u8(out, checked(c, nm::_checkAOSpan, "span")); }
void add_rate(Call& c, py::list& out) {
    put_f32(out, number_of(checked(c, nm::_ckeckAOSamplingRate, "sampling_rate")));
}
// A count outside 32 bits is refused with the range error rather than wrapped.
void add_num_samples(Call& c, py::list& out) {
    py::handle n = c.arg("num_samples");
    require_int(n);
    put_u32(out, n);
}
void add_form(Call& c, py::list& out) {
    py::object channel = checked(c, nm::_checkAOChannel, "channel");
    py::object form = checked(c, nm::_checkAOForm, "form");
    out.append(py::int_(k_cs));
    put_u8(out, channel);
    put_u8(out, form);
}
void add_form_param(Call& c, py::list& out) {
    py::object channel = checked(c, nm::_checkAOChannel, "channel");
    static const char* const k_params[] = {"amplitude", "offset", "frequency", "phase", "duty_cycle"};
    for (const char* p : k_params) require_number(c.arg(p));
    out.append(py::int_(k_cs));
    put_u8(out, channel);
    for (const char* p : k_params) put_f32(out, number_of(c.arg(p)));
}
// The count byte goes out as given and the values unchecked against the voltage limits; only a count
// that no byte can carry is refused, and values that no frame can carry, before they are converted.
void add_values(Call& c, py::list& out) {
    py::object count = checked(c, nm::_checkAONumOfValues, "num_of_val");
    if (is_negative(count)) raise_error(nm::InputDataNotInRangeError);
    constexpr Py_ssize_t k_max_values = (k_max_payload - 3) / 4;  // after the port, chip-select and count
    py::handle list = c.arg("value_list");
    if (length_if_sized(list) > k_max_values) raise_error(nm::InputDataNotInRangeError);
    py::list values;
    Py_ssize_t taken = 0;
    for (py::handle v : py::iter(list)) {
        if (++taken > k_max_values) raise_error(nm::InputDataNotInRangeError);
        put_f32(values, number_of(v));
    }
    out.append(py::int_(k_cs));
    put_u8(out, count);
    for (py::handle b : values) out.append(b);
}

// ---- what a reply gives
py::object status_at_1(Call&, py::handle r) { return reply_status(r, 1); }
py::object status_at_3(Call&, py::handle r) { return reply_status(r, 3); }
py::object byte_1(Call&, py::handle r) { return py::int_(reply_byte(r, 1)); }
py::object byte_2(Call&, py::handle r) { return py::int_(reply_byte(r, 2)); }
// The mode, then the rate in every byte after it: a reply of other than six bytes carries no rate.
py::object mode_and_rate(Call& c, py::handle r) {
    Py_ssize_t n = reply_length(r, 6);
    if (n != 6) global(c, nm::convert4U8ToF32)(reply_slice(r, 2, n));  // refuses other than four bytes
    py::list info;
    info.append(py::int_(reply_byte(r, 1)));
    info.append(py::float_(reply_f32(r, 2)));
    return info;
}
py::object samples_and_mask(Call&, py::handle r) {
    py::list out;
    out.append(py::int_(reply_u32(r, 1)));
    out.append(py::int_(reply_byte(r, 5)));
    return out;
}
py::object counters(Call&, py::handle r) {
    py::list out;
    out.append(py::int_(reply_u32(r, 1)));
    out.append(py::int_(reply_u32(r, 5)));
    return out;
}

}  // namespace

const Exchange k_set_mode{nm::SET_AO_MODE, add_mode, status_at_1};
const Exchange k_set_sampling_rate{nm::SET_AO_SAMPLING_RATE, add_rate, status_at_1};
const Exchange k_set_num_samples{nm::SET_AO_NUM_SAMPLES, add_num_samples, status_at_1};
const Exchange k_set_span{nm::SET_AO_SPAN, add_span, status_at_1};
const Exchange k_get_mode{nm::GET_AO_MODE, nothing, byte_1};
const Exchange k_get_state{nm::GET_AO_STATE, nothing, byte_1};
const Exchange k_get_enable_channels{nm::GET_AO_ENABLED_CHANNELS, add_cs, byte_2};
const Exchange k_set_form{nm::SET_AO_FORM, add_form, status_at_3};
const Exchange k_set_form_param{nm::SET_AO_FORM_PARAM, add_form_param, status_at_3};
const Exchange k_open_streaming{nm::OPEN_AO_STREAMING, nothing, mode_and_rate};
const Exchange k_stop_streaming{nm::STOP_AO_STREAMING, nothing, status_at_1};
const Exchange k_close_streaming{nm::CLOSE_AO_STREAMING, nothing, status_at_1};
const Exchange k_push_to_buffer{nm::SET_AO_PUSH_TO_BUFFER, add_values, status_at_1};
const Exchange k_initial_buffer{nm::INIT_AO_BUFFER, nothing, samples_and_mask};
const Exchange k_get_counters{nm::GET_AO_COUNTERS, nothing, counters};

Op exchange(Call& c) {
    const Exchange& x = c.row<Exchange>();
    if (answers_none(c)) co_return py::none();
    py::object port = checked_port(c);
    py::list out;
    put_u8(out, port);
    x.request(c, out);
    py::object reply = co_await echo(c, global(c, x.cmd), out);
    co_return x.reply(c, reply);
}

// The device answers the start with frames of its own, which nothing reads; no reply is awaited.
Op start_streaming(Call& c) {
    if (answers_none(c)) co_return py::none();
    py::object port = checked_port(c);
    py::list out;
    put_u8(out, port);
    co_await send_only(c, global(c, nm::START_AO_STREAMING), out);
    co_return py::int_(0);
}

Op check_push_port(Call& c) {
    if (answers_none(c)) co_return py::none();
    checked_port(c);
    co_return py::int_(0);
}

// On the slot product the port is a slot number, counted from 1, as for the writes.
Op set_enable_channels(Call& c) {
    py::object port = py::reinterpret_borrow<py::object>(c.arg("port"));
    if (product_of(c) == Product::Tizo && PyLong_Check(port.ptr())) port = global(c, nm::changeToTizoPort)(port);
    c.self().attr(nm::_checkAOPort)(port);
    py::handle channels = c.arg("channel_list");
    require_list(channels);
    unsigned long mask = 0;
    for (py::handle ch : channels) {
        c.self().attr(nm::_checkAOChannel)(ch);
        mask |= 1UL << PyLong_AsLong(ch.ptr());
    }
    py::list out;
    put_u8(out, port);
    out.append(py::int_(k_cs));
    out.append(py::int_(mask));
    py::object reply = co_await echo(c, global(c, nm::SET_AO_ENABLED_CHANNELS), out);
    co_return reply_status(reply, 1);
}

}  // namespace vz::ao
