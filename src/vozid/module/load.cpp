// The load sequence: host imports, constants, tables and classes bound in their fixed order.
#include "blocks/can/register.h"
#include "blocks/ai/register.h"
#include "blocks/ao/register.h"
#include "blocks/dio/register.h"
#include "blocks/thermal/register.h"
#include "comm/core.h"
#include "comm/devices.h"
#include "comm/engine.h"
#include "comm/transports.h"
#include "comm/unclosed.h"
#include "drive/register.h"
#include "module/gil.h"
#include "module/names.h"
#include "motion/api/register.h"
#include "motion/chip/register.h"
#include "products/register.h"
#include "module/steps.h"

#include "blocks/serial/register.h"
#include "blocks/system/register.h"

namespace vz {

PyObject* coroutine_type();
void init_function_type();

void init_runtime_types(py::dict) {
    init_function_type();
    // asyncio accepts our coroutines through the abstract Coroutine registration.
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(coroutine_type()));
    // Registered first, so it runs after every exit step that the module registers later (those may still
    // call the library and wait for its threads).
    py::module_::import("atexit").attr("register")(py::cpp_function([] { close_library_at_exit(); }));
    // Device objects a script never closed must not keep receiving threads past the interpreter. They are
    // stopped once the interpreter is gone, not at its exit steps: until then another thread of the
    // script may still be inside a call on the device, which must neither fail nor print for it.
    if (Py_AtExit(stop_all_devices) < 0) throw std::runtime_error("no room for the module's exit step");
    install_fork_handlers();
}

namespace {

void bind_all(py::dict ns) {
    py::list all;
    if (ns.contains("HANDLE_LIST"))
        for (py::handle h : ns["HANDLE_LIST"]) all.append(h);
    // The catalogue's category list is bound as CATEGORY_CONSOLE_LIST; naming it keeps a star import working.
    for (const char* n : {"PKG_NAME", "PKG_FULL_NAME", "__version__", "HANDLE_LIST", "PRODUCT_LIST",
                          "CATEGORY_CONSOLE_LIST", "Error", "ZELWarning", "printGenericError"})
        all.append(n);
    ns["__all__"] = all;
}

}  // namespace

void load_module(py::dict ns) {
    for (const char* m : {"sys", "time", "asyncio", "socket", "queue", "threading"}) import_as(ns, m, m);
    import_as(ns, "collections", "clt");
    import_as(ns, "usb", "pyusb");
    ns["PKG_NAME"] = "vozid";
    ns["PKG_FULL_NAME"] = "ZEL Python driver";
    ns["__version__"] = "2.1.7";
    bind_catalogue(ns);
    bind_all(ns);
    bind_command_codes(ns);
    import_as(ns, "warnings", "warnings");
    import_as(ns, "traceback", "traceback");
    bind_error_functions(ns);
    bind_error_classes(ns);
    import_as(ns, "struct", "struct");
    import_as(ns, "socket", "socket");
    import_as(ns, "numpy", "np");
    bind_conversion_functions(ns);
    bind_check_functions(ns);
    for (const char* m : {"asyncio", "time"}) import_as(ns, m, m);
    import_as(ns, "usb", "pyusb");
    for (const char* m : {"os", "socket", "platform"}) import_as(ns, m, m);
    import_as(ns, "usb", "pyusb");
    import_as(ns, "usb.backend.libusb1", "libusb1");
    bind_transport_constants_a(ns);
    bind_getLibUSB1(ns);
    bind_transport_classes(ns);
    bind_transport_constants_b(ns);
    bind_engine_classes(ns);
    bind_transport_constants_c(ns);
    bind_device_classes(ns);
    bind_system_classes(ns);
    for (const char* m : {"threading", "queue"}) import_as(ns, m, m);
    bind_serial_classes(ns);
    for (const char* m : {"threading", "queue"}) import_as(ns, m, m);
    import_as(ns, "numpy", "np");
    bind_can_classes(ns);
    import_as(ns, "numpy", "np");
    bind_dio_classes(ns);
    for (const char* m : {"threading", "queue", "time"}) import_as(ns, m, m);
    import_as(ns, "numpy", "np");
    // the analog input, analog output and temperature classes bind here
    bind_ai_classes(ns);
    bind_ao_classes(ns);
    bind_thermal_classes(ns);
    for (const char* m : {"threading", "queue", "datetime", "csv"}) import_as(ns, m, m);
    bind_data_logger(ns, close_unclosed);
    bind_relay_classes(ns);
    import_as(ns, "asyncio", "asyncio");
    ns["path"] = py::module_::import("os").attr("path");
    import_as(ns, "numpy", "np");
    for (const char* m : {"math", "time", "configparser"}) import_as(ns, m, m);
    bind_motion_chip_codes(ns);
    import_as(ns, "numpy", "np");
    import_as(ns, "math", "math");
    bind_motion_record_classes(ns);
    bind_motion_driver_classes(ns);
    bind_motion_api_classes(ns);
    import_as(ns, "decimal", "decimal");
    bind_measurement(ns);
    import_as(ns, "numpy", "np");
    import_as(ns, "time", "time");
    bind_drive_register_codes(ns);
    bind_drive_classes(ns);
    bind_product_classes(ns);
    ns["__test__"] = py::dict();
    check_names(ns);
}

}  // namespace vz
