// Documentation texts in the module's layout.
#include "module/doc_layout.h"

namespace vz {
namespace {

constexpr const char* k_indent = "        ";

// Each entry takes two lines: "name : type" at eight spaces, then its text at twelve.
void item(std::string& out, const DocItem& it) {
    out += std::string(k_indent) + it.name + " : " + it.type + "\n" + k_indent + "    " + it.text + "\n";
}

}  // namespace

std::string doc_layout(const std::string& summary, const std::vector<DocItem>& params, const DocItem& result) {
    std::string out = std::string("\n") + k_indent + summary + "\n";
    if (!params.empty()) {
        out += std::string("\n") + k_indent + "Parameters\n" + k_indent + "----------\n";
        for (const DocItem& p : params) item(out, p);
    }
    out += std::string("\n") + k_indent + "Returns\n" + k_indent + "-------\n";
    item(out, result);
    // The text ends in a bare indent with no newline, like a docstring whose closing quotes stand
    // on a line of their own.
    return out + k_indent;
}

}  // namespace vz
