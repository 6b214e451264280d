"""Firmware blocks of the emulated device: one module per function block, each registering its handlers.

A block file registers handlers with `@command(CODE, status_index=N)` (the handler takes the device
state and the request payload and returns the reply payload, or None for no reply) and, when it keeps
state of its own, a state class with `@block_state("name")`, reachable from handlers as `state.name`.
Streaming commands start frames with `state.device.stream(cmd, payload_or_fn, period_ms)` and stop
them with `state.device.stop_streams(cmd)`. Every module here is imported when a device is made.
"""
