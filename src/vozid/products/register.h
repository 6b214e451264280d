// Registration of the product classes and the device finder, the last classes of the load.
#pragma once
#include <pybind11/pybind11.h>

namespace vz {
namespace py = pybind11;

// DeviceFinder, the Wi-Fi, Ethernet and USB products and TizoMini, in their order. A class whose bases
// are not all bound yet is left out, so the load stands while blocks are still being added.
void bind_product_classes(py::dict ns);

}  // namespace vz
