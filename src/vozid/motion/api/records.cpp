// The axis record, the interpolation records and the label tables, with their defaults in record order.
#include "motion/api/records.h"

#include <cstring>
#include <span>

namespace vz::motion {
namespace {

// Fills new settings records with their default values and builds the tables that translate
// settings between numbers and labels. The plain records are lists of name and number pairs that
// one helper writes as attributes of the Python object. The axis record also gets a motion_dict,
// built from a key array and a default array that share an index. The label array uses the same
// index, and from it the ini constructor derives a number-to-label map and its inverse for each
// two-state setting.
struct Field {
    const char* name;
    long value;
};

// Writes the fields in table order through normal attribute assignment. The first failure throws
// the pending Python error, and the fields before it stay set.
void set_fields(Self self, std::span<const Field> fields) {
    for (const Field& f : fields)
        if (PyObject_SetAttrString(self.ptr(), f.name, py::int_(f.value).ptr()) < 0) throw py::error_already_set();
}

// The axis record's plain settings; its motion_dict follows them.
constexpr Field k_axis_fields[] = {
    {"acceleration", 100000},      {"deceleration", 100000},       {"target_position", 0},
    {"encoder_position", 0},       {"velocity", 10000},            {"velocity_move_direction", 0},
    {"jerk", 1},                   {"search_velocity", 10000},     {"search_accerleration", 100000},
    {"acceleration_mode", 0},      {"operation_mode", 0},          {"stop_decl", 0},
    {"stop", 0},                   {"search_type", 0},             {"destinate_position", 0},
    {"capture_type", 0},           {"capture_mode", 0},            {"breakpoint_mode", 0},
    {"breakpoint_polarity", 1},    {"breakpoint_start_position", 0}, {"breakpoint_pulse_width", 0},
    {"breakpoint_pulse_period", 0}, {"breakpoint_pulse_number", 0},
};

// Defaults of the named settings, in the order of k_axis_keys; "Approach Velocity Percent" is the
// floating-point 20.0 and is set apart.
constexpr long k_axis_defaults[22] = {0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 20, 2000, 1, 0, 0, 0, 0};

// Each axis field starts with its own number, 0 to 3, and the matching dest field starts with that
// same number instead of zero.
constexpr Field k_linear_fields[] = {
    {"main_axis", 0},  {"main_dest", 0},   {"second_axis", 1},    {"second_dest", 1},
    {"third_axis", 2}, {"third_dest", 2},  {"fourth_axis", 3},    {"fourth_dest", 3},
    {"speed", 1000},   {"acceleration", 10000}, {"deceleration", 10000}, {"mode", 2},
};

constexpr Field k_circular_fields[] = {
    {"main_axis", 0},      {"second_axis", 1},     {"finish_point_x", 2}, {"finish_point_y", 3},
    {"center_point_x", 0}, {"center_point_y", 0},  {"speed", 1000},       {"acceleration", 10000},
    {"deceleration", 10000}, {"direction", 0},
};

constexpr Field k_helical_fields[] = {
    {"finish_point_axis1", 0}, {"finish_point_axis2", 0}, {"center_point_axis1", 0}, {"center_point_axis2", 0},
    {"circular_direction", 0}, {"circular_speed", 0},     {"enable_axis3", 1},       {"pitch_axis3", 0},
    {"enable_axis4", 0},       {"pitch_axis4", 0},        {"rotation_number", 0},    {"calculation_result", 0},
};

// The four label pairs of the two-state settings; zero takes the first label of its pair.
struct Labels {
    const char* of0;
    const char* of1;
};
// The two texts of a pair must differ, because inifile_init uses them as keys of the inverse map
// and equal texts would collapse into one entry.
constexpr Labels k_output{"Step/Dir(One Pulse)", "CW/CCW(Two Pulse)"};
constexpr Labels k_truth{"FALSE", "TRUE"};
constexpr Labels k_level{"Active Low", "Active High"};
constexpr Labels k_way{"Forward", "Reverse"};

// The label pair of each key of k_axis_keys; null for the two numeric settings.
constexpr const Labels* k_axis_labels[22] = {
    &k_output, &k_truth, &k_truth, &k_level, &k_level, &k_level, &k_truth, &k_truth, &k_truth, &k_level, &k_level,
    &k_level,  &k_way,   &k_way,   &k_truth, nullptr,  nullptr,  &k_level, &k_truth, &k_level, &k_truth, &k_level,
};

}  // namespace

// The position in this array ties a key to its default and its label pair, so inserting or moving
// a key means changing k_axis_defaults and k_axis_labels at the same index. For example, index 3
// is "Encoder A Polarity", with default 1 and the pair k_level, which reads as "Active High".
const char* const k_axis_keys[22] = {
    "Stepper Output",         "Inverse Motion Direction", "Inverse Encoder Direction", "Encoder A Polarity",
    "Encoder B Polarity",     "Encoder Z Polarity",       "Home Enable",               "Forward Enable",
    "Reverse Enable",         "Home Polarity",            "Forward Polarity",          "Reverse Polarity",
    "Initial Search Direction", "Final Approach Direction", "Enable Reset Position",   k_approach_key,
    k_offset_key,             "Servo On Polarity",        "Alarm Enable",              "Alarm Polarity",
    "Inposition Enable",      "Inposition Polarity",
};

py::object axis_init(Args& a) {
    set_fields(a.self(), k_axis_fields);
    // Made anew on every call, so each axis record owns its settings and a store into one leaves
    // the others alone.
    py::dict settings;
    for (size_t i = 0; i < std::size(k_axis_keys); ++i) {
        // Compares the text, so the float follows the key even if it moves within the array. The
        // defaults are held as long, hence the cast: 20 becomes 20.0, while "Offset Position"
        // stays the integer 2000.
        if (std::strcmp(k_axis_keys[i], k_approach_key) == 0)
            settings[k_axis_keys[i]] = py::float_(static_cast<double>(k_axis_defaults[i]));
        else
            settings[k_axis_keys[i]] = py::int_(k_axis_defaults[i]);
    }
    a.self().attr("motion_dict") = settings;
    // Python raises TypeError when an __init__ gives back anything but None.
    return py::none();
}

py::object linear_init(Args& a) {
    set_fields(a.self(), k_linear_fields);
    return py::none();
}

py::object circular_init(Args& a) {
    set_fields(a.self(), k_circular_fields);
    return py::none();
}

py::object helical_init(Args& a) {
    set_fields(a.self(), k_helical_fields);
    return py::none();
}

// Each key's inverse map is built right after its label map, by walking the label map.
py::object inifile_init(Args& a) {
    py::dict out, in;
    for (size_t i = 0; i < std::size(k_axis_keys); ++i) {
        const Labels* l = k_axis_labels[i];
        // The numeric settings, approach velocity and offset, get no entry in either map, so code
        // that looks up a label must handle those two keys separately.
        if (!l) continue;
        // Several keys share one Labels pair, but each gets its own dict, so changing the labels
        // of one key at run time does not alter another.
        py::dict labels;
        labels[py::int_(0)] = py::str(l->of0);
        labels[py::int_(1)] = py::str(l->of1);
        out[k_axis_keys[i]] = labels;
        py::dict inverse;
        // Swaps each pair: for "Home Polarity", 0 to "Active Low" and 1 to "Active High" become
        // "Active Low" to 0 and "Active High" to 1.
        for (auto [number, label] : labels) inverse[label] = number;
        in[k_axis_keys[i]] = inverse;
    }
    a.self().attr("ini_out_dict") = out;
    a.self().attr("ini_in_dict") = in;
    return py::none();
}

}  // namespace vz::motion
