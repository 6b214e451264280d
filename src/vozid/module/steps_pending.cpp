// Steps whose blocks have not landed yet bind nothing; a block's own definition replaces its entry here.
#include "module/steps.h"

#define VZ_PENDING(fn) __attribute__((weak)) void fn(py::dict) {}

namespace vz {
VZ_PENDING(bind_catalogue)
VZ_PENDING(bind_command_codes)
VZ_PENDING(bind_transport_constants_a)
VZ_PENDING(bind_transport_constants_b)
VZ_PENDING(bind_transport_constants_c)
VZ_PENDING(bind_motion_chip_codes)
VZ_PENDING(bind_drive_register_codes)
VZ_PENDING(bind_error_functions)
VZ_PENDING(bind_error_classes)
VZ_PENDING(bind_conversion_functions)
VZ_PENDING(bind_check_functions)
VZ_PENDING(bind_data_logger)
VZ_PENDING(bind_measurement)
}  // namespace vz
