// The module names the temperature operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::thermal::nm {

// Command names, which the operations resolve through global() when they run. The Exchange rows
// hold references to these objects rather than copies; being inline, each is a single object for
// the whole program and lives as long as it does.
inline const Name OPEN_THERMAL{"OPEN_THERMAL"};
inline const Name CLOSE_THERMAL{"CLOSE_THERMAL"};
inline const Name READ_THERMAL_COUPLE{"READ_THERMAL_COUPLE"};
inline const Name GET_THERMAL_STATUS{"GET_THERMAL_STATUS"};
inline const Name READ_THERMAL_OFFSET{"READ_THERMAL_OFFSET"};
inline const Name LOAD_THERMAL_OFFSET{"LOAD_THERMAL_OFFSET"};
inline const Name WRITE_THERMAL_OFFSET{"WRITE_THERMAL_OFFSET"};
inline const Name SAVE_THERMAL_OFFSET{"SAVE_THERMAL_OFFSET"};
inline const Name SET_THERMAL_NOISE_FILTER{"SET_THERMAL_NOISE_FILTER"};
inline const Name SET_THERMAL_OVER_SAMPLING{"SET_THERMAL_OVER_SAMPLING"};
// Shared by the thermocouple and the RTD type setters; only the argument check that runs before
// the request tells them apart.
inline const Name SET_THERMAL_TYPE{"SET_THERMAL_TYPE"};
inline const Name READ_THERMAL_JUNCTION{"READ_THERMAL_JUNCTION"};
inline const Name SET_THERMAL_JUNCTION_ON{"SET_THERMAL_JUNCTION_ON"};
inline const Name WRITE_THERMAL_JUNCTION{"WRITE_THERMAL_JUNCTION"};

// Errors raised by the argument checks. The text in quotes is the lookup key, so its spelling must
// stay equal to the module's.
inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
inline const Name ThermalPortNotAvaliableError{"ThermalPortNotAvaliableError", Name::error};
inline const Name ThermalChipSelectNotAvaliableError{"ThermalChipSelectNotAvaliableError", Name::error};
inline const Name ThermalModeNotVaildError{"ThermalModeNotVaildError", Name::error};
inline const Name ThermalTypeNotVaildError{"ThermalTypeNotVaildError", Name::error};

// Methods looked up on the object at call time, so an override in a Python subclass takes effect.
// Each string must equal the name registered in register.cpp.
inline const Name _checkThermalPort{"_checkThermalPort", Name::method};
inline const Name _checkThermalChipSelect{"_checkThermalChipSelect", Name::method};
inline const Name _checkThermalFilterMode{"_checkThermalFilterMode", Name::method};
inline const Name _checkThermalSamplingMode{"_checkThermalSamplingMode", Name::method};
inline const Name _checkThermalTCType{"_checkThermalTCType", Name::method};
inline const Name _checkThermalRTDType{"_checkThermalRTDType", Name::method};
inline const Name _checkThermalPinState{"_checkThermalPinState", Name::method};
inline const Name _Thermal_getPinMapPort{"_Thermal_getPinMapPort", Name::method};

}  // namespace vz::thermal::nm
