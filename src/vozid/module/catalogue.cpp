// The catalogue step: products, examples, display labels and example texts, in load order.
#include "module/catalogue.h"
#include "module/steps.h"

namespace vz {

void bind_catalogue(py::dict ns) {
    bind_product_catalogue(ns);
    bind_example_catalogue(ns);
    bind_labels(ns);
    bind_example_texts(ns);
}

}  // namespace vz
