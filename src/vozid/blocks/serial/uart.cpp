// The UART operations: port control with its reception gate, start and stop of reading, writes and the
// line settings.
#include <pybind11/pybind11.h>

#include "blocks/serial/bus.h"
#include "blocks/serial/reception.h"
#include "blocks/wire.h"

namespace vz::serial {
namespace {

const Request k_uart_reset{nm::RESET_UART, &k_uart, nullptr, nullptr, Enc::none, 1, false};
const Request k_stop_reading{nm::STOP_UART_READING, &k_uart, nullptr, nullptr, Enc::none, 1, false};
// A negative rate does not fit the four bytes it is sent in: the range error, before sending.
const Request k_baud_rate{nm::SET_UART_BAUD_RATE, &k_uart, "baud_rate", &nm::_checkUARTBaudRate, Enc::u32, 1, false};
const Request k_data_bit{nm::SET_UART_DATA_SIZE, &k_uart, "mode", &nm::_checkUARTDataBit, Enc::byte, 1, false};
const Request k_stop_bit{nm::SET_UART_NUM_STOP_BITS, &k_uart, "mode", &nm::_checkUARTNumStopBitMode, Enc::byte, 1,
                         false};
const Request k_parity{nm::SET_UART_PARITY, &k_uart, "mode", &nm::_checkUARTParityMode, Enc::byte, 1, false};

// The pin-role check and the start and stop of reading keep their own default time-out: the blocking
// open and close hand theirs to their own request only.
Op open(Call& c) {
    py::object port = arg(c, "port");
    c.self().attr(nm::_checkUARTPort)(port);
    co_await c.call(nm::_checkUARTPinState, py::make_tuple(port, open_roles()), py::dict(), false);
    py::list data;
    data.append(port);
    py::object reply = co_await echo(c, global(c, nm::OPEN_UART), data);
    py::object status = reply_status(reply, 1);
    if (!py_equal(status, py::int_(0))) co_return status;
    co_await c.call(nm::_UART_startReading, py::make_tuple(port), py::dict(), false);
    open_gate(c.self(), port);
    co_return status;
}

Op close(Call& c) {
    py::object port = arg(c, "port");
    c.self().attr(nm::_checkUARTPort)(port);
    co_await c.call(nm::UART_stopReading, py::make_tuple(port), py::dict(), false);
    py::list data;
    data.append(port);
    py::object reply = co_await echo(c, global(c, nm::CLOSE_UART), data);
    py::object status = reply_status(reply, 1);
    if (!py_equal(status, py::int_(0))) co_return status;
    if (c.isAsync()) {
        // Closing waits for a pass in progress on the receiving thread: never on the event loop.
        py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
        co_await c.await_py(loop.attr("run_in_executor")(py::none(), gate_view(c.self(), port).attr("acquire")));
    } else {
        close_gate(c.self(), port);
    }
    co_return status;
}

Op start_reading(Call& c) {
    py::object port = arg(c, "port");
    c.self().attr(nm::_checkUARTPort)(port);
    py::list data;
    data.append(port);
    co_await send_only(c, global(c, nm::START_UART_READING), data);
    co_return py::int_(0);
}

// A text goes out as its characters' codes; a list as the code of each element (a one-character text,
// or a byte string of one byte), all converted before anything is sent.
Op write(Call& c) {
    py::object port = arg(c, "port");
    py::object text = arg(c, "write_data");
    c.self().attr(nm::_checkUARTPort)(port);
    c.self().attr(nm::_checkUARTDataLength)(text);
    py::list data;
    data.append(port);
    data.append(py::int_(PyObject_Length(text.ptr())));
    if (PyUnicode_CheckExact(text.ptr())) {
        for (py::handle code : global(c, "convertStrToU8List")(text)) data.append(code);
    } else {
        py::object ord = py::module_::import("builtins").attr("ord");
        for (py::handle item : text) data.append(ord(item));
    }
    py::object reply = co_await echo(c, global(c, nm::WRITE_UART), data);
    co_return reply_status(reply, 2);
}

}  // namespace

const Row k_uart_ops[12] = {
    {"UART_close", "port", close},
    {"UART_open", "port", open},
    {"UART_read", "port, bytes_to_read, delay=0.005", uart_read, nullptr, nullptr, k_no_timeout},
    {"UART_reset", "port", request, &k_uart_reset},
    {"UART_setBaudRate", "port, baud_rate", request, &k_baud_rate},
    {"UART_setDataBit", "port, mode", request, &k_data_bit},
    {"UART_setNumStopBit", "port, mode", request, &k_stop_bit},
    {"UART_setParity", "port, mode", request, &k_parity},
    {"UART_stopReading", "port", request, &k_stop_reading},
    {"UART_write", "port, write_data", write},
    {"_UART_startReading", "port", start_reading, nullptr, nullptr, k_no_timeout},
    {"_checkUARTPinState", "port, allow_state", check_pin_state, &k_uart},
};

}  // namespace vz::serial
