// Documentation texts in the module's layout: the summary, then the Parameters and Returns sections.
#pragma once
#include <string>
#include <vector>

namespace vz {

struct DocItem {
    const char* name;
    const char* type;
    const char* text;
};

// The docstring of one operation; the Parameters section is left out when `params` is empty.
std::string doc_layout(const std::string& summary, const std::vector<DocItem>& params, const DocItem& result);

}  // namespace vz
