// Splitting a parameter-list text into names, default expressions and the star parameters.
#include "module/signature.h"

#include <stdexcept>

namespace vz {
namespace {

// Strips spaces, tabs and newlines from both ends. Blank text gives an empty string, which
// split_top relies on to recognise an empty last item.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Top-level commas only: defaults may hold tuples, lists, calls and texts.
std::vector<std::string> split_top(const char* text) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (const char* p = text; *p; ++p) {
        char ch = *p;
        if (quote) {
            cur += ch;
            // A backslash carries the next character along with it, so an escaped quote does not
            // end the text. The p[1] test keeps the loop from stepping past the terminator.
            if (ch == '\\' && p[1]) cur += *++p;
            else if (ch == quote) quote = 0;
            continue;
        }
        if (ch == '\'' || ch == '"') quote = ch;
        else if (ch == '(' || ch == '[' || ch == '{') ++depth;
        else if (ch == ')' || ch == ']' || ch == '}') --depth;
        else if (ch == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
            continue;
        }
        cur += ch;
    }
    // The last item has no comma after it. When it is blank it is dropped, so empty text gives no
    // items and a trailing comma adds none.
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

}  // namespace

Signature parse_signature(const char* text) {
    Signature sig;
    if (!text) return sig;
    for (const std::string& item : split_top(text)) {
        if (item == "/") {
            // Counts the names read so far: "self, cmd, /, x=1" gives 2.
            sig.n_posonly = sig.names.size();
        } else if (item.rfind("**", 0) == 0) {
            // The double star is tested before the single one, because "**kwargs" also starts with
            // "*".
            sig.varkw = trim(item.substr(2));
        } else if (item.rfind("*", 0) == 0) {
            sig.varargs = trim(item.substr(1));
        } else {
            if (!sig.varargs.empty() || !sig.varkw.empty())
                throw std::invalid_argument("keyword-only parameters are not supported");
            // The first equals sign ends the name, and later ones belong to the default: "sep='='"
            // gives sep and '='.
            size_t eq = item.find('=');
            if (eq == std::string::npos) {
                // Defaults carry no names of their own. They belong to the last names in the list,
                // and first_default() counts back on that basis, so a plain name after a default
                // has to be refused.
                if (!sig.default_exprs.empty())
                    throw std::invalid_argument("non-default parameter follows default parameter");
                sig.names.push_back(item);
            } else {
                sig.names.push_back(trim(item.substr(0, eq)));
                sig.default_exprs.push_back(trim(item.substr(eq + 1)));
            }
        }
    }
    return sig;
}

std::string Signature::plain_list() const {
    std::string out;
    auto add = [&](const std::string& s) {
        if (!out.empty()) out += ", ";
        out += s;
    };
    for (size_t i = 0; i < names.size(); ++i) {
        add(names[i]);
        // The slash follows the last positional-only name: names a, b, c with n_posonly 2 give "a,
        // b, /, c". Zero writes no slash.
        if (n_posonly && i + 1 == n_posonly) add("/");
    }
    if (!varargs.empty()) add("*" + varargs);
    if (!varkw.empty()) add("**" + varkw);
    return out;
}

}  // namespace vz
