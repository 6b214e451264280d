// The product catalogue: handles grouped by connection, and per handle its connect target and example ports.
#include "module/catalogue.h"
#include "module/default_addresses.h"

#include <vector>

namespace vz {
namespace {

// Turns static tables into the catalogue's Python objects. The groups become HANDLE_DICT, from
// which the two flat lists are joined, and the property rows become HANDLE_PROPERTIES. Both tables
// are keyed by the same handle text, so a new product needs an entry in each.
struct HandleGroup {
    const char* key;
    std::vector<const char*> handles;
};

// Handles are class names as text: the tables exist before any class does.
const HandleGroup k_handle_groups[] = {
    {"utilities", {"DeviceFinder"}},
    {"wireless", {"SkyvaX", "SkyvaY"}},
    {"ethernet", {"Tizo", "Servan_QK", "Kestrax", "CorraK", "CorraM", "CorraN", "CorraP", "CorraR", "CorraZ"}},
    {"USB", {"TalloB", "TalloG", "TalloC", "TalloH", "TalloE", "TalloJ", "TalloF"}},
};

// Zero cannot serve as the marker, because 0 is a real port in the rows below.
constexpr int k_no_port = -1;  // the category takes no port: None

struct CategoryPort {
    const char* category;
    int port;
};

// One row becomes one HANDLE_PROPERTIES entry. The order of cat_port is kept, since a Python dict
// iterates in insertion order.
struct HandleProperties {
    const char* handle;
    const char* connect;
    std::vector<CategoryPort> cat_port;
};

constexpr const char* k_usb_target = "default";  // the USB connect's default serial number

// One example port per category, not every port that offers the function. The USB products
// are listed in their own order here, not in HANDLE_DICT's.
const HandleProperties k_handle_properties[] = {
    {"DeviceFinder", "default", {{"Find_devices", k_no_port}}},
    {"Tizo", k_eth_default_ip,
     {{"AI", 1}, {"AO", 1}, {"AIO", 1}, {"DIO", 1}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"Servan_QK", k_eth_default_ip, {{"Drive", 0}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"Kestrax", k_eth_default_ip, {{"Motion", 0}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"CorraK", k_eth_default_ip, {{"AI", 0}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"CorraM", k_eth_default_ip, {{"DIO", 0}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"CorraN", k_eth_default_ip, {{"AI24Bit", 0}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"CorraP", k_eth_default_ip,
     {{"Relay", k_no_port}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"CorraR", k_eth_default_ip, {{"AO", 0}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"CorraZ", k_eth_default_ip,
     {{"Temperature_TC", 1}, {"System_ETH", k_no_port}, {"Tutorial", k_no_port}}},
    {"TalloC", k_usb_target,
     {{"AI", 0}, {"DIO", 0}, {"I2C", 1}, {"SPI", 2}, {"UART", 2}, {"System_USB", k_no_port},
      {"Tutorial", k_no_port}}},
    {"TalloH", k_usb_target,
     {{"AI", 0}, {"AO", 0}, {"AIO", 0}, {"DIO", 0}, {"I2C", 1}, {"UART", 2}, {"System_USB", k_no_port},
      {"Tutorial", k_no_port}}},
    {"TalloF", k_usb_target,
     {{"DIO", 0}, {"I2C", 1}, {"SPI", 2}, {"UART", 2}, {"CAN", 1}, {"System_USB", k_no_port},
      {"Tutorial", k_no_port}}},
    {"TalloB", k_usb_target,
     {{"DIO", 0}, {"I2C", 1}, {"SPI", 2}, {"UART", 2}, {"System_USB", k_no_port}, {"Tutorial", k_no_port}}},
    {"TalloG", k_usb_target, {{"DIO", 0}, {"System_USB", k_no_port}, {"Tutorial", k_no_port}}},
    {"TalloJ", k_usb_target,
     {{"DIO", 0}, {"I2C", 1}, {"SPI", 2}, {"UART", 2}, {"Temperature_RTD", 1}, {"System_USB", k_no_port},
      {"Tutorial", k_no_port}}},
    {"TalloE", k_usb_target,
     {{"DIO", 0}, {"I2C", 1}, {"SPI", 2}, {"UART", 2}, {"Temperature_TC", 1}, {"System_USB", k_no_port},
      {"Tutorial", k_no_port}}},
    {"SkyvaX", k_wifi_catalogue_ip, {{"AI", 0}, {"System_Wifi", k_no_port}, {"Tutorial", k_no_port}}},
    {"SkyvaY", k_wifi_catalogue_ip, {{"AI", 0}, {"System_Wifi", k_no_port}, {"Tutorial", k_no_port}}},
};

// Every call builds a fresh list, so a script that changes a list in HANDLE_DICT leaves the static
// table as it was.
py::list handles_of(const HandleGroup& group) {
    py::list out;
    for (const char* handle : group.handles) out.append(py::str(handle));
    return out;
}

// A new list joining the group lists, so later changes to HANDLE_DICT do not reach it.
py::list join_groups(py::dict handle_dict, bool with_utilities) {
    py::list out;
    // The result follows the dict's insertion order: utilities, wireless, ethernet, USB. With
    // utilities the list therefore starts at DeviceFinder, without them at SkyvaX.
    for (auto [key, handles] : handle_dict) {
        // Compares the text by Python equality; comparing the handles themselves would test object
        // identity.
        if (!with_utilities && py::str(key).equal(py::str("utilities"))) continue;
        for (py::handle handle : handles) out.append(handle);
    }
    return out;
}

// For CorraK this gives connect as the default Ethernet address and cat_port as AI: 0, System_ETH:
// None, Tutorial: None.
py::dict record_of(const HandleProperties& row) {
    py::dict cat_port;
    // Both arms of the conditional are wrapped in py::object because None and an int wrapper have
    // no common C++ type. A category listed twice in a row would keep its last port.
    for (const CategoryPort& cp : row.cat_port)
        cat_port[cp.category] = cp.port == k_no_port ? py::object(py::none()) : py::object(py::int_(cp.port));
    py::dict record;
    record["connect"] = py::str(row.connect);
    record["cat_port"] = cat_port;
    return record;
}

}  // namespace

// Has to run before bind_all, which copies HANDLE_LIST into __all__ and skips the handles when
// that list is not bound yet.
void bind_product_catalogue(py::dict ns) {
    py::dict handle_dict;
    for (const HandleGroup& group : k_handle_groups) handle_dict[group.key] = handles_of(group);
    ns["HANDLE_DICT"] = handle_dict;
    // Leaving out the utilities group drops only DeviceFinder, so this list holds 18 names and
    // HANDLE_LIST 19.
    ns["PRODUCT_LIST"] = join_groups(handle_dict, false);
    ns["HANDLE_LIST"] = join_groups(handle_dict, true);

    py::dict properties;
    // Rows are keyed by handle, so a second row for the same handle would replace the first one's
    // record. Iteration follows the row table, with USB products before wireless ones, unlike
    // HANDLE_DICT.
    for (const HandleProperties& row : k_handle_properties) properties[row.handle] = record_of(row);
    ns["HANDLE_PROPERTIES"] = properties;
}

}  // namespace vz
