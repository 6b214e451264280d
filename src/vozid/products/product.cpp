// One constructor, one close and the Wi-Fi connect and disconnect for every product row, and the class
// statements that give each row its class.
#include <deque>
#include <exception>
#include <string>
#include <string_view>

#include "comm/channels.h"
#include "comm/core.h"
#include "comm/devices.h"
#include "comm/lifecycle_guard.h"
#include "comm/unclosed.h"
#include "module/defs.h"
#include "module/function.h"
#include "products/register.h"
#include "products/table.h"
#include "module/gil.h"

namespace vz {
namespace {

using products::Build;
using products::Members;
using products::Product;

// The settings each block's constructors take, by position; a block not listed (system, analog system,
// network, Wi-Fi settings, discovery) has no constructor of its own and is not called.
struct BlockArgs {
    std::string_view block;
    std::vector<const char*> args;
};
const BlockArgs k_block_args[] = {
    {"DIOModule", {"di_dict", "do_dict", "dio_num_pins_per_port"}},
    {"RelayModule", {}},
    {"AIModule", {"ai_dict", "ai_max_rate", "ai_ratio", "ai_num_channels", "ai_variable"}},
    {"AI24BitModule", {}},
    {"AOModule", {"ao_dict", "ao_volt_min", "ao_volt_max", "ao_channel", "ao_rate"}},
    {"ThermocoupleModule", {"thermal_dict"}},
    {"ThermalResistanceModule", {"thermal_dict"}},
    {"UARTModule", {"uart_dict"}},
    {"I2CModule", {"I2C_dict"}},
    {"SPIModule", {"SPI_dict"}},
    {"CANModule", {"can_dict"}},
    {"MotionModule", {"motion_dict"}},
    {"DriveModule", {"svqk_dict"}},
};

// The blocks whose threads close ends, in the order it frees them.
struct Free {
    std::string_view block;
    const char* method;
};
const Free k_frees[] = {{"AIModule", "_AI_free"}, {"UARTModule", "_UART_free"}, {"CANModule", "_CAN_free"}};

constexpr std::string_view k_async = "_async";

const BlockArgs* args_of(std::string_view cls) {
    if (cls.ends_with(k_async)) cls.remove_suffix(k_async.size());
    for (const BlockArgs& b : k_block_args)
        if (b.block == cls) return &b;
    return nullptr;
}

bool has_base(const Product& p, std::string_view name) {
    for (std::string_view b : p.bases)
        if (b == name) return true;
    return false;
}

const char* transport_of(const Product& p) {
    for (const char* b : p.bases)
        if (std::string_view(b).ends_with("Device")) return b;
    return nullptr;
}

const Product& row_of(const Args& a) {
    return *static_cast<const Product*>(reinterpret_cast<FunctionObject*>(a.func)->def.data);
}

bool truthy(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// The base constructors in the order the product runs them: the transport, the async block constructors,
// the blocking ones, the data logger (or its departures from that order).
std::vector<std::string> build_steps(const Product& p) {
    std::vector<std::string> blocking;
    if (!p.build_order.empty()) {
        blocking.assign(p.build_order.begin(), p.build_order.end());
    } else {
        for (std::string_view b : p.bases)
            if (!b.ends_with(k_async) && args_of(b)) blocking.emplace_back(b);
    }
    std::vector<std::string> async;
    for (const std::string& b : blocking)
        if (has_base(p, b + std::string(k_async))) async.push_back(b + std::string(k_async));
    const bool logger = has_base(p, "DataLogger");
    std::vector<std::string> steps = {transport_of(p)};
    if (logger && p.build == Build::logger_after_transport) steps.emplace_back("DataLogger");
    auto& first = p.build == Build::blocking_first ? blocking : async;
    auto& second = p.build == Build::blocking_first ? async : blocking;
    steps.insert(steps.end(), first.begin(), first.end());
    steps.insert(steps.end(), second.begin(), second.end());
    if (logger && p.build != Build::logger_after_transport) steps.emplace_back("DataLogger");
    return steps;
}

// A constructor that failed part-way: stop what the constructors that ran had started (receiving
// threads, the logger's thread, the block threads), quietly, so only the first error reaches the script.
void release_started(Args& a, const Product& p, const std::vector<std::string>& entered) {
    auto ran = [&](std::string_view cls) {
        for (const std::string& e : entered)
            if (e == cls || (e.starts_with(cls) && std::string_view(e).substr(cls.size()) == k_async)) return true;
        return false;
    };
    auto quietly = [](auto fn) {
        try {
            fn();
        } catch (...) {
            rethrow_thread_exit();
        }
    };
    Self self = a.self();
    const char* transport = transport_of(p);
    if (ran(transport)) quietly([&] { a.global(transport).attr("close")(self, false); });
    if (ran("DataLogger")) quietly([&] { self.attr("_Logger_close")(); });
    for (const Free& f : k_frees)
        if (ran(f.block)) quietly([&] { self.attr(f.method)(); });
}

py::object product_init(Args& a) {
    const Product& p = row_of(a);
    Self self = a.self();
    py::dict settings;
    for (const products::Setting& s : p.settings) settings[s.name] = eval_in(a.globals(), s.value);
    std::vector<std::string> entered;
    try {
        for (const std::string& cls : build_steps(p)) {
            py::list args;
            args.append(self);
            if (const BlockArgs* b = args_of(cls))
                for (const char* name : b->args) args.append(settings[name]);
            entered.push_back(cls);
            a.global(cls.c_str()).attr("__init__")(*py::tuple(args));
        }
    } catch (...) {
        release_started(a, p, entered);
        throw;
    }
    return py::none();
}

// Every step runs even when an earlier one failed, so a lost connection never leaves a thread behind;
// the first error is raised at the end. A close that stopped part-way left the steps it did not do to this
// one: each is done once.
py::object product_close(Args& a) {
    const Product& p = row_of(a);
    Self self = a.self();
    // From the object's close record, not `killed`: the logger sets that too, and a close that stopped
    // part-way leaves it set with the device still to release.
    const CloseLeft left = close_left(self);
    if (p.close_tests_killed && !left.any) return py::none();
    std::exception_ptr first;
    auto step = [&](auto fn) {
        try {
            fn();
        } catch (...) {
            rethrow_thread_exit();
            if (!first) first = std::current_exception();
        }
    };
    // The object's own disconnect, as the transport's close would call it, and not once more there.
    if (p.kind == Members::wifi) step([&] { disconnect_once_for_close(a, "connect_status_cmd", first); });
    step([&] { a.super().attr("close")(); });
    // An inherited product's close only lets go of it: its logger is the parent's as well.
    if (has_base(p, "DataLogger") && close_left(self).logger) step([&] { call_in_close(self, "_Logger_close"); });
    for (const Free& f : k_frees)
        if (has_base(p, f.block)) step([&] { call_in_close(self, f.method); });
    if (first) std::rethrow_exception(first);
    return py::none();
}

// Both channels or neither: when the data channel cannot be opened after the command channel was, the
// command channel is closed again before the error reaches the script, so a later connect tries both.
py::object wifi_connect(Args& a) {
    Self self = a.self();
    if (still_connected(self)) return py::none();
    try {
        a.super().attr("connect")(a[1]);
    } catch (py::error_already_set&) {
        if (truthy(self.attr("connect_status_cmd"))) {
            try {
                a.super().attr("disconnect")();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
    return py::none();
}

py::object wifi_disconnect(Args& a) {
    if (!truthy(a.self().attr("connect_status_cmd"))) return py::none();
    a.super().attr("disconnect")();
    return py::none();
}

// The class text: the summary lines, then one line per kind of port.
const char* class_text(const products::ClassText& t) {
    if (t.summary.empty()) return nullptr;
    static std::deque<std::string> texts;  // the class records keep pointers to their texts
    std::string s = "\n";
    for (const char* line : t.summary) s += std::string("    ") + line + "\n";
    s += "\n    Available ports:\n";
    for (auto& [label, ports] : t.ports) s += std::string("        - ") + label + " : " + ports + "\n";
    s += "    ";
    return texts.emplace_back(std::move(s)).c_str();
}

bool bases_bound(py::dict ns, const Product& p) {
    for (const char* b : p.bases)
        if (!ns.contains(b)) return false;
    return true;
}

}  // namespace

void bind_product_classes(py::dict ns) {
    for (const products::Product& p : products::product_table()) {
        if (!bases_bound(ns, p)) continue;
        ClassDef c{p.name, p.bases, class_text(p.text), {}};
        if (p.kind != Members::empty) {
            FuncDef init{"__init__", "self", product_init};
            init.data = &p;
            c.members.push_back(init);
            // Each in the object's lifecycle turn, which the transport's own calls under it take again.
            if (p.kind == Members::wifi) {
                c.members.push_back({"connect", "self, ip", in_lifecycle_turn<wifi_connect, LifecycleCall::connect>,
                                     nullptr, Kind::Method, nullptr, true});
                c.members.push_back({"disconnect", "self", in_lifecycle_turn<wifi_disconnect, LifecycleCall::disconnect>,
                                     nullptr, Kind::Method, nullptr, true});
            }
            FuncDef close{"close", "self", in_lifecycle_turn<product_close, LifecycleCall::close>, nullptr, Kind::Method,
                          nullptr, true};
            close.data = &p;
            c.members.push_back(close);
        }
        def_class(ns, c);
    }
}

}  // namespace vz
