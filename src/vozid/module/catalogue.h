// The parts of the catalogue step, each in its own file, called by bind_catalogue in load order.
#pragma once
#include "module/defs.h"

namespace vz {
// product_catalogue.cpp: HANDLE_DICT, PRODUCT_LIST, HANDLE_LIST, HANDLE_PROPERTIES
void bind_product_catalogue(py::dict ns);
// example_catalogue.cpp: CATEGORY_CONSOLE_DICT, EXAMPLE_CONSOLE_DICT, CATEGORY_CONSOLE_LIST, EXAMPLE_GUI_DICT
void bind_example_catalogue(py::dict ns);
// example_catalogue.cpp: the display labels of the example programs, appended to `labels` in label order
void add_example_labels(py::dict labels);
// labels.cpp: LABEL_DICT
void bind_labels(py::dict ns);
// example_texts.cpp: SEE_MORE, COPYRIGHT, SCENARIO, SPYDER, NOTICE
void bind_example_texts(py::dict ns);
}  // namespace vz
