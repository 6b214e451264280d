// The documentation texts of the public configuration operations, built in one layout: a summary line,
// the parameters and the returned status; the coroutine's summary adds "with async mode".
#include "motion/api/docs.h"
#include "motion/api/moves.h"

#include <cstring>
#include <deque>
#include <string>

namespace vz::motion {
namespace {

// Builds the documentation text of an operation on request from a constant table. motion_doc looks
// the operation up by its blocking name and has build lay the entry out; build uses add_lines to
// indent the longer texts. The finished text is kept in static storage, because the caller
// receives only a pointer into it. A name that the table does not hold is handed on to moves_doc,
// whose answer is returned unchanged.
struct Param {
    const char* name;
    const char* type;
    const char* text;
};

// The parameter list has no count: the first entry with a null name ends it. Motion_cfgAxis fills
// all six places and so has no such end mark, which is why build also stops at the end of the
// array. An operation with more parameters needs a larger array.
struct Doc {
    const char* op;
    const char* summary;  // without its full stop
    Param params[6];
};

// The newline splits the description into two lines, which add_lines indents separately.
constexpr Param k_port{"port", "int", "Port number.\nSee the table of available ports of the different ZEL devices."};
constexpr Param k_axis{"axis", "{0, 1, 2, 3}", "Axis selector."};
constexpr const char* k_enable = "{0, 1}";

const Doc k_docs[] = {
    {"Motion_openCfgFile", "Open a motion configuration file",
     {{"filename", "str", "Name of an existing file that ends in \".ini\"."}}},
    {"Motion_saveCfgFile", "Save the signal settings of the four axes to the open configuration file", {}},
    {"Motion_loadCfgFile", "Load the signal settings of the four axes from the open configuration file and send "
                           "them to port 0",
     {}},
    {"Motion_close", "Close a motion port", {k_port}},
    {"Motion_open", "Open a motion port", {k_port}},
    {"Motion_cfgAlarm", "Configure the alarm input of an axis",
     {k_port, k_axis, {"en_alarm", k_enable, "0: disable; 1: enable."},
      {"alarm_polarity", k_enable, "0: active low; 1: active high."}}},
    {"Motion_cfgAxis", "Configure the pulse output, the directions and the servo-on polarity of an axis",
     {k_port, k_axis, {"stepper_output", k_enable, "0: step and direction (one pulse); 1: CW/CCW (two pulses)."},
      {"axis_dir", k_enable, "Motion direction. 0: CW; 1: CCW."},
      {"encoder_dir", k_enable, "Encoder direction. 0: CW; 1: CCW."},
      {"servo_on_polarity", k_enable, "Level of the servo-on output. 0: active low; 1: active high."}}},
    {"Motion_cfgEncoder", "Configure the polarity of the encoder Z input of an axis",
     {k_port, k_axis, {"encoder_z_polarity", k_enable, "0: active low; 1: active high."}}},
    {"Motion_cfgHome", "Configure the home input of an axis",
     {k_port, k_axis, {"en_home", k_enable, "0: disable; 1: enable."},
      {"home_polarity", k_enable, "0: active low; 1: active high."}}},
    {"Motion_cfgInposi", "Configure the in-position input of an axis",
     {k_port, k_axis, {"en_inposi", k_enable, "0: disable; 1: enable."},
      {"inposi_polarity", k_enable, "0: active low; 1: active high."}}},
    {"Motion_cfgLimit", "Configure the forward and reverse limit inputs of an axis",
     {k_port, k_axis, {"en_forward", k_enable, "Forward limit. 0: disable; 1: enable."},
      {"en_reverse", k_enable, "Reverse limit. 0: disable; 1: enable."},
      {"limit_polarity", k_enable, "Both limits. 0: active low; 1: active high."}}},
    {"Motion_enableServoOn", "Switch the servo of an axis on", {k_port, k_axis}},
    {"Motion_enableServoOff", "Switch the servo of an axis off", {k_port, k_axis}},
};

// Appends the text line by line, each with the indent in front and a newline behind, so "a\nb"
// becomes two indented lines. An empty text adds nothing.
void add_lines(std::string& out, const char* text, const char* indent) {
    for (const char* p = text; *p;) {
        const char* end = std::strchr(p, '\n');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        out.append(indent).append(p, n).append("\n");
        // Steps over the newline only where one was found; after the last line p must stop on the
        // terminating zero, not beyond it.
        p += n + (end ? 1 : 0);
    }
}

std::string build(const Doc& d, bool async) {
    const char* in = "        ";
    std::string s = std::string("\n") + in + d.summary + (async ? " with async mode." : ".") + "\n\n";
    // An operation without parameters, such as Motion_saveCfgFile, goes straight from its summary
    // to the returned status.
    if (d.params[0].name) {
        s += std::string(in) + "Parameters\n" + in + "----------\n";
        for (const Param& p : d.params) {
            if (!p.name) break;
            s += std::string(in) + p.name + " : " + p.type + "\n";
            add_lines(s, p.text, "            ");
        }
        s += "\n";
    }
    s.append(in).append("Returns\n").append(in).append("-------\n").append(in).append("status : int\n");
    add_lines(s, "Return 0 if executed successfully; return error code otherwise.\nSee the table of error messages.",
              "            ");
    // The text ends with the bare indent, as an indented docstring does before its closing quotes.
    return s + in;
}

}  // namespace

const char* motion_doc(const char* op, bool async) {
    // A deque does not move its elements when it grows at the end, so pointers returned earlier
    // stay valid. A vector could move the strings and break them.
    static std::deque<std::string> texts;  // lives as long as the functions that carry it
    for (const Doc& d : k_docs)
        if (std::strcmp(d.op, op) == 0) return texts.emplace_back(build(d, async)).c_str();
    return moves_doc(op, async);
}

}  // namespace vz::motion
