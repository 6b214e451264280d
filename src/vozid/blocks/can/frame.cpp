// CANFrame: identifier, flags and eight data bytes with the 12-byte wire form derived from them.
#include "blocks/can/frame.h"

namespace vz::can {

// Converts CAN frames between their fields and a 12-byte wire record of four identifier bytes and
// eight data bytes. A frame built by a script goes through frame_init, which stores the fields and
// has setID derive the two wire lists. Raw records enter at make_frames, which either fills the
// objects directly in make_one or calls fromU8List, so a change to the layout or to the attributes
// must be made on both routes. bind_frame_class records in g_original the class and members that
// decide between them; until it has run, the direct route stays off.
uint32_t id_word(uint64_t id, bool extended, bool remote) {
    uint32_t w;
    // The top 11 of 29 bits move up to bits 31-21 and the low 18 stay in place, leaving bits 18-20
    // free for flags: 0x18DAF110 gives 0xC6C00000 | 0x2F110 | 0x80000 = 0xC6CAF110.
    if (extended)
        w = static_cast<uint32_t>(((id & 0x1FFC0000u) << 3) | (id & 0x3FFFFu) | 0x80000u);
    else
        w = static_cast<uint32_t>(id << 21);
    return remote ? (w | 0x100000u) : w;
}

namespace {

struct Names {
    PyObject *id, *extended_id, *remote, *data, *id_in_list, *frame_in_list, *setID, *regularizeData, *fromU8List;
};

// The strings are interned once, on the first call, and their references are never given up, so
// the pointers may be used as borrowed ones for as long as the process runs.
const Names& names() {
    static const Names n = [] {
        auto s = [](const char* t) { return PyUnicode_InternFromString(t); };
        return Names{s("id"),         s("extended_id"), s("remote"),          s("data"),      s("id_in_list"),
                     s("frame_in_list"), s("setID"),    s("regularizeData"), s("fromU8List")};
    }();
    return n;
}

// The class as the load made it and the members it was made with: the fast path holds while they stand.
struct Original {
    PyObject* cls = nullptr;
    PyObject* members[4] = {};  // __init__, setID, regularizeData, fromU8List as found in the class dict
};
Original g_original;
// The order must match Original::members, because the two arrays are compared index by index.
const char* const k_fast_members[4] = {"__init__", "setID", "regularizeData", "fromU8List"};

// A frame's attributes: a script's subclass may make them properties.
py::object attr(Self o, PyObject* name) { return detail::script_getattr(o.plain(), name); }

void set_attr(Self o, PyObject* name, PyObject* v) { detail::script_setattr(o.plain(), name, v); }

// PyList_SET_ITEM takes over the reference it is given and does not release an old one, which
// suits only a freshly made list like this.
py::list byte_list(const uint8_t* b, size_t n) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(n));
    if (!l) throw py::error_already_set();
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(l, i, PyLong_FromLong(b[i]));  // small ints: cached
    return py::reinterpret_steal<py::list>(l);
}

// The low 64 bits of an integer identifier, two's complement for a negative one, as the shifts see it.
uint64_t low_bits(py::handle id) {
    // Accepts whatever offers __index__; a float raises TypeError here instead of being rounded.
    PyObject* idx = PyNumber_Index(id.ptr());
    if (!idx) throw py::error_already_set();
    uint64_t v = PyLong_AsUnsignedLongLongMask(idx);
    Py_DECREF(idx);
    // All ones is also the proper result for an identifier of -1, so only a pending exception
    // marks a failure.
    if (v == static_cast<uint64_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool is_true(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

py::object frame_init(Args& a) {
    const Names& n = names();
    Self self = a.self();
    set_attr(self, n.id, a[1].ptr());
    set_attr(self, n.extended_id, a[2].ptr());
    set_attr(self, n.remote, a[3].ptr());
    // Called through the object, so an override in a subclass decides what is stored as the data.
    py::object data = self.attr(n.regularizeData)(a[4]);
    set_attr(self, n.data, data.ptr());
    set_attr(self, n.id_in_list, Py_None);
    set_attr(self, n.frame_in_list, Py_None);
    // Must come last: setID reads the four fields set above and replaces the two None
    // placeholders.
    self.attr(n.setID)();
    return py::none();
}

py::object frame_str(Args& a) {
    const Names& n = names();
    Self self = a.self();
    py::str empty("");
    auto fmt = [&](PyObject* name) {
        py::object value = attr(self, name);
        PyObject* s = in_script([&] { return PyObject_Format(value.ptr(), empty.ptr()); });
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    };
    py::str out = py::str("CANFrame(id={}, extended_id={}, remote={}, data={})")
                      .format(fmt(n.id), fmt(n.extended_id), fmt(n.remote), fmt(n.data));
    return out;
}

// Works on a new list, so the caller's sequence is neither changed nor shared. Three items gain
// five zeros and ten lose the last two; the values themselves are not checked.
py::object regularize_data(Args& a) {
    PyObject* l = PySequence_List(a[1].ptr());
    if (!l) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(l);
    Py_ssize_t have = PyList_GET_SIZE(l);
    if (have > 8 && PyList_SetSlice(l, 8, have, nullptr) < 0) throw py::error_already_set();
    py::object zero = py::int_(0);
    for (Py_ssize_t i = have; i < 8; ++i) items.append(zero);
    return items;
}

// Derives both wire lists from the current attributes. They are snapshots: after a field or the
// data change, setID must be called again for frame_in_list to follow.
py::object set_id(Args& a) {
    const Names& n = names();
    Self self = a.self();
    uint32_t w = id_word(low_bits(attr(self, n.id)), is_true(attr(self, n.extended_id)), is_true(attr(self, n.remote)));
    const uint8_t b[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
    py::list id_list = byte_list(b, 4);
    set_attr(self, n.id_in_list, id_list.ptr());
    // The data as they stand now; a script that set a tuple meets the concatenation's own TypeError.
    PyObject* whole = PySequence_Concat(id_list.ptr(), attr(self, n.data).ptr());
    if (!whole) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(whole);
    set_attr(self, n.frame_in_list, whole);
    return py::none();
}

// Gives the item as a long without limiting it to a byte; the caller masks it. As -1 is a valid
// value too, the error check also asks for a pending exception.
long item_byte(py::handle seq, Py_ssize_t i) {
    py::object v = py::reinterpret_steal<py::object>(PySequence_GetItem(seq.ptr(), i));
    if (!v) throw py::error_already_set();
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    long r = PyLong_AsLong(idx);
    Py_DECREF(idx);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Copying into a list first lets the argument be bytes or another iterable, and makes the length
// and indexing below refer to one fixed sequence.
py::object from_u8_list(Args& a) {
    Self cls = a.self();
    PyObject* l = PySequence_List(a[1].ptr());
    if (!l) throw py::error_already_set();
    py::list items = py::reinterpret_steal<py::list>(l);
    Py_ssize_t n = PyList_GET_SIZE(l);
    if (n < 4) {
        PyErr_Format(PyExc_ValueError, "a CAN record needs its four identifier bytes, got %zd", n);
        throw py::error_already_set();
    }
    uint32_t w = 0;
    for (Py_ssize_t i = 0; i < 4; ++i) w = (w << 8) | (static_cast<uint32_t>(item_byte(items, i)) & 0xFF);
    bool extended = (w >> 19) & 1, remote = (w >> 20) & 1;
    // Undoes id_word: 0xC6CAF110 has bit 19 set, so 0xC6C00000 >> 3 = 0x18D80000 joined with
    // 0x2F110 gives 0x18DAF110.
    uint32_t id = extended ? (((w & 0xFFE00000u) >> 3) | (w & 0x3FFFFu)) : (w >> 21);
    // Slicing stops at the end of the list, so a six-byte record yields two data bytes, which the
    // constructor's regularizeData pads; bytes past the twelfth are ignored.
    PyObject* data = PyList_GetSlice(l, 4, 12);
    if (!data) throw py::error_already_set();
    py::object d = py::reinterpret_steal<py::object>(data);
    // Calls the class it was invoked on, so a subclass gets its own instances.
    return cls(py::int_(id), py::bool_(extended), py::bool_(remote), d);
}

// Compares by identity both the module's current CANFrame and the four members that shape a new
// object. A replaced __str__ does not matter, since building a record never calls it.
bool fast_path_holds(py::dict ns) {
    if (!g_original.cls) return false;
    PyObject* cls = PyDict_GetItemString(ns.ptr(), "CANFrame");
    // Also covers a deleted name: the lookup then gives null, which differs from the stored class.
    if (cls != g_original.cls) return false;
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    for (int i = 0; i < 4; ++i)
        if (PyDict_GetItemString(dict, k_fast_members[i]) != g_original.members[i]) return false;
    return true;
}

// One record as the constructor would leave it, without running Python code.
PyObject* make_one(PyTypeObject* type, const uint8_t* r) {
    const Names& n = names();
    static PyObject* const no_args = PyTuple_New(0);
    PyObject* o = type->tp_new(type, no_args, nullptr);  // object.__new__: sets up the instance dict too
    if (!o) throw py::error_already_set();
    // Takes ownership at once, so a throw further down releases the half-built object.
    py::object obj = py::reinterpret_steal<py::object>(o);
    uint32_t w = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
    bool extended = (w >> 19) & 1, remote = (w >> 20) & 1;
    uint32_t id = extended ? (((w & 0xFFE00000u) >> 3) | (w & 0x3FFFFu)) : (w >> 21);
    // The word the record derives from its fields drops the bits that decoding ignores.
    uint32_t canon = id_word(id, extended, remote);
    // For example, 0x2460000F decodes to the plain identifier 0x123 and is stored as 0x24600000,
    // just as setID would compute it.
    const uint8_t word[4] = {uint8_t(canon >> 24), uint8_t(canon >> 16), uint8_t(canon >> 8), uint8_t(canon)};
    PyObject* idv = PyLong_FromUnsignedLong(id);
    if (!idv) throw py::error_already_set();
    py::object id_obj = py::reinterpret_steal<py::object>(idv);  // owns idv
    py::list data = byte_list(r + 4, 8);
    py::list id_list = byte_list(word, 4);
    // Built as a list of its own, like setID's concatenation, so a script changing data or
    // id_in_list leaves frame_in_list alone.
    PyObject* whole = PyList_New(12);
    if (!whole) throw py::error_already_set();
    py::object frame_list = py::reinterpret_steal<py::object>(whole);
    for (int i = 0; i < 4; ++i) PyList_SET_ITEM(whole, i, PyLong_FromLong(word[i]));
    for (int i = 0; i < 8; ++i) PyList_SET_ITEM(whole, 4 + i, PyLong_FromLong(r[4 + i]));
    set_attr(obj, n.id, idv);
    set_attr(obj, n.extended_id, extended ? Py_True : Py_False);
    set_attr(obj, n.remote, remote ? Py_True : Py_False);
    set_attr(obj, n.data, data.ptr());
    set_attr(obj, n.id_in_list, id_list.ptr());
    set_attr(obj, n.frame_in_list, whole);
    // Hands the only owned reference to the caller, whose list slot takes it over.
    return obj.release().ptr();
}

// Automatic collection paused while a batch of records is made: no Python code runs meanwhile, and the
// collector would otherwise walk the growing batch again and again. It runs when due after the batch.
class GcPause {
public:
    GcPause() {
#if PY_VERSION_HEX >= 0x030A0000
        // Returns whether collection was on before, which the destructor needs.
        m_was = PyGC_Disable();
#else
        PyObject* gc = PyImport_ImportModule("gc");
        if (!gc) throw py::error_already_set();
        m_gc = py::reinterpret_steal<py::object>(gc);
        m_was = m_gc.attr("isenabled")().cast<bool>();
        m_gc.attr("disable")();
#endif
    }
    ~GcPause() {
        // A script that had switched collection off itself must find it still off.
        if (!m_was) return;
#if PY_VERSION_HEX >= 0x030A0000
        PyGC_Enable();
#else
        PyObject* r = PyObject_CallMethod(m_gc.ptr(), "enable", nullptr);
        // A destructor must not throw, so a failed call is dropped along with its Python error.
        if (r) Py_DECREF(r); else PyErr_Clear();
#endif
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int m_was = 0;
#if PY_VERSION_HEX < 0x030A0000
    py::object m_gc;
#endif
};

}  // namespace

py::list make_frames(py::dict ns, const uint8_t* records, size_t n) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(n));
    if (!out) throw py::error_already_set();
    // Owns the list while its slots are still null; if a record fails midway, the list and the
    // records already placed are released.
    py::list list = py::reinterpret_steal<py::list>(out);
    // One check serves the whole batch, because make_one runs no Python code that could replace
    // the class in between.
    if (fast_path_holds(ns)) {
        GcPause pause;
        auto* type = reinterpret_cast<PyTypeObject*>(g_original.cls);
        for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out, i, make_one(type, records + i * k_record_size));
        return list;
    }
    py::object from = lookup_global(ns.ptr(), "CANFrame").attr("fromU8List");
    for (size_t i = 0; i < n; ++i) {
        py::object f = from(py::bytes(reinterpret_cast<const char*>(records + i * k_record_size), k_record_size));
        PyList_SET_ITEM(out, i, f.release().ptr());
    }
    return list;
}

void bind_frame_class(py::dict ns) {
    py::object cls = def_class(ns, {"CANFrame", {}, nullptr, {
        {"__init__", "self, id_, extended_id=False, remote=False, data=[0, 0, 0, 0, 0, 0, 0, 0]", frame_init},
        {"__str__", "self", frame_str},
        {"regularizeData", "self, data", regularize_data},
        {"setID", "self", set_id},
        {"fromU8List", "cls, u8_list", from_u8_list, nullptr, Kind::ClassMethod},
    }});
    // Taken straight from the newly made class, so later changes by a script show up as
    // differences.
    g_original.cls = cls.inc_ref().ptr();  // kept for the life of the process
    PyObject* dict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    for (int i = 0; i < 4; ++i) {
        g_original.members[i] = PyDict_GetItemString(dict, k_fast_members[i]);
        Py_XINCREF(g_original.members[i]);  // held, so a replaced member's address is never reused
    }
}

}  // namespace vz::can
