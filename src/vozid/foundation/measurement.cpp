// The multimeter reading record: decodes one 14-byte reading frame into mode, value, unit and flags.
#include "module/steps.h"

#include <utility>

namespace vz {
namespace {

// Decodes a meter frame once, at construction, into a Python dict stored as `_data` on the
// instance. `measurement_init` fills that dict by looking the frame's mode, range and display text
// up in tables held as class data, then unpacking the flag bits. The properties do no decoding:
// each is a `get` instance that reads the entry named by its `k_props` row. `to_text` goes through
// those properties, so printed values match what scripts read. `bind_measurement` puts the tables,
// properties and methods into one class definition.
struct Prop {
    const char* name;
    // May differ from `name`: the `value` property reads entry "decimal", and `progress` reads
    // "progres". Renaming an entry means changing the writer in `measurement_init` too.
    const char* key;  // entry of `_data`
    const char* annotations;
    const char* doc;
};

constexpr const char* k_text = "{'return': 'unicode'}";
constexpr const char* k_bool = "{'return': bool}";
constexpr const char* k_decimal = "{'return': decimal}";

constexpr Prop k_props[] = {
    {"binary", "binary", "{'return': 'bytes'}", " original binary data from DMM "},
    {"mode", "mode", k_text, " mode "},
    {"range", "range", k_text, " range - internal to device "},
    {"display", "display", k_text, "displayed number as string "},
    {"overload", "overload", k_bool, " device is in overload condition - like measuring resistance on open leads "},
    {"display_decimal", "display_decimal", k_decimal,
     " displayed number as decimal - may be decimal.Overflow() in overload condition "},
    {"display_unit", "display_unit", k_text, " displayed unit including exponent - e.g. mV "},
    {"unit", "unit", k_text, " physical unit of the measurement - e.g. V "},
    {"value", "decimal", k_decimal, " decimal representation - e.g. 200mV => 0.2V "},
    {"progress", "progres", "{'return': 'int'}", " some progress indicator - unknown meaning "},
    {"isMax", "max", k_bool, " value is max value "},
    {"isMin", "min", k_bool, " value is min value "},
    {"isHold", "hold", k_bool, " DMM is in hold mode "},
    {"isRel", "rel", k_bool, " DMM is in REL mode "},
    {"isAuto", "auto", k_bool, " auto ranging active "},
    {"hasBatteryWarning", "battery", k_bool, " battery warning "},
    {"hasHVWarning", "hvwarning", k_bool, " high voltage warning - > 30 V "},
    {"isDC", "dc", k_bool, " displayed value is DC "},
    {"isMaxPeak", "peak_max", k_bool, " value is max peak "},
    {"isMinPeak", "peak_min", k_bool, " value is min peak "},
    {"isBarPol", "bar_pol", k_bool, " unknown "},
};

// The lines of the text form: label and property. The labels are the record's own.
constexpr std::pair<const char*, const char*> k_text_lines[] = {
    {"mode=", "mode"}, {"range=", "range"}, {"display=", "display"}, {"display_decimal=", "display_decimal"},
    {"display_unit=", "display_unit"}, {"overload=", "overload"}, {"value=", "value"}, {"unit=", "unit"},
    {"isMax=", "isMax"}, {"ismin=", "isMin"}, {"isHold=", "isHold"}, {"isRel=", "isRel"}, {"isAuto=", "isAuto"},
    {"hasBatteryWarning=", "hasBatteryWarning"}, {"hashasHVWarning=", "hasHVWarning"}, {"isDC=", "isDC"},
    {"isMaxPeak=", "isMaxPeak"}, {"isMinPeak=", "isMinPeak"},
};

// One flag of the frame: (entry, byte, bit, true when the bit is clear).
struct Flag {
    // Entry of `_data` to write; it must equal the `key` of a `k_props` row for a property to show
    // the flag.
    const char* key;
    int byte;
    int bit;
    // Set for "auto" alone: bit 2 of byte 12 at 0 means auto ranging is on.
    bool inverted;
};
// The highest byte used here is 13, which is what makes a frame shorter than 14 bytes fail with an
// IndexError at the latest in the flag loop.
constexpr Flag k_flags[] = {
    {"max", 11, 3, false}, {"min", 11, 2, false}, {"hold", 11, 1, false}, {"rel", 11, 0, false},
    {"auto", 12, 2, true}, {"battery", 12, 1, false}, {"hvwarning", 12, 0, false},
    {"dc", 13, 3, false}, {"peak_max", 13, 2, false}, {"peak_min", 13, 1, false}, {"bar_pol", 13, 0, false},
};

// Takes ownership of a new reference from a C API call. Null must mean that a Python error is
// already set, because that error is what gets thrown; a borrowed reference passed here would be
// released once too often.
py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

unsigned frame_byte(py::handle b, Py_ssize_t i) {
    // Only the upper bound is tested, so callers must pass a non-negative index.
    if (i >= PyBytes_GET_SIZE(b.ptr())) throw py::index_error("index out of range");
    // The cast keeps bytes from 0x80 up positive where plain char is signed; otherwise they would
    // index `_MODE` from its end.
    return static_cast<unsigned char>(PyBytes_AS_STRING(b.ptr())[i]);
}

// Bytes [from, to) of the frame as far as it reaches, as strict ASCII text.
py::object ascii_slice(py::handle b, Py_ssize_t from, Py_ssize_t to) {
    Py_ssize_t len = PyBytes_GET_SIZE(b.ptr());
    // Both ends are clamped so the length can't go negative: for a 1-byte frame, [2, 9) becomes
    // [1, 1) and yields empty text.
    from = std::min(from, len);
    to = std::min(to, len);
    return checked(PyUnicode_DecodeASCII(PyBytes_AS_STRING(b.ptr()) + from, to - from, "strict"));
}

// Turns the display text into a level: "EF" is 0, and one to five dashes give their count, so
// "---" is 3. The KeyError covers text that `_NCV` admits but this function doesn't know, so
// extend both together.
py::object ncv_level(const py::object& display) {
    std::string text = py::str(display);
    if (text == "EF") return py::int_(0);
    if (!text.empty() && text.size() <= 5 && text.find_first_not_of('-') == std::string::npos)
        return py::int_(text.size());
    throw py::key_error(text);
}

// The row index is a template argument, so each property gets its own plain function without
// captured state.
template <size_t I> py::object get(Args& a) { return a.self().attr("_data")[py::str(k_props[I].key)]; }

py::object measurement_init(Args& a) {
    Self self = a.self();
    py::handle b = a[1];
    if (!PyBytes_Check(b.ptr())) {
        PyErr_Format(PyExc_TypeError, "Argument 'b' has incorrect type (expected bytes, got %.200s)", Py_TYPE(b.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::dict data;
    // The dict is attached while still empty; `data` refers to the same object, so the entries
    // written below show up through `_data`.
    self.attr("_data") = data;
    data["binary"] = b;
    // Byte 0 is a position in the `_MODE` list: 3 gives 'DCmV'. A position past the end raises
    // IndexError.
    py::object mode = self.attr("_MODE")[py::int_(frame_byte(b, 0))];
    data["mode"] = mode;
    // Kept as a character, not a number, because the inner `_UNITS` dicts are keyed by text such
    // as '0'.
    py::object range = ascii_slice(b, 1, 2);
    data["range"] = range;
    // Spaces have to go before the lookups below, since `_OVERLOAD` and `_NCV` match the whole
    // text exactly.
    py::object display = checked(PyUnicode_Replace(ascii_slice(b, 2, 9).ptr(), py::str(" ").ptr(), py::str("").ptr(), -1));
    data["display"] = display;
    bool overload = self.attr("_OVERLOAD").contains(display);
    bool ncv = self.attr("_NCV").contains(display);
    data["overload"] = overload;
    data["ncv"] = ncv;
    py::object decimal = a.global("decimal");
    // Overload is tested first because its texts are not numbers. The Overflow object is stored as
    // a value, not raised.
    py::object number = overload ? decimal.attr("Overflow")() : ncv ? ncv_level(display) : decimal.attr("Decimal")(display);
    data["display_decimal"] = number;
    py::object unit = self.attr("_UNITS")[mode].attr("get")(range);
    data["display_unit"] = unit;
    data["unit"] = unit;
    data["decimal"] = number;
    // The first character decides scaling: 'm' of "mV" is in `_EXPONENTS`, while 'V' or 'H' of
    // "Hz" is not.
    py::object prefix = unit[py::int_(0)];
    py::object exponents = self.attr("_EXPONENTS");
    // On overload there is no number to scale, so "unit" keeps its prefix, for example "MΩ".
    if (exponents.contains(prefix) && !overload) {
        // Dashes shown in a mode with a prefixed unit give an int here, which is refused instead
        // of scaled.
        if (!py::isinstance(number, decimal.attr("Decimal"))) {
            PyErr_Format(PyExc_AttributeError, "'%.50s' object has no decimal exponent to scale", Py_TYPE(number.ptr())->tp_name);
            throw py::error_already_set();
        }
        // Decimal powers keep the result exact in base ten: "200.0" with "mV" is multiplied by
        // 0.001, giving 0.2000 with unit "V".
        py::object scale = checked(PyNumber_Power(decimal.attr("Decimal")(10).ptr(), exponents[prefix].ptr(), Py_None));
        data["decimal"] = number * scale;
        data["unit"] = unit[py::slice(1, PY_SSIZE_T_MAX, 1)];
    }
    unsigned tens = frame_byte(b, 9);
    // Joins two raw byte values as decimal digits: 2 and 5 give 25.
    data["progres"] = py::int_(tens * 10 + frame_byte(b, 10));
    for (const Flag& f : k_flags) {
        bool set = (frame_byte(b, f.byte) >> f.bit) & 1;
        // Comparing with `inverted` flips the bit only where asked: for "auto", a set bit gives
        // False and a clear one True.
        data[f.key] = py::bool_(set != f.inverted);
    }
    return py::none();
}

py::object to_text(Args& a) {
    std::string out = "\n";
    for (auto [label, prop] : k_text_lines) {
        out += label;
        // Reads by property name, not `_data` key. On overload the number lines are empty after
        // the label, as an Overflow without arguments has empty text.
        out += std::string(py::str(a.self().attr(prop)));
        out += "\n";
    }
    return py::str(out);
}

template <size_t... I> void add_properties(std::vector<FuncDef>& m, std::index_sequence<I...>) {
    (m.push_back(FuncDef{k_props[I].name, "self", get<I>, nullptr, Kind::Property, k_props[I].doc, false,
                         k_props[I].annotations}),
     ...);
}

}  // namespace

void bind_measurement(py::dict ns) {
    // The order of `_MODE` is part of the frame format, so entries must not be sorted or removed.
    // Its names are also the keys of `_UNITS` and must be spelled alike in both.
    std::vector<FuncDef> members = {
        {"_MODE",
         "['ACV', 'ACmV', 'DCV', 'DCmV', 'Hz', '%', 'OHM', 'CONT', 'DIDOE', 'CAP', '\u00b0C', '\u00b0F', 'DCuA', "
         "'ACuA', 'DCmA', 'ACmA', 'DCA', 'ACA', 'HFE', 'Live', 'NCV', 'LozV', 'ACA', 'DCA', 'LPF', 'AC/DC', 'LPF', "
         "'AC+DC', 'LPF', 'AC+DC2', 'INRUSH']",
         nullptr, nullptr, Kind::Data},
        {"_UNITS",
         "{'%': {'0': '%'}, 'AC+DC': {'1': 'A'}, 'AC+DC2': {'1': 'A'}, "
         "'AC/DC': {'0': 'V', '1': 'V', '2': 'V', '3': 'V'}, 'ACA': {'1': 'A'}, "
         "'ACV': {'0': 'V', '1': 'V', '2': 'V', '3': 'V'}, 'ACmA': {'0': 'mA', '1': 'mA'}, 'ACmV': {'0': 'mV'}, "
         "'ACuA': {'0': 'uA', '1': 'uA'}, "
         "'CAP': {'0': 'nF', '1': 'nF', '2': 'uF', '3': 'uF', '4': 'uF', '5': 'mF', '6': 'mF', '7': 'mF'}, "
         "'CONT': {'0': '\u03a9'}, 'DCA': {'1': 'A'}, 'DCV': {'0': 'V', '1': 'V', '2': 'V', '3': 'V'}, "
         "'DCmA': {'0': 'mA', '1': 'mA'}, 'DCmV': {'0': 'mV'}, 'DCuA': {'0': 'uA', '1': 'uA'}, 'DIDOE': {'0': 'V'}, "
         "'Hz': {'0': 'Hz', '1': 'Hz', '2': 'kHz', '3': 'kHz', '4': 'kHz', '5': 'MHz', '6': 'MHz', '7': 'MHz'}, "
         "'LPF': {'0': 'V', '1': 'V', '2': 'V', '3': 'V'}, 'LozV': {'0': 'V', '1': 'V', '2': 'V', '3': 'V'}, "
         "'OHM': {'0': '\u03a9', '1': 'k\u03a9', '2': 'k\u03a9', '3': 'k\u03a9', '4': 'M\u03a9', '5': 'M\u03a9', "
         "'6': 'M\u03a9'}, "
         "'\u00b0C': {'0': '\u00b0C', '1': '\u00b0C'}, '\u00b0F': {'0': '\u00b0F', '1': '\u00b0F'}, "
         "'HFE': {'0': 'B'}, 'NCV': {'0': 'NCV'}}",
         nullptr, nullptr, Kind::Data},
        {"_OVERLOAD", "{'.OL', 'O.L', 'OL.', 'OL', '-.OL', '-O.L', '-OL.', '-OL'}", nullptr, nullptr, Kind::Data},
        {"_NCV", "{'EF', '-', '--', '---', '----', '-----'}", nullptr, nullptr, Kind::Data},
        {"_EXPONENTS", "{'M': 6, 'k': 3, 'm': -3, 'u': -6, 'n': -9}", nullptr, nullptr, Kind::Data},
    };
    // The sequence length comes from `k_props`, so a new row becomes a property without a change
    // here.
    add_properties(members, std::make_index_sequence<std::size(k_props)>{});
    members.push_back(FuncDef{"__init__", "self, b", measurement_init, nullptr, Kind::Method, nullptr, false, "{'b': 'bytes'}"});
    members.push_back(FuncDef{"__str__", "self", to_text});
    def_class(ns, ClassDef{"Measurement", {}, nullptr, std::move(members)});
}

}  // namespace vz
