// The class statements of the analog output block: bases, member order and defaults.
#include "blocks/ao/register.h"

#include "blocks/ao/ops.h"

namespace vz {
namespace {

using namespace vz::ao;

// The rows with these flags spell timeout in their own parameter string; each is paired with a
// k_async_only row of the same name that takes the port alone.
constexpr unsigned k_timeout_required = k_blocking_only | k_no_timeout;  // "port, timeout" without a default

// The data pointer is untyped and is read back by c.row<Exchange>(), so a row whose body is
// exchange must pass an Exchange. The row keeps only the address, so the object must have static
// storage. Bodies that read no row leave it null.
Row op(const char* name, const char* params, OpBody body, const void* data = nullptr, unsigned flags = 0,
       const char* async_name = nullptr) {
    return Row{name, params, body, data, nullptr, flags, async_name};
}

// Registered once, in AOBased, and inherited by both module classes. The operations find these by
// name on self, so renaming a row means changing its entry in names.h too.
const Row k_checks[] = {
    plain("__init__", "", empty_init),
    plain("AO_getPort", "", get_port),
    plain("_AO_getPinMapPort", "ao_port", get_pin_map_port),
    plain("_checkAOChannel", "channel", check_channel),
    plain("_checkAOForm", "form", check_form),
    plain("_checkAOMode", "mode", check_mode),
    plain("_checkAOPort", "port", check_port),
    plain("_ckeckAOSamplingRate", "rate", check_sampling_rate),
    plain("_checkAOSpan", "span", check_span),
    plain("_checkAONumOfValues", "value", check_num_of_values),
};

// The order of the parameters matters: module_init stores a[1] to a[5] by position under its own
// list of names, so ao_volt_min must stay second and ao_rate fifth.
const Row k_init[] = {plain("__init__", "ao_dict, ao_volt_min, ao_volt_max, ao_channel, ao_rate", module_init)};

// AO_startStreaming takes no time-out because start_streaming only sends and waits for no reply.
const Row k_head[] = {
    op("AO_open", "port", open),
    op("AO_close", "port", close),
    op("AO_openStreaming", "port", exchange, &k_open_streaming),
    op("AO_startStreaming", "port", start_streaming, nullptr, k_no_timeout),
    op("AO_closeStreaming", "port", exchange, &k_close_streaming),
    op("AO_pushToBuffer", "port, num_of_val, value_list", exchange, &k_push_to_buffer, 0, "AO_pushToBuffer"),
};
// The getters whose blocking form wants its time-out; two of their coroutines keep the blocking name.
const Row k_enabled[] = {
    op("AO_getEnableChannels", "port, timeout", exchange, &k_get_enable_channels, k_timeout_required),
    op("AO_getEnableChannels", "port", exchange, &k_get_enable_channels, k_async_only, "AO_getEnableChannels"),
};
// Kept apart from k_enabled because the two module classes list these groups in opposite orders.
// Both rows of a pair point to the same Exchange, so the blocking and async forms send the same
// request and read the reply alike.
const Row k_mode_state[] = {
    op("AO_getMode", "port, timeout", exchange, &k_get_mode, k_timeout_required),
    op("AO_getMode", "port", exchange, &k_get_mode, k_async_only),
    op("AO_getState", "port, timeout", exchange, &k_get_state, k_timeout_required),
    op("AO_getState", "port", exchange, &k_get_state, k_async_only, "AO_getState"),
};
// _AO_pushToBuffer only checks the port and sends nothing; the values go out through
// AO_pushToBuffer. The last row writes ao:: in full because vz has a check_pin_state of its own.
const Row k_tail[] = {
    op("AO_getValues", "port", get_values),
    op("AO_setEnableChannels", "port, channel_list", set_enable_channels),
    op("AO_setForm", "port, channel, form", exchange, &k_set_form),
    op("AO_setFormParam", "port, channel, amplitude, offset, frequency, phase=0, duty_cycle=0.5", exchange,
       &k_set_form_param),
    op("AO_setMode", "port, mode", exchange, &k_set_mode),
    op("AO_setNumSamples", "port, num_samples", exchange, &k_set_num_samples),
    op("AO_setSamplingRate", "port, sampling_rate", exchange, &k_set_sampling_rate),
    op("AO_writeOneChannel", "port, channel, value", write_one_channel),
    op("AO_writeAllChannels", "port, value_list", write_all_channels),
    op("_AO_getCounters", "port", exchange, &k_get_counters),
    op("_AO_initialBuffer", "port", exchange, &k_initial_buffer),
    op("_AO_pushToBuffer", "port", check_push_port),
    op("_AO_setSpan", "port, span", exchange, &k_set_span),
    op("_AO_stopStreaming", "port", exchange, &k_stop_streaming),
    op("_checkAOPinState", "port, allow_state", ao::check_pin_state),
};

}  // namespace

// AOBased comes first because the other two name it as a base. Within a class the tables are given
// in member order, so moving a table moves its members.
void bind_ao_classes(py::dict ns) {
    register_classes(ns, {
        {"AOBased", {}, nullptr, Form::Plain, {k_checks}},
        {"AOModule_async", {"Packet_async", "AOBased"}, nullptr, Form::Async, {k_init, k_head, k_mode_state, k_enabled, k_tail}},
        {"AOModule", {"Packet", "AOBased"}, nullptr, Form::Blocking, {k_init, k_head, k_enabled, k_mode_state, k_tail}},
    });
}

}  // namespace vz
