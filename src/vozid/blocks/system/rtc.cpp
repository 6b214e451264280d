// The device's real-time clock: read as a date-and-time text, set from six integers.
#include <cstdio>
#include <cstring>

#include "blocks/system/common.h"
#include "blocks/system/ops.h"

namespace vz::sys {

Op get_rtc(Call& c) {
    py::list zeros;
    for (int i = 0; i < 6; ++i) zeros.append(0);
    py::object reply = co_await echo(c, global(c, nm::GET_DATE_TIME), zeros);
    long v[6];
    for (int i = 0; i < 6; ++i) v[i] = reply_byte(reply, i);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld, %02ld:%02ld:%02ld", v[0] + 1900, v[1], v[2], v[3], v[4], v[5]);
    py::str text(buf);
    store(c.self(), "rtc_time", text);
    co_return text;
}

Op set_rtc(Call& c) {
    py::object year = py::reinterpret_borrow<py::object>(c.arg("year"));
    // A two-digit year means 1900 plus that number.
    if (year < py::int_(100)) year = year + py::int_(1900);
    check_type(c, year, &PyLong_Type);
    for (const char* p : {"month", "day", "hour", "minute", "second"}) check_type(c, c.arg(p), &PyLong_Type);
    py::object month = py::reinterpret_borrow<py::object>(c.arg("month"));
    // The Wi-Fi products count the month from 0.
    std::string label = display_name(c.self());
    if (label.find("Skyva") != std::string::npos) month = month - py::int_(1);
    py::list data_out = bytes_list({year - py::int_(1900), month});
    for (const char* p : {"day", "hour", "minute", "second"}) data_out.append(c.arg(p));
    py::object reply = co_await echo(c, global(c, nm::SET_DATE_TIME), data_out);
    co_return status_of_reply(reply);
}

}  // namespace vz::sys
