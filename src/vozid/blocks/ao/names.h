// The module names the analog output operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::ao::nm {

// Command names. An operation resolves one with global(c, ...) when it runs and hands the result
// to echo or send_only. Exchange keeps only a reference to its command's Name, so these objects
// must live as long as the rows; inline const gives one object for the whole program.
inline const Name OPEN_AO{"OPEN_AO"};
inline const Name CLOSE_AO{"CLOSE_AO"};
inline const Name WRITE_AO_BY_CHANNEL{"WRITE_AO_BY_CHANNEL"};
inline const Name WRITE_AO_SYNCHRONIZED{"WRITE_AO_SYNCHRONIZED"};
inline const Name GET_AO_VALUES{"GET_AO_VALUES"};
inline const Name SET_AO_MODE{"SET_AO_MODE"};
inline const Name SET_AO_SAMPLING_RATE{"SET_AO_SAMPLING_RATE"};
inline const Name SET_AO_NUM_SAMPLES{"SET_AO_NUM_SAMPLES"};
inline const Name SET_AO_SPAN{"SET_AO_SPAN"};
inline const Name GET_AO_MODE{"GET_AO_MODE"};
inline const Name GET_AO_STATE{"GET_AO_STATE"};
inline const Name SET_AO_ENABLED_CHANNELS{"SET_AO_ENABLED_CHANNELS"};
inline const Name GET_AO_ENABLED_CHANNELS{"GET_AO_ENABLED_CHANNELS"};
inline const Name SET_AO_FORM{"SET_AO_FORM"};
inline const Name SET_AO_FORM_PARAM{"SET_AO_FORM_PARAM"};
inline const Name OPEN_AO_STREAMING{"OPEN_AO_STREAMING"};
inline const Name START_AO_STREAMING{"START_AO_STREAMING"};
inline const Name STOP_AO_STREAMING{"STOP_AO_STREAMING"};
inline const Name CLOSE_AO_STREAMING{"CLOSE_AO_STREAMING"};
inline const Name INIT_AO_BUFFER{"INIT_AO_BUFFER"};
inline const Name GET_AO_COUNTERS{"GET_AO_COUNTERS"};
inline const Name SET_AO_PUSH_TO_BUFFER{"SET_AO_PUSH_TO_BUFFER"};
// This and the next name are functions to call, not commands. mode_and_rate calls this one only
// for its refusal of a slice that is not four bytes long and drops the result.
inline const Name convert4U8ToF32{"convert4U8ToF32"};
inline const Name changeToTizoPort{"changeToTizoPort"};

// The error kind marks what goes to raise_error, directly or as the error argument of a check. The
// strings are looked up by name, so they must stay letter for letter as the module spells them.
inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
inline const Name AOPortNotAvaliableError{"AOPortNotAvaliableError", Name::error};
inline const Name AOModeNotVaildError{"AOModeNotVaildError", Name::error};
inline const Name AOSpanNotVaildError{"AOSpanNotVaildError", Name::error};
inline const Name AOChannelNotAvaliableError{"AOChannelNotAvaliableError", Name::error};
inline const Name AOFormNotAvaliableError{"AOFormNotAvaliableError", Name::error};
inline const Name AORateNotVaildError{"AORateNotVaildError", Name::error};
inline const Name AONumOfValuesNotVaildError{"AONumOfValuesNotVaildError", Name::error};

// Reached as attributes of self, so each string must equal a name registered in register.cpp,
// _ckeckAOSamplingRate included.
inline const Name _checkAOPort{"_checkAOPort", Name::method};
inline const Name _checkAOChannel{"_checkAOChannel", Name::method};
inline const Name _checkAOMode{"_checkAOMode", Name::method};
inline const Name _checkAOForm{"_checkAOForm", Name::method};
inline const Name _checkAOSpan{"_checkAOSpan", Name::method};
inline const Name _ckeckAOSamplingRate{"_ckeckAOSamplingRate", Name::method};
inline const Name _checkAONumOfValues{"_checkAONumOfValues", Name::method};
// Registered as an operation, not a plain check, so open_or_close awaits it through c.call.
inline const Name _checkAOPinState{"_checkAOPinState", Name::method};
inline const Name _AO_getPinMapPort{"_AO_getPinMapPort", Name::method};

}  // namespace vz::ao::nm
