// The chip operations of the motion controller as one table: each row names its chip code, how its
// arguments become the seven-byte request [port, chip code, axis byte, d0, d1, d2, d3] and how its reply
// becomes the result. One body runs every row.
#pragma once
#include <span>

#include "module/block.h"

namespace vz::chip {

// What byte 2 of the request carries.
enum class AxisByte : unsigned char {
    Power,  // `axis` is an axis number: 2 to its power, truncated
    None,   // no `axis` parameter: 0
    Mask,   // `axis` is a ready axis mask, sent unchanged
    Checked,  // a mask as above, first checked to be an integer by the object's _checkMotionAxis
};

// How the value parameters become d0..d3.
enum class Data : unsigned char {
    Zero,       // 0, 0, 0, 0
    U32,        // one value, unsigned 32-bit
    I32,        // one value, two's complement 32-bit
    U16,        // 0, 0, one value unsigned 16-bit
    I16,        // 0, 0, one value two's complement 16-bit (never sign-extended into d0, d1)
    TwoU16,     // two values, unsigned 16-bit each
    MaskValue,  // 0, 0, then two values sent as they are (GPIO mask and value)
    Pio1,       // 0, 0, 0x55, 0x05 whatever the value parameter holds
    Last,       // 0, 0, 0, then one value sent as it is (a page, a mode bit's state)
};

// What the operation returns.
enum class Reply : unsigned char {
    Status,  // byte 6 through the firmware status mapping: 0 or the firmware error's code
    U32,     // bytes 3.. as an unsigned 32-bit value (exactly four bytes)
    I32,     // bytes 3.. as a signed 32-bit value
    U16,     // bytes 5.. as an unsigned 16-bit value (exactly two bytes)
};

struct ChipOp {
    const char* name;
    const char* params;  // after `self`, before the blocking form's `timeout`
    Name code;           // the chip-code constant, read at call time
    AxisByte axis;
    Data data;
    Reply reply = Reply::Status;
    bool slot_port = false;  // on `Tizo` the port is a slot number counted from 1
    const char* doc = nullptr;
    const char* async_doc = nullptr;
};

// Definition order of both driver classes.
extern const std::span<const ChipOp> k_param_writes;     // 25, codes 0x00..0x18
extern const std::span<const ChipOp> k_modes_and_reads;  // 37, codes 0x19..0x48
extern const std::span<const ChipOp> k_commands;         // 39, codes 0x50..0x7C
extern const std::span<const ChipOp> k_sync_actions;     // 30, codes 0x81..0x9F
extern const std::span<const ChipOp> k_mode_bits;        // 31, codes 0xC0..0xDE
extern const std::span<const ChipOp> k_register_access;  // 20, codes 0xE0..0xFE

// The one body of every row.
Op chip_op(Call& c);

}  // namespace vz::chip
