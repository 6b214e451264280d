// Documentation texts of the public drive operations, as rows of summary, parameters and result.
#include "drive/docs.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "module/doc_layout.h"

namespace vz::drive {
namespace {

using Item = DocItem;

// One operation's text in parts. `op` is the exact name that doc_text searches for, and `params`
// lists only what is particular to the operation, since build() puts in the port and the timeout.
struct DocRow {
    const char* op;
    const char* summary;
    std::vector<Item> params;  // after `port`
    Item result;
};

// Shared by the operations that return only a status; each row holds its own copy.
const Item k_status{"status", "int", "Return 0 if executed successfully; return error code otherwise."};
// Opens the parameter list of every text, so no row repeats it.
const Item k_port{"port", "int", "Port number."};
// Closes the parameter list of every text. A row that listed it as well would show it twice.
const Item k_timeout{"timeout", "int, optional", "Specify an additional waiting time (sec) to set or get data."};
// Parameters appear in the text in the order they are listed, forward before reverse here.
const Item k_enable_items[] = {{"en_forward", "int", "0: disable, 1: enable."},
                               {"en_reverse", "int", "0: disable, 1: enable."}};

// The table is built on the first call and shared by reference afterwards; the language makes that
// first initialisation happen once, even with several threads. The rows are searched from the top,
// so if a name appeared twice only its first row would be used. A new operation needs a row here,
// or doc_text gives null for it.
const std::vector<DocRow>& rows() {
    static const std::vector<DocRow> k_rows = {
        {"Drive_open", "Open module on a given port.", {}, k_status},
        {"Drive_close", "Close module on a given port.", {}, k_status},
        {"Drive_start", "Start Drive.", {}, k_status},
        {"Drive_cfgAxisMove", "Configure operation mode, target position, velocity, acceleration and deceleration of move.",
         {{"mode", "int", "0: Absolute mode, 1: Relative mode, 2: Velocity mode."},
          {"target_posi", "int, optional", "Target position (counts or steps); the distance in relative mode."},
          {"velo", "int, optional", "Velocity (counts/s or steps/s); its sign gives the direction in velocity mode."},
          {"accel", "int, optional", "Acceleration (counts/s^2 or steps/s^2)."},
          {"decel", "int, optional", "Deceleration (counts/s^2 or steps/s^2)."}},
         k_status},
        {"Drive_cfgFindRef", "Configure the reference search.",
         {{"search_dir", "int", "0: forward, 1: reverse."},
          {"search_velo", "int, optional", "Search velocity (steps/s or counts/s)."},
          {"search_accle", "int, optional", "Search acceleration (steps/s^2 or counts/s^2)."},
          {"approach_velo_percent", "int or float, optional",
           "Velocity of the final approach, in percent of the search velocity."},
          {"en_reset_posi", "int, optional", "Reset the position at the reference. 0: no, 1: yes."},
          {"offset_posi", "int, optional", "Offset distance (steps or counts)."}},
         k_status},
        {"Drive_stop", "Stop Drive.", {{"mode", "int", "0: deceleration, 1: halt."}}, k_status},
        {"Drive_readCurrentVelocity", "Read current velocity.", {},
         {"velocity", "int", "Velocity (counts/s or steps/s)."}},
        {"Drive_readEncoderPosition", "Read encoder position and logical position.", {},
         {"position", "list of int", "Encoder position and logical position (counts or steps)."}},
        {"Drive_overrideVelocity", "Override instantaneous velocity.",
         {{"new_velocity", "int", "Velocity (counts/s or steps/s); its sign gives the direction in velocity mode."}},
         k_status},
        {"Drive_overridePosition", "Override new position.",
         {{"new_position", "int", "Target position (counts or steps)."}}, k_status},
        {"Drive_overrideAccel", "Override instantaneous accerleration / deceleration.",
         {{"new_accel", "int", "Acceleration (counts/s^2 or steps/s^2)."},
          {"new_decel", "int", "Deceleration (counts/s^2 or steps/s^2)."}},
         k_status},
        {"Drive_findReference", "Start the reference search.", {}, k_status},
        {"Drive_rstEncoderPosi", "Reset encoder position and logical position.",
         {{"encoder_posi", "int, optional", "Position (counts or steps), 0 by default."}}, k_status},
        {"Drive_cfgLimit", "Configure limit switches.",
         {k_enable_items[0], k_enable_items[1], {"limit_polarity", "int", "0: active low, 1: active high."}},
         k_status},
        {"Drive_cfgEncoder", "Configure encoder direction and position.",
         {{"encoder_dir", "int", "0: not inverse, 1: inverse."},
          {"encoder_posi", "int", "Position (counts or steps)."}},
         k_status},
        {"Drive_cfgEncoderDirection", "Configure encoder direction.",
         {{"encoder_dir", "int", "0: not inverse, 1: inverse."}}, k_status},
        {"Drive_cfgAxisDirection", "Configure axis direction.", {{"axis_dir", "int", "0: not inverse, 1: inverse."}},
         k_status},
        {"Drive_getAlarmStatus", "Get alarm status.", {},
         {"alarm_status", "int", "1 when the drive reports an alarm, 0 otherwise."}},
        {"Drive_getLimitStatus", "Get limit status.", {},
         {"limit_status", "list of int", "Left and right stop switch flags of the last register read."}},
        {"Drive_getMoveStatus", "Get move status.", {},
         {"move_status", "int", "1 when the move is complete, 0 otherwise."}},
        {"Drive_enableServoOn", "Servo on the singal.", {}, k_status},
        {"Drive_enableServoOff", "Servo off the singal.", {}, k_status},
    };
    return k_rows;
}

// Puts a row's full text together: the port, the row's own parameters, then the timeout.
// Drive_stop therefore lists port, mode, timeout, and Drive_open, which has no parameters of its
// own, lists port and timeout. The row itself is not changed, so the blocking and the async text
// can both be built from it.
std::string build(const DocRow& r, bool async) {
    // The coroutine's texts keep the `timeout` entry of the blocking ones.
    std::vector<Item> params{k_port};
    // Copied in after the port, in row order; an empty list adds nothing.
    params.insert(params.end(), r.params.begin(), r.params.end());
    params.push_back(k_timeout);
    // The async Drive_stop is the one operation whose summary differs from the blocking form; its
    // parameters and result are the same. strcmp compares the characters, since equal names need
    // not share an address.
    return doc_layout(async && std::strcmp(r.op, "Drive_stop") == 0 ? "Stop SVQJ." : r.summary, params, r.result);
}

}  // namespace

// The text for the operation `name`, in its blocking or async form. Each successful call builds
// and keeps another string, even for a name asked for before, so it is meant to be called once per
// function and form rather than on every use. `store` is changed without a lock, so calls must not
// overlap.
const char* doc_text(const char* name, bool async) {
    // A deque leaves its existing elements in place when one is added at the end, so pointers
    // handed out earlier stay valid. A vector would move its strings as it grew, and a short
    // string kept inside the object would take its characters to a new address.
    static std::deque<std::string> store;  // texts live as long as the process, as the functions do
    // A plain scan is enough for a table this small.
    for (const DocRow& r : rows())
        if (std::strcmp(r.op, name) == 0) return store.emplace_back(build(r, async)).c_str();
    // A name without a row gives null rather than an empty text, so the caller has to allow for
    // it.
    return nullptr;
}

}  // namespace vz::drive
