// Streaming control of a port: open and start (two steps), stop, and the device buffer's clear and
// status words.
#include "blocks/ai/ai.h"
#include "blocks/ai/names.h"

namespace vz::ai {

// The Wi-Fi products start with the start frame alone; the others open the stream first.
Op ai_start(Call& c) {
    py::object port = checked_port(c);
    if (!product_in(product_of(c), {Product::SkyvaX, Product::SkyvaY}))
        co_await c.call(nm::_AI_openStreaming, py::make_tuple(port));
    co_await c.call(nm::_AI_startStreaming, py::make_tuple(port));
    co_return py::int_(0);
}

Op ai_stop(Call& c) {
    py::object port = checked_port(c);
    py::object reply = co_await echo(c, global(c, nm::CLOSE_AI_STREAMING), port_payload(port));
    co_return reply_status(reply, 1);
}

// The port comes converted from AI_start. The blocking form reads the count, rate and mode the device
// reports (so a reply too short for them fails); neither form keeps them.
Op open_streaming(Call& c) {
    py::handle port = c.arg("port");
    c.self().attr(nm::_checkAIPort)(port);
    py::object reply = co_await echo(c, global(c, nm::OPEN_AI_STREAMING), port_payload(port));
    if (!c.isAsync()) {
        reply_u32(reply, 2);
        reply_f32(reply, 6);
        reply_byte(reply, 10);
    }
    co_return py::int_(0);
}

// The start frame gets no reply: what the device sends under this command is stream data.
Op start_streaming(Call& c) {
    py::handle port = c.arg("port");
    c.self().attr(nm::_checkAIPort)(port);
    co_await send_only(c, c.self().attr("ai_strm_cmd"), port_payload(port));
    co_return py::int_(0);
}

Op clear_buffer_status(Call& c) {
    py::object port = checked_port(c);
    py::object reply = co_await echo(c, global(c, nm::CLEAR_DATA), port_payload(port));
    co_return reply_status(reply, 1);
}

Op read_buffer_status(Call& c) {
    py::object port = checked_port(c);
    py::object reply = co_await echo(c, global(c, nm::CHECK_BUFFER_STATUS), port_payload(port));
    reply_length(reply, 17);
    py::list words;
    for (int i = 0; i < 4; ++i) words.append(py::int_(reply_u32(reply, 1 + 4 * i)));
    co_return words;
}

}  // namespace vz::ai
