// The module names the analog input operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::ai::nm {

// Holds, as constants, names that the operations look up by text on the Python side: command
// codes, a queue bound, a conversion function, exception and warning classes, and methods called
// through self. The second argument marks errors and methods; the first group leaves it out.
inline const Name OPEN_AI{"OPEN_AI"};
inline const Name CLOSE_AI{"CLOSE_AI"};
inline const Name SET_AI_SAMPLING_RATE{"SET_AI_SAMPLING_RATE"};
inline const Name SET_AI_MODE{"SET_AI_MODE"};
inline const Name SET_AI_NUM_SAMPLES{"SET_AI_NUM_SAMPLES"};
inline const Name SET_AI_ENABLED_CS{"SET_AI_ENABLED_CS"};
inline const Name READ_AI_ON_DEMAND{"READ_AI_ON_DEMAND"};
// store_settings picks this one when ai_variable is true; read_on_demand then leaves the chip
// select out of the request.
inline const Name READ_AI_ON_DEMAND_VARIABLE{"READ_AI_ON_DEMAND_VARIABLE"};
inline const Name OPEN_AI_STREAMING{"OPEN_AI_STREAMING"};
inline const Name START_AI_STREAMING{"START_AI_STREAMING"};
inline const Name START_AI_STREAMING_VARIABLE{"START_AI_STREAMING_VARIABLE"};
inline const Name CLOSE_AI_STREAMING{"CLOSE_AI_STREAMING"};
inline const Name CLEAR_DATA{"CLEAR_DATA"};
inline const Name CHECK_BUFFER_STATUS{"CHECK_BUFFER_STATUS"};
inline const Name READAI24BIT{"READAI24BIT"};
// setup_stream takes this as the bound of each sample queue; zero or a negative number becomes 0.
inline const Name QUEUE_SIZE_MAX{"QUEUE_SIZE_MAX"};
// Applied before the port check, so both the check and the request see the converted port.
inline const Name changeToTizoPort{"changeToTizoPort"};

inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
// The spelling is the text looked up, so it must match the Python side letter for letter.
inline const Name AIPortNotAvaliableError{"AIPortNotAvaliableError", Name::error};
inline const Name AICSNotAvaliableError{"AICSNotAvaliableError", Name::error};
inline const Name AIModeNotAvaliableError{"AIModeNotAvaliableError", Name::error};
inline const Name AIRateNotVaildError{"AIRateNotVaildError", Name::error};
// overflow_row also searches the error table by this text and throws if no row has it.
inline const Name AIQueueOverflowWarning{"AIQueueOverflowWarning", Name::error};

inline const Name _checkAIPort{"_checkAIPort", Name::method};
inline const Name _checkAIMode{"_checkAIMode", Name::method};
inline const Name _checkAIChipSelect{"_checkAIChipSelect", Name::method};
inline const Name _checkAI24BitPort{"_checkAI24BitPort", Name::method};
inline const Name _ckeckAISamplingRate{"_ckeckAISamplingRate", Name::method};
inline const Name _AI_changePortToIndex{"_AI_changePortToIndex", Name::method};
inline const Name _AI_getPinMapPort{"_AI_getPinMapPort", Name::method};
inline const Name _AI_openStreaming{"_AI_openStreaming", Name::method};
inline const Name _AI_startStreaming{"_AI_startStreaming", Name::method};
inline const Name Sys_getPinModeInPort{"Sys_getPinModeInPort", Name::method};

}  // namespace vz::ai::nm
