// The module names the CAN operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::can::nm {

// Gives the CAN code one shared constant for each Python name it looks up at run time. The
// untagged ones are read from the module's globals: command codes, the queue bound, classes and
// check helpers. Being inline, each is a single object across all sources, so the request tables
// can hold references to them.
inline const Name OPEN_CAN{"OPEN_CAN"};
inline const Name START_CAN{"START_CAN"};
inline const Name WRITE_CAN{"WRITE_CAN"};
inline const Name STOP_CAN{"STOP_CAN"};
inline const Name CLOSE_CAN{"CLOSE_CAN"};
inline const Name SET_CAN_SPEED{"SET_CAN_SPEED"};
inline const Name SET_CAN_ENABLED_ITR{"SET_CAN_ENABLED_ITR"};
inline const Name SET_CAN_TX_PRIORITY{"SET_CAN_TX_PRIORITY"};
inline const Name SET_CAN_RX_ROLLOVER{"SET_CAN_RX_ROLLOVER"};
inline const Name SET_CAN_RX_FILTERING_ON{"SET_CAN_RX_FILTERING_ON"};
inline const Name SET_CAN_RX_FILTER_OR_MASK{"SET_CAN_RX_FILTER_OR_MASK"};
inline const Name GET_CAN_INTERRUPTS{"GET_CAN_INTERRUPTS"};
inline const Name GET_CAN_ERRORS{"GET_CAN_ERRORS"};
inline const Name GET_CAN_COUNTERS{"GET_CAN_COUNTERS"};
inline const Name QUEUE_SIZE_MAX{"QUEUE_SIZE_MAX"};
inline const Name CANFrame{"CANFrame"};
inline const Name CANBased{"CANBased"};
inline const Name checkInputType{"checkInputType"};
inline const Name checkFuncPinMap{"checkFuncPinMap"};
inline const Name checkEachItemInRange{"checkEachItemInRange"};

// Exception classes, which raise_error takes by name when a check fails.
inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
inline const Name CANPortNotAvaliableError{"CANPortNotAvaliableError", Name::error};
inline const Name CANSpeedNotVaildError{"CANSpeedNotVaildError", Name::error};
inline const Name CANDataLengthNotVaildError{"CANDataLengthNotVaildError", Name::error};
inline const Name CANTXNotVaildError{"CANTXNotVaildError", Name::error};
inline const Name CANTXPriorityNotVaildError{"CANTXPriorityNotVaildError", Name::error};
// Serves as the category of the dropped-frames warning in the reception code.
inline const Name CANQueueOverflowWarning{"CANQueueOverflowWarning", Name::error};

// Members reached through the object or the call, not the globals, so a subclass's override of a
// check takes effect.
inline const Name _checkCANPort{"_checkCANPort", Name::method};
inline const Name _checkCANSpeed{"_checkCANSpeed", Name::method};
inline const Name _checkCANTXIndex{"_checkCANTXIndex", Name::method};
inline const Name _checkCANTXPriority{"_checkCANTXPriority", Name::method};
inline const Name _checkCANDataRangeAndLength{"_checkCANDataRangeAndLength", Name::method};
inline const Name _CAN_getPinMapPort{"_CAN_getPinMapPort", Name::method};
// Used by the blocking form of open only; the async form passes the shorter "_checkCANPinState"
// instead.
inline const Name _checkCANPinState_{"_checkCANPinState_", Name::method};
inline const Name CAN_stop{"CAN_stop", Name::method};
inline const Name Sys_getPinModeInPort{"Sys_getPinModeInPort", Name::method};

}  // namespace vz::can::nm
