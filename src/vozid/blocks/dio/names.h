// The module names the digital I/O and relay operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::dio::nm {

// Gathers the names that the dio operations look up at run time. Command codes are read through
// global, errors go to raise_error, and methods are reached through the object or awaited through
// c.call. An inline constant is one object in the whole program, so Side, RegCmd and PortRole can
// keep references to these entries instead of copies.
inline const Name GET_DIO_CURRENT{"GET_DIO_CURRENT"};
inline const Name GET_DIO_STATE{"GET_DIO_STATE"};
inline const Name READ_AND_GET_DI{"READ_AND_GET_DI"};
inline const Name READ_DI{"READ_DI"};
inline const Name SET_AND_WRITE_DO{"SET_AND_WRITE_DO"};
inline const Name SET_DIO_CURRENT{"SET_DIO_CURRENT"};
inline const Name SET_DIO_STATE{"SET_DIO_STATE"};
inline const Name TOGGLE_AND_WRITE_DO{"TOGGLE_AND_WRITE_DO"};
inline const Name TOGGLE_DIO_DIR{"TOGGLE_DIO_DIR"};
inline const Name WRITE_DO{"WRITE_DO"};
inline const Name LOAD_DIO_STARTUP{"LOAD_DIO_STARTUP"};
inline const Name SAVE_DIO_STARTUP{"SAVE_DIO_STARTUP"};
inline const Name SET_SLOT_IDLE{"SET_SLOT_IDLE"};
inline const Name SET_SLOT_DI{"SET_SLOT_DI"};
inline const Name SET_SLOT_DO{"SET_SLOT_DO"};
inline const Name RELAY_READ{"RELAY_READ"};

// The string is what identifies the error, so its spelling has to stay in step with the module's
// own name. The two port errors are reached through Side, and check_roles raises them for a pin in
// a refused role too.
inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
inline const Name DIPortNotAvaliableError{"DIPortNotAvaliableError", Name::error};
inline const Name DOPortNotAvaliableError{"DOPortNotAvaliableError", Name::error};
// Raised when a value list is shorter than its pin list, as with three pins and two values;
// surplus values raise nothing.
inline const Name PinsValueNotDefineError{"PinsValueNotDefineError", Name::error};
inline const Name PinsNotExistError{"PinsNotExistError", Name::error};
inline const Name InputTypeNotConsistentError{"InputTypeNotConsistentError", Name::error};
inline const Name RelayCounterIndexError{"RelayCounterIndexError", Name::error};

// The checks and the two converters are plain methods that return at once. The register and close
// operations have to be awaited through c.call.
inline const Name _checkDOPort{"_checkDOPort", Name::method};
inline const Name _checkDIPort{"_checkDIPort", Name::method};
inline const Name _checkDOPortAndPin{"_checkDOPortAndPin", Name::method};
inline const Name _checkDIPortAndPin{"_checkDIPortAndPin", Name::method};
inline const Name _setDIOCurrent{"_setDIOCurrent", Name::method};
inline const Name _toggleAndWriteDO{"_toggleAndWriteDO", Name::method};
inline const Name _setAndWriteDO{"_setAndWriteDO", Name::method};
inline const Name _readAndGetDI{"_readAndGetDI", Name::method};
inline const Name _getPinIndexInList{"_getPinIndexInList", Name::method};
inline const Name _getPinIndexInInt{"_getPinIndexInInt", Name::method};
inline const Name _closeDIOInPort{"_closeDIOInPort", Name::method};
inline const Name _closeDIOInPins{"_closeDIOInPins", Name::method};
inline const Name _checkRelayindex{"_checkRelayindex", Name::method};
// Both open operations await this for the role list, which check_roles indexes by pin number.
inline const Name Sys_getPinModeInPort{"Sys_getPinModeInPort", Name::method};

}  // namespace vz::dio::nm
