// The motion configuration file: naming it, saving the named settings of the four axis records into it
// as INI text, and loading them back into the records and the chip.
#include <pybind11/pybind11.h>

#include "blocks/wire.h"
#include "motion/api/ops.h"

namespace vz::motion {
namespace {

constexpr const char* k_sections[4] = {"Axis_1", "Axis_2", "Axis_3", "Axis_4"};
constexpr const char* k_records[4] = {"axis_1", "axis_2", "axis_3", "axis_4"};

py::module_ os_module() { return py::module_::import("os"); }

Call::AwaitPy short_sleep(Call& c) { return c.await_py(global(c, nm::asyncio).attr("sleep")(0.001)); }

// The name must exist before the first save; the open reads nothing and sends nothing.
Op open_cfg_file(Call& c) {
    py::object name = py::reinterpret_borrow<py::object>(c.arg("filename"));
    if (!os_module().attr("path").attr("exists")(name).cast<bool>()) raise_error(nm::IniFileNotFoundError);
    PyObject* tail = PySequence_GetSlice(name.ptr(), -4, PY_SSIZE_T_MAX);
    if (!tail) throw py::error_already_set();
    if (!py_equal(py::reinterpret_steal<py::object>(tail), py::str(".ini"))) raise_error(nm::IniFileExtensionNameError);
    Self self = c.self();
    self.attr("inifile") = name;
    self.attr("inimode") = py::str("w");
    self.attr("iniconfig") = global(c, nm::configparser).attr("ConfigParser")();
    if (c.isAsync()) co_await short_sleep(c);
    co_return py::int_(0);
}

// A new file beside the old one, renamed over it once it is complete, so a save that fails leaves the
// old file as it was. The new file takes the old one's permissions; a symbolic link stays a link.
void write_replacing(py::handle name, py::handle mode, py::handle parser) {
    py::module_ os = os_module();
    py::object target = os.attr("path").attr("realpath")(name);
    py::tuple parts = os.attr("path").attr("split")(target);
    int flags = py::cast<int>(os.attr("O_WRONLY")) | py::cast<int>(os.attr("O_CREAT")) | py::cast<int>(os.attr("O_EXCL"));
    py::object temp, fd;
    for (int n = 0;; ++n) {
        std::string leaf = "." + py::cast<std::string>(parts[1]) + "." + std::to_string(py::cast<long>(os.attr("getpid")())) +
                           "." + std::to_string(n) + ".tmp";
        temp = os.attr("path").attr("join")(parts[0], leaf);
        try {
            fd = os.attr("open")(temp, flags, 0666);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || n > 100) throw;
        }
    }
    try {
        py::object f = os.attr("fdopen")(fd, mode);
        try {
            parser.attr("write")(f);
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        try {
            py::object st = os.attr("stat")(target);
            os.attr("chmod")(temp, py::int_(py::cast<long>(st.attr("st_mode")) & 07777));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
        }
        os.attr("replace")(temp, target);
    } catch (...) {
        try {
            os.attr("unlink")(temp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

Op save_cfg_file(Call& c) {
    Self self = c.self();
    py::object parser = self.attr("iniconfig");
    for (int i = 0; i < 4; ++i) {
        py::str section(k_sections[i]);
        parser[section] = py::dict();
        py::list settings(self.attr(k_records[i]).attr("motion_dict").attr("items")());
        for (py::handle item : settings) {
            py::object value = self.attr(nm::_Motion_convertIniIntToString)(item[py::int_(0)], item[py::int_(1)]);
            parser.attr("set")(section, item[py::int_(0)], py::str(value));
        }
    }
    if (c.isAsync()) co_await short_sleep(c);
    write_replacing(self.attr("inifile"), self.attr("inimode"), parser);
    co_return py::int_(0);
}

// A fresh parser reads the file alone: a file that cannot be read raises the library's file error, and a
// setting the file lacks raises the parser's error rather than taking a value of an earlier save or load.
py::object read_file(const Call& c, py::handle name) {
    py::object parser = global(c, nm::configparser).attr("ConfigParser")();
    py::object f;
    try {
        f = py::module_::import("io").attr("open")(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object err = global(c, nm::IniFileNotFoundError)();
        PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
    try {
        parser.attr("read_file")(f, name);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return parser;
}

// Each axis is stored from its section and sent to device port 0 before the next section is read.
Op load_cfg_file(Call& c) {
    Self self = c.self();
    py::object parser = read_file(c, self.attr("inifile"));
    self.attr("iniconfig") = parser;
    py::list keys(self.attr("axis_1").attr("motion_dict"));
    Status status;
    for (int i = 0; i < 4; ++i) {
        py::object settings = self.attr(k_records[i]).attr("motion_dict");
        for (py::handle key : keys) {
            py::object text = parser.attr("get")(k_sections[i], key).attr("replace")("\"", "");
            settings[key] = self.attr(nm::_Motion_convertIniStringToInt)(key, text);
        }
        status.add(co_await c.call(nm::_Motion_sendAllConfiguration, py::make_tuple(0, i)));
    }
    co_return status.value;
}

}  // namespace

const Row k_cfg_file_rows[3] = {
    {"Motion_openCfgFile", "filename=\"test.ini\"", open_cfg_file, nullptr, nullptr, k_no_timeout},
    {"Motion_saveCfgFile", "", save_cfg_file, nullptr, nullptr, k_no_timeout},
    {"Motion_loadCfgFile", "", load_cfg_file},
};

}  // namespace vz::motion
