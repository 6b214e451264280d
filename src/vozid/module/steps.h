// The steps of the module load, in the order the load runs them; each lives in the file named beside it.
#pragma once
#include "module/defs.h"

namespace vz {
// module/catalogue.cpp: HANDLE_DICT … LABEL_DICT and the example texts
void bind_catalogue(py::dict ns);
// module/command_codes.cpp: device command codes, STREAMING_CMD_LIST, BROADCAST_CMD_LIST, SET_LAMP, GET_MEASUREMENT
void bind_command_codes(py::dict ns);
// module/transport_constants.cpp: groups A, B and C of the transport, frame and exchange constants
void bind_transport_constants_a(py::dict ns);
void bind_transport_constants_b(py::dict ns);
void bind_transport_constants_c(py::dict ns);
// module/motion_codes.cpp: MOTION again, SET_CONNECTOR_MOTION and the motion-controller chip codes
void bind_motion_chip_codes(py::dict ns);
// module/drive_codes.cpp: the stepper-driver register codes
void bind_drive_register_codes(py::dict ns);

// foundation/errors.cpp: printGenericError, then Error, ZELWarning and the derived classes
void bind_error_functions(py::dict ns);
void bind_error_classes(py::dict ns);
// foundation/conversions.cpp: the module functions clearBit … adjustDataList, in load order
void bind_conversion_functions(py::dict ns);
// foundation/checks.cpp: the module functions checkInputType … checkFirmwareError, in load order
void bind_check_functions(py::dict ns);
// foundation/data_logger.cpp; its finalizer comes from the device layer, since a product that lists
// DataLogger before its device class finalizes the device through it (comm/unclosed.h)
void bind_data_logger(py::dict ns, Body finalizer);
// foundation/measurement.cpp
void bind_measurement(py::dict ns);
}  // namespace vz
