// The module names the motion API operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::motion::nm {

// Defines the shared Name constants through which motion operations reach module values and
// methods. Operation bodies pass the plain ones to `global`, and the method ones to `c.call` or to
// `c.self().attr`. The second constructor argument marks a name as an error or a method; without
// it the default kind applies. Being inline, each constant is one object however many source files
// include the header.
inline const Name MOTION{"MOTION"};
inline const Name MOTION_30_LP{"MOTION_30_LP"};
// Follows MOTION_30_LP in servo_on: the position read with that code goes back under this one,
// split into four bytes with the highest first.
inline const Name MOTION_09_LP{"MOTION_09_LP"};
inline const Name changeToTizoPort{"changeToTizoPort"};
inline const Name configparser{"configparser"};
inline const Name asyncio{"asyncio"};
inline const Name MotionDriver{"MotionDriver"};
inline const Name MotionDriver_async{"MotionDriver_async"};

inline const Name IniFileNotFoundError{"IniFileNotFoundError", Name::error};
inline const Name IniFileExtensionNameError{"IniFileExtensionNameError", Name::error};

// Chip operations and motion API operations called through `self`.
inline const Name _Motion_getWR2{"_Motion_getWR2", Name::method};
// Register in ops.h keeps references to its read and write names, not copies, so a Name used there
// has to outlive it; static storage here ensures that.
inline const Name _Motion_getWR3{"_Motion_getWR3", Name::method};
inline const Name _Motion_writeWR2{"_Motion_writeWR2", Name::method};
inline const Name _Motion_writeWR3{"_Motion_writeWR3", Name::method};
inline const Name _Motion_setPIOSignal1{"_Motion_setPIOSignal1", Name::method};
inline const Name _Motion_setGPIOValue{"_Motion_setGPIOValue", Name::method};
inline const Name _checkMotionPort{"_checkMotionPort", Name::method};
inline const Name _checkMotionAxis{"_checkMotionAxis", Name::method};
inline const Name _checkMotionEnable{"_checkMotionEnable", Name::method};
inline const Name _checkMotionPolarity{"_checkMotionPolarity", Name::method};
inline const Name _checkMotionStepperOutput{"_checkMotionStepperOutput", Name::method};
inline const Name _checkMotionDirection{"_checkMotionDirection", Name::method};
inline const Name _getAxisHandle{"_getAxisHandle", Name::method};
inline const Name _Motion_convertIniIntToString{"_Motion_convertIniIntToString", Name::method};
inline const Name _Motion_convertIniStringToInt{"_Motion_convertIniStringToInt", Name::method};
// Reached by both public servo switches, with 1 or 0 as the last argument. They convert the port
// first, because the body behind this name uses it as given.
inline const Name _Motion_enableServoOn{"_Motion_enableServoOn", Name::method};
inline const Name _Motion_sendAllConfiguration{"_Motion_sendAllConfiguration", Name::method};
inline const Name _Motion_setAxisModeAndDirection{"_Motion_setAxisModeAndDirection", Name::method};
inline const Name _Motion_setEncoderDirection{"_Motion_setEncoderDirection", Name::method};
inline const Name _Motion_setHomeLimitEnable{"_Motion_setHomeLimitEnable", Name::method};
inline const Name _Motion_setHomePolarity{"_Motion_setHomePolarity", Name::method};
inline const Name _Motion_setLimitEnable{"_Motion_setLimitEnable", Name::method};
inline const Name _Motion_setLimitPolarity{"_Motion_setLimitPolarity", Name::method};
inline const Name _Motion_setAlarmLimitEnable{"_Motion_setAlarmLimitEnable", Name::method};
inline const Name _Motion_setAlarmPolarity{"_Motion_setAlarmPolarity", Name::method};
inline const Name _Motion_setInpositionLimitEnable{"_Motion_setInpositionLimitEnable", Name::method};
inline const Name _Motion_setInpositionPolarity{"_Motion_setInpositionPolarity", Name::method};

}  // namespace vz::motion::nm
