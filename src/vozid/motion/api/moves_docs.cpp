// The documentation texts of the moves, homing, capture and interpolation operations, in the layout of
// the other motion texts: a summary line, the parameters and the result.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "module/doc_layout.h"
#include "motion/api/moves.h"

namespace vz::motion {
namespace {

// One documented value: its name, its type as shown to the reader, and its description. The
// pointers are not owned; in this table they refer to string literals, which live as long as the
// program. A null name marks an unused slot.
struct Param {
    const char* name;
    const char* type;
    const char* text;
};

using Result = Param;

// One operation's text before layout. The table holds these as plain data, and build turns one
// into the finished string when moves_doc is asked for it.
struct Doc {
    // The lookup key, compared exactly and with case, so it has to be spelled as in the
    // operation's row.
    const char* op;
    const char* summary;  // without its full stop
    Result result;
    // Thirteen slots are just enough for the longest entry, Motion_cfgHelicalInterpo; a longer
    // parameter list needs a larger array. Slots an entry leaves out are zero-initialised, so
    // their null name tells build to skip them.
    Param params[13];
};

// The line break inside the text is expanded by indented, so the second sentence lines up under
// the first.
constexpr Param k_port{"port", "int", "Port number.\nSee the table of available ports of the different ZEL devices."};
constexpr Param k_axis{"axis", "{0, 1, 2, 3}", "Axis selector."};
// Only the type text of a two-valued argument; the meaning of 0 and 1 differs by parameter and
// belongs in its description.
constexpr const char* k_enable = "{0, 1}";
// Shared by the operations that report a status code. Entries that return a reading, a list or
// None spell out their own result instead.
constexpr Result k_status{"status", "int",
                          "Return 0 if executed successfully; return error code otherwise.\nSee the table of error "
                          "messages."};
// Shared by the circular, helical and linear entries. The speed of Motion_cfgAxisMove has its own
// text, because there the sign can choose the direction.
constexpr Param k_speed{"speed", "int", "Vector speed (pulse/s), not negative."};
// Motion_cfgAxisMove and Motion_overrideAxisAccel repeat this wording in their own entries, so a
// change here does not reach them.
constexpr Param k_accel{"accel", "int", "Acceleration (pulse/s^2), not negative."};
constexpr Param k_decel{"decel", "int", "Deceleration (pulse/s^2), not negative."};
constexpr Param k_point_x{"finish_point_x", "int or float", "Finish point of the x axis, relative (pulse)."};
constexpr Param k_point_y{"finish_point_y", "int or float", "Finish point of the y axis, relative (pulse)."};
constexpr Param k_center_x{"center_point_x", "int or float", "Centre point of the x axis, relative (pulse)."};
constexpr Param k_center_y{"center_point_y", "int or float", "Centre point of the y axis, relative (pulse)."};
constexpr Param k_dir{"dir", k_enable, "0: clockwise; 1: counter-clockwise."};

// The index counts from 0 while the names count from 1: axis_n(0) documents "axis1". The index is
// not checked and must be 0 to 3. The names are static, so the returned pointer stays valid after
// the call.
Param axis_n(int n) {
    static const char* const names[4] = {"axis1", "axis2", "axis3", "axis4"};
    return {names[n], "{0, 1, 2, 3}", "Axis selector."};
}
// The text speaks of the axis before it, so in the table each dest_n has to follow the axis_n of
// the same index directly.
Param dest_n(int n) {
    static const char* const names[4] = {"dest_posi1", "dest_posi2", "dest_posi3", "dest_posi4"};
    return {names[n], "int", "Destination of the axis before it (pulse)."};
}

// Order matters within an entry: parameters are printed as listed, so they should follow the order
// of the operation's signature. The order of the entries does not matter, as moves_doc searches by
// name and takes the first match. The entries built by axis_n and dest_n call ordinary functions,
// so the table may be filled only when the module loads; do not ask for a text from another file's
// static initialiser. The ranges given are only text and enforce nothing.
const Doc k_docs[] = {
    {"Motion_stop", "Stop the move of an axis", k_status,
     {k_port, k_axis, {"mode", k_enable, "0: decelerate and stop; 1: stop at once."}}},
    {"Motion_cfgAxisMove", "Configure the next move of an axis", k_status,
     {k_port, k_axis, {"mode", "{0, 1, 2}", "0: absolute position; 1: relative position; 2: velocity."},
      {"target_posi", "int", "Target position (pulse)."},
      {"velo", "int", "Speed (pulse/s); in velocity mode its sign gives the direction."},
      {"accel", "int", "Acceleration (pulse/s^2), not negative."},
      {"decel", "int", "Deceleration (pulse/s^2), not negative."}}},
    {"Motion_cfgBreakPoint", "Configure the breakpoint pulse output of an axis", k_status,
     {k_port, k_axis, {"mode", k_enable, "0: absolute position; 1: relative to the current logical position."},
      {"breakpoint_polarity", k_enable, "0: active low; 1: active high."},
      {"start_posi", "int", "Position at which the pulses start (pulse)."},
      {"pulse_width", "int", "Pulse width, 0 to 65535."},
      {"pulse_period", "int", "Pulse period, 0 to 65535."},
      {"pulse_number", "int", "Number of pulses, 0 to 65535."}}},
    {"Motion_cfgCapture", "Configure the position capture of an axis", k_status,
     {k_port, k_axis, {"capture_type", k_enable, "0: rising edge; 1: falling edge."},
      {"mode", k_enable, "0: logical position; 1: encoder position."}}},
    {"Motion_cfgCircularInterpo", "Configure a circular interpolation of two axes", k_status,
     {k_port, {"x_axis", "{0, 1, 2, 3}", "Axis of the x coordinate."},
      {"y_axis", "{0, 1, 2, 3}", "Axis of the y coordinate."}, k_center_x, k_center_y, k_point_x, k_point_y, k_dir,
      k_speed, k_accel, k_decel}},
    {"Motion_cfgFindRef", "Configure the reference search of an axis", k_status,
     {k_port, k_axis, {"search_type", "{0, 1, 2}", "0: home; 1: index; 2: limit."},
      {"search_dir", k_enable, "0: forward; 1: reverse."},
      {"search_velo", "int", "Search speed (pulse/s), not negative."},
      {"search_accle", "int", "Search acceleration and deceleration (pulse/s^2), not negative."},
      {"approach_velo_percent", "int or float", "Final approach speed in percent of the search speed."},
      {"en_reset_posi", k_enable, "1: reset the positions once the reference is found."},
      {"offset_posi", "int", "Offset move after the reference is found (pulse)."}}},
    {"Motion_cfgHelicalInterpo", "Configure a helical interpolation and wait for the helical calculation", k_status,
     {k_port, k_center_x, k_center_y, k_point_x, k_point_y, {"en_axis3", k_enable, "1: axis 2 takes part."},
      {"pitch_axis3", "int or float", "Pitch of axis 2 (pulse)."}, {"en_axis4", k_enable, "1: axis 3 takes part."},
      {"pitch_axis4", "int or float", "Pitch of axis 3 (pulse)."},
      {"rotation_number", "int or float", "Number of rotations."}, k_speed, k_dir,
      {"calculation_timeout", "int or float", "Limit of the wait for the helical calculation (ms)."}}},
    {"Motion_cfgJerkAndAccelMode", "Set the jerk and the acceleration profile of an axis for its next moves",
     {"result", "None", "Nothing is sent; the next move configuration of the axis writes them."},
     {k_port, k_axis, {"jerk", "int", "Jerk (pulse/s^3), not negative."},
      {"accel_mode", k_enable, "0: trapezoidal; 1: S-curve."}}},
    {"Motion_cfg2AxisLinearInterpo", "Configure a linear interpolation of two axes", k_status,
     {k_port, axis_n(0), dest_n(0), axis_n(1), dest_n(1), k_speed, k_accel, k_decel}},
    {"Motion_cfg3AxisLinearInterpo", "Configure a linear interpolation of three axes", k_status,
     {k_port, axis_n(0), dest_n(0), axis_n(1), dest_n(1), axis_n(2), dest_n(2), k_speed, k_accel, k_decel}},
    {"Motion_cfg4AxisLinearInterpo", "Configure a linear interpolation of four axes", k_status,
     {k_port, axis_n(0), dest_n(0), axis_n(1), dest_n(1), axis_n(2), dest_n(2), axis_n(3), dest_n(3), k_speed, k_accel,
      k_decel}},
    {"Motion_enableBreakPoint", "Switch the breakpoint output of an axis on or off", k_status,
     {k_port, k_axis, {"en_break", k_enable, "0: off; 1: on."}}},
    {"Motion_enableCapture", "Switch the position capture of an axis on or off", k_status,
     {k_port, k_axis, {"en_capture", k_enable, "0: off; 1: on."}}},
    {"Motion_findRef", "Start the reference search of an axis", k_status, {k_port, k_axis}},
    {"Motion_startCircularInterpo", "Start the configured circular interpolation", k_status, {k_port}},
    {"Motion_startHelicalInterpo", "Start the configured helical interpolation", k_status, {k_port}},
    {"Motion_startLinearInterpo", "Start the configured linear interpolation", k_status, {k_port}},
    {"Motion_startMultiAxisMove", "Start the configured moves of several axes together", k_status,
     {k_port, {"axis_list", "list of int", "Axes to start, each 0 to 3."}}},
    {"Motion_startSingleAxisMove", "Start the configured move of an axis", k_status, {k_port, k_axis}},
    {"Motion_overrideAxisPosi", "Change the target position of an axis", k_status,
     {k_port, k_axis, {"new_position", "int", "New target position (pulse)."}}},
    {"Motion_overrideAxisAccel", "Change the acceleration and deceleration of an axis", k_status,
     {k_port, k_axis, {"new_accel", "int", "Acceleration (pulse/s^2), not negative."},
      {"new_decel", "int", "Deceleration (pulse/s^2), not negative."}}},
    {"Motion_overrideAxisVelocity", "Change the speed of an axis; in velocity mode a new sign reverses it", k_status,
     {k_port, k_axis, {"new_velo", "int", "Speed (pulse/s)."}}},
    {"Motion_getHomeStatus", "Read the home input of an axis", {"status", "int", "0: inactive; 1: active."},
     {k_port, k_axis}},
    {"Motion_getLimitStatus", "Read the forward and reverse limit inputs of an axis",
     {"status", "list", "[forward, reverse], each 0: inactive; 1: active."}, {k_port, k_axis}},
    {"Motion_getMoveStatus", "Read whether the move of an axis is complete",
     {"status", "int", "0: moving; 1: complete."}, {k_port, k_axis}},
    {"Motion_readCapturePoint", "Read the captured position of an axis", {"position", "int", "Captured position."},
     {k_port, k_axis}},
    {"Motion_getLogicalPosi", "Read the logical position of an axis", {"position", "int", "Logical position."},
     {k_port, k_axis}},
    {"Motion_getEncoderPosi", "Read the encoder position of an axis", {"position", "int", "Encoder position."},
     {k_port, k_axis}},
    {"Motion_checkRef", "Read whether the reference search of an axis has ended",
     {"status", "int", "0: searching; 1: ended."}, {k_port, k_axis}},
    {"Motion_rstEncoderPosi", "Set the logical and encoder positions of an axis", k_status,
     {k_port, k_axis, {"encoder_posi", "int", "New position of both counters."}}},
};

// A text of several lines keeps the indentation of its first line.
std::string indented(const char* text) {
    std::string out;
    // Each line break is followed by 12 spaces and other characters are copied as they are. The
    // first line gets no indentation here, and a text without line breaks comes back unchanged.
    for (const char* p = text; *p; ++p) out += *p == '\n' ? std::string("\n            ") : std::string(1, *p);
    return out;
}

// Works in two passes: first it makes all the indented strings, then it collects pointers to them.
// Taking the pointers in the first pass would be wrong, because a growing vector moves its strings
// and a short string can carry its characters inside itself.
std::string build(const Doc& d, bool async) {
    std::vector<std::string> texts;
    // The scan covers all 13 slots and keeps those with a name; an operation with only a port
    // leaves one text.
    for (const Param& p : d.params)
        if (p.name) texts.push_back(indented(p.text));
    std::vector<DocItem> params;
    // Text i is paired with parameter i, which holds only while the named parameters fill the
    // front of the array without a gap. An empty slot in the middle would shift the later
    // descriptions onto the wrong names.
    for (size_t i = 0; i < texts.size(); ++i) params.push_back({d.params[i].name, d.params[i].type, texts[i].c_str()});
    // Kept in a local variable so that the pointer passed below stays valid during the layout
    // call.
    std::string result = indented(d.result.text);
    // The summary gets its ending here: "Stop the move of an axis" becomes "Stop the move of an
    // axis." or "Stop the move of an axis with async mode.", which is why the table leaves out the
    // full stop. The pointers handed over refer to local strings and end with this function; the
    // finished text is returned by value.
    return doc_layout(std::string(d.summary) + (async ? " with async mode." : "."), params,
                      {d.result.name, d.result.type, result.c_str()});
}

}  // namespace

// Finds the entry by a linear search, builds its text and keeps it, so the caller receives a
// pointer it must not free. The name must not be null, since it goes straight to strcmp.
const char* moves_doc(const char* op, bool async) {
    // A deque leaves its existing elements in place when one is added at the end, so pointers
    // given out earlier stay valid; a vector could move the strings. Each successful call adds a
    // new text, even for a name asked for before, so the plain and the async form of one operation
    // can exist side by side.
    static std::deque<std::string> texts;  // lives as long as the functions that carry it
    for (const Doc& d : k_docs)
        if (std::strcmp(d.op, op) == 0) return texts.emplace_back(build(d, async)).c_str();
    // Reached for the internal rows too, such as _Motion_writeVelocity, which have no entry in the
    // table; the caller has to allow for null.
    return nullptr;
}

}  // namespace vz::motion
