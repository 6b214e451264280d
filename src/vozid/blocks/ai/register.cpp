// The class statements of the analog input block: bases, member order and defaults.
#include "blocks/ai/register.h"

#include "blocks/ai/ai.h"
#include "module/defs.h"

namespace vz {
namespace {

using namespace vz::ai;

// Turns tables of rows into Python classes: a row ties a Python name and its parameters to a
// native body. The plain rows name ordinary functions; the operation tables name coroutines, and
// the same table serves a blocking and an async class, with the Form telling them apart. AIBased
// is defined first, as the other four classes name it as a base.
const Row k_base_init[] = {plain("__init__", "", base_init)};
const Row k_open_close[] = {
    {"AI_open", "port", ai_open},
    {"AI_close", "port", ai_close},
};
// _AI_changePortToIndex must agree with the key order in setup_stream: port 3 with chip select 1
// gives 6 + 1 = 7, the eighth key.
const Row k_checks[] = {
    plain("AI_getPort", "", get_port),
    plain("_checkAIMode", "mode", check_mode),
    plain("_checkAIPort", "port", check_port),
    plain("_checkAI24BitPort", "port", check_24bit_port),
    plain("_checkAIChipSelect", "cs", check_chip_select),
    plain("_ckeckAISamplingRate", "sampling_rate", check_sampling_rate),
    plain("_AI_changePortToIndex", "port, cs", change_port_to_index),
    plain("_AI_getPinMapPort", "ai_port", get_pin_map_port),
    {.name = "_AI_free", .doc = "Free AI port.", .body = ai_free},
    plain("_AIStreamThread", "data_queue_list, signal_queue_list", stream_thread_body),
};

// Order matters: store_settings reads these by position, from a[1] for ai_dict to a[5] for
// ai_variable.
constexpr const char* k_module_params = "ai_dict, ai_max_rate, ai_ratio, ai_num_channels, ai_variable";
const Row k_module_init[] = {plain("__init__", k_module_params, module_init)};
const Row k_module_init_async[] = {plain("__init__", k_module_params, module_init_async)};
// The delay is in seconds and applies per missing sample: a blocking read of 10 rows from one
// silent chip select waits about 10 * 0.005 = 0.05 s and returns ten empty lists.
const Row k_head[] = {
    {"AI_start", "port", ai_start},
    {"AI_stop", "port", ai_stop},
    {"AI_readOnDemand", "port", read_on_demand},
    {"AI_readStreaming", "port, num_samples, delay=0.005", read_streaming, nullptr, nullptr, k_no_timeout},
    {"AI_setMode", "port, mode", set_mode},
    {"AI_setNumSamples", "port, num_samples", set_num_samples},
    {"AI_setSamplingRate", "port, sampling_rate", set_sampling_rate},
};
// Kept apart because its place differs: before k_middle in AIModule, after it in AIModule_async.
// Chip selects [0, 2] are sent as mask 5.
const Row k_enable_cs[] = {{"AI_enableCS", "port, chip_select=[0]", enable_cs}};
const Row k_middle[] = {
    {"_checkAIPinState", "port, allow_state", check_pin_state},
    {"_AI_clearBufferStatus", "port", clear_buffer_status},
    {"_AI_openStreaming", "port", open_streaming},
    {"_AI_startStreaming", "port", start_streaming},
};
const Row k_tail[] = {{"_AI_readBufferStatus", "port", read_buffer_status}};

// Neither 24-bit constructor runs AIBased.__init__; read_24bit uses no chip-select list or sample
// queue.
const Row k_24bit_init[] = {plain("__init__", "", init_24bit)};
const Row k_24bit_init_async[] = {plain("__init__", "", empty_init)};
const Row k_24bit_read[] = {{"AI_readOnDemand", "port", read_24bit}};

}  // namespace

void bind_ai_classes(py::dict ns) {
    // The checks class carries the open and close operations in both forms.
    ClassDef based{"AIBased", {}, nullptr, {}};
    add_rows(based.members, k_base_init, Form::Plain);
    add_rows(based.members, k_open_close, Form::Blocking);
    add_rows(based.members, k_open_close, Form::Async);
    add_rows(based.members, k_checks, Form::Plain);
    def_class(ns, based);
    register_classes(ns, {
        {"AI24BitModule_async", {"Packet_async", "AIBased"}, nullptr, Form::Async, {k_24bit_init_async, k_24bit_read}},
        {"AIModule_async", {"Packet_async", "AIBased"}, nullptr, Form::Async,
         {k_module_init_async, k_head, k_middle, k_enable_cs, k_tail}},
        {"AI24BitModule", {"Packet", "AIBased"}, nullptr, Form::Blocking, {k_24bit_init, k_24bit_read}},
        {"AIModule", {"Packet", "AIBased"}, nullptr, Form::Blocking,
         {k_module_init, k_head, k_enable_cs, k_middle, k_tail}},
    });
}

}  // namespace vz
