// Holding one chip register of one axis for the span of a read, change and write-back, so that two
// setters at once (threads, tasks, or both) never lose each other's bits.
#pragma once
#include "module/op.h"

namespace vz::motion {

// The lock key: the device object, the port, the axis and the register (equal ints give equal keys).
struct RegisterKey {
    const void* device;
    Py_hash_t port;
    Py_hash_t axis;
    int reg;
    bool operator==(const RegisterKey&) const = default;
};
RegisterKey register_key(Self self, py::handle port, py::handle axis, int reg);

// Releases the register when it goes out of scope (also when the operation fails or its coroutine is
// dropped), handing it to the next waiter in arrival order.
class RegisterHold {
public:
    explicit RegisterHold(const RegisterKey& k) : m_key(k) {}
    RegisterHold(const RegisterHold&) = delete;
    RegisterHold& operator=(const RegisterHold&) = delete;
    ~RegisterHold();

private:
    RegisterKey m_key;
};

// Waits until the register is free and takes it: the blocking form waits in its thread without the GIL,
// the async form awaits a future on the caller's event loop. A blocking call in the thread that already
// holds the register (such as a blocking call made inside a task of the event loop that holds it) raises
// RuntimeError instead of waiting for ever. Use:
//   co_await hold_register(c, key); RegisterHold hold(key);
Op hold_register(Call& c, RegisterKey key);

}  // namespace vz::motion
