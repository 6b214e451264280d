// The five texts that the example programs print or paste: pointer, copyright, run snippets, reminder.
#include "module/catalogue.h"

#include <string>
#include <vector>

namespace vz {
namespace {

struct Text {
    const char* name;
    std::vector<std::string> lines;
};

const Text k_texts[] = {
    {"SEE_MORE",
     {"For other examples please check:",
      "    https://git.zel-devices.example/zel/vozid/tree/main/examples",
      "See README.md file to get detailed usage of this example."}},
    {"COPYRIGHT", {"Copyright (C) ZEL Devices. All rights reserved. Example code may be copied and changed freely."}},
    {"SCENARIO",
     {"asyncio.run(main()) ## Use terminal",
      "    # await main() ## Use Jupyter or IPython(>=7.0)",
      "    # main_for_spyder() ## Use Spyder"}},
    {"SPYDER",
     {"def main_for_spyder(*args):",
      "    if asyncio.get_event_loop().is_running():",
      "        return asyncio.create_task(main(*args)).result()",
      "    else:",
      "        return asyncio.run(main(*args))"}},
    {"NOTICE",
     {std::string(85, '-'),
      "Please change correct serial number or IP and port number BEFORE you run example code."}},
};

}  // namespace

void bind_example_texts(py::dict ns) {
    // Each name holds its list of lines first and is then rebound, in place, to the joined text.
    for (const Text& text : k_texts) {
        py::list lines;
        for (const std::string& line : text.lines) lines.append(py::str(line));
        ns[text.name] = lines;
        ns[text.name] = py::str("\n").attr("join")(lines);
    }
}

}  // namespace vz
