// The CAN frame record as scripts see it, and records made natively from 12-byte wire-form records.
#pragma once
#include <cstddef>
#include <cstdint>

#include "module/defs.h"

namespace vz::can {

inline constexpr size_t k_record_size = 12;

// The identifier word of a frame: identifier bits, remote flag (bit 20), extended flag (bit 19).
uint32_t id_word(uint64_t id, bool extended, bool remote);

// Binds the class CANFrame.
void bind_frame_class(py::dict ns);

// `n` records of 12 bytes each as a list of CANFrame objects. While the module's CANFrame is the
// library's own class, unchanged, the objects are made here without running Python code; otherwise
// through `CANFrame.fromU8List`, so a script's subclass or override is honoured.
py::list make_frames(py::dict ns, const uint8_t* records, size_t n);

}  // namespace vz::can
