// The module names the serial-bus operations reach: checked when the module loads.
#pragma once
#include "module/names.h"

namespace vz::serial::nm {

// Gives the serial code one shared object for each Python name it looks up at run time. Untagged
// names are module globals such as command values, those tagged error are classes handed to the
// raising or warning helpers, and those tagged method are looked up on self, so inherited checks
// are found too. The bus and request tables keep references or pointers to these objects, and
// inline makes them the same objects in each source that includes the header. The quoted text is
// what Python sees, so its spelling must match the Python side exactly, unusual spellings
// included.
inline const Name OPEN_I2C{"OPEN_I2C"};
inline const Name READ_I2C{"READ_I2C"};
inline const Name WRITE_I2C{"WRITE_I2C"};
inline const Name CLOSE_I2C{"CLOSE_I2C"};
inline const Name RESET_I2C{"RESET_I2C"};
// Carries the frequency, not the mode number: mode 0 is sent as 100000, the four bytes 0, 1, 134,
// 160.
inline const Name SET_I2C_FREQUENCY{"SET_I2C_FREQUENCY"};
inline const Name SET_I2C_ADDR_SIZE{"SET_I2C_ADDR_SIZE"};

inline const Name OPEN_SPI{"OPEN_SPI"};
inline const Name READ_SPI{"READ_SPI"};
inline const Name WRITE_SPI{"WRITE_SPI"};
// Sends a counted data list like a write, but returns the reply's bytes from index 2 on instead of
// a status.
inline const Name READ_AND_WRITE_SPI{"READ_AND_WRITE_SPI"};
inline const Name CLOSE_SPI{"CLOSE_SPI"};
inline const Name RESET_SPI{"RESET_SPI"};
inline const Name SET_SPI_DATA_SIZE{"SET_SPI_DATA_SIZE"};
inline const Name SET_SPI_FIRST_BIT{"SET_SPI_FIRST_BIT"};
inline const Name SET_SPI_PRESCALER{"SET_SPI_PRESCALER"};
// Polarity and phase travel as two requests: SPI mode 2 sends polarity 1, then phase 0.
inline const Name SET_SPI_CPOL{"SET_SPI_CPOL"};
inline const Name SET_SPI_CPHA{"SET_SPI_CPHA"};

inline const Name OPEN_UART{"OPEN_UART"};
// Serves as more than a request: paired with port byte 1 or 2, its value is the key that files
// incoming stream frames under the right port.
inline const Name START_UART_READING{"START_UART_READING"};
inline const Name WRITE_UART{"WRITE_UART"};
inline const Name STOP_UART_READING{"STOP_UART_READING"};
inline const Name CLOSE_UART{"CLOSE_UART"};
inline const Name RESET_UART{"RESET_UART"};
inline const Name SET_UART_BAUD_RATE{"SET_UART_BAUD_RATE"};
inline const Name SET_UART_DATA_SIZE{"SET_UART_DATA_SIZE"};
inline const Name SET_UART_PARITY{"SET_UART_PARITY"};
inline const Name SET_UART_NUM_STOP_BITS{"SET_UART_NUM_STOP_BITS"};
// A limit and not a command: it bounds each port's ring, counted in one-byte records.
inline const Name QUEUE_SIZE_MAX{"QUEUE_SIZE_MAX"};

// Shared by the three buses for an argument of the wrong type; a value of the right type that a
// check refuses raises that check's own error.
inline const Name InputTypeNotCorrectError{"InputTypeNotCorrectError", Name::error};
inline const Name InputDataNotInRangeError{"InputDataNotInRangeError", Name::error};
inline const Name I2CPortNotAvaliableError{"I2CPortNotAvaliableError", Name::error};
inline const Name I2CClockNotSupportError{"I2CClockNotSupportError", Name::error};
inline const Name I2CAddressSizeNotVaildError{"I2CAddressSizeNotVaildError", Name::error};
inline const Name SPIPortNotAvaliableError{"SPIPortNotAvaliableError", Name::error};
inline const Name SPIDataSizeNotVaildError{"SPIDataSizeNotVaildError", Name::error};
inline const Name SPIFirstBitNotVaildError{"SPIFirstBitNotVaildError", Name::error};
inline const Name SPIPrescalerNotVaildError{"SPIPrescalerNotVaildError", Name::error};
inline const Name SPIModeNotVaildError{"SPIModeNotVaildError", Name::error};
inline const Name UARTPortNotAvaliableError{"UARTPortNotAvaliableError", Name::error};
inline const Name UARTExceedMaxLengthError{"UARTExceedMaxLengthError", Name::error};
inline const Name UARTBaudRateNotSupportError{"UARTBaudRateNotSupportError", Name::error};
inline const Name UARTStopBitNotSupportError{"UARTStopBitNotSupportError", Name::error};
inline const Name UARTParityNotSupportError{"UARTParityNotSupportError", Name::error};
inline const Name UARTDataBitNotSupportError{"UARTDataBitNotSupportError", Name::error};
// Tagged like the errors but passed to the overflow warning helper, not to raise_error.
inline const Name UARTQueueOverflowWarning{"UARTQueueOverflowWarning", Name::error};

inline const Name _checkI2CPort{"_checkI2CPort", Name::method};
inline const Name _checkI2CClockRate{"_checkI2CClockRate", Name::method};
inline const Name _checkI2CAddressSize{"_checkI2CAddressSize", Name::method};
inline const Name _I2C_getPinMapPort{"_I2C_getPinMapPort", Name::method};
// Belongs to the module classes, not the checks classes, since it has to query the device; an open
// runs it before its request.
inline const Name _checkI2CPinState{"_checkI2CPinState", Name::method};
inline const Name _checkSPIPort{"_checkSPIPort", Name::method};
inline const Name _checkSPIDataSize{"_checkSPIDataSize", Name::method};
inline const Name _checkSPIFirstBit{"_checkSPIFirstBit", Name::method};
inline const Name _checkSPIMode{"_checkSPIMode", Name::method};
inline const Name _checkSPIPrescaler{"_checkSPIPrescaler", Name::method};
inline const Name _SPI_getPinMapPort{"_SPI_getPinMapPort", Name::method};
inline const Name _checkSPIPinState{"_checkSPIPinState", Name::method};
// Called by the SPI mode setter after it has checked port and mode; this step and the phase step
// run no check of their own.
inline const Name _SPI_setCPOL{"_SPI_setCPOL", Name::method};
inline const Name _SPI_setCPHA{"_SPI_setCPHA", Name::method};
inline const Name _checkUARTPort{"_checkUARTPort", Name::method};
inline const Name _checkUARTBaudRate{"_checkUARTBaudRate", Name::method};
inline const Name _checkUARTDataBit{"_checkUARTDataBit", Name::method};
inline const Name _checkUARTDataLength{"_checkUARTDataLength", Name::method};
inline const Name _checkUARTNumStopBitMode{"_checkUARTNumStopBitMode", Name::method};
inline const Name _checkUARTParityMode{"_checkUARTParityMode", Name::method};
inline const Name _UART_getPinMapPort{"_UART_getPinMapPort", Name::method};
inline const Name _checkUARTPinState{"_checkUARTPinState", Name::method};
inline const Name _UART_startReading{"_UART_startReading", Name::method};
inline const Name UART_stopReading{"UART_stopReading", Name::method};
// Called once for each digital port of a bus port. The answer is indexed by pin number, so cell
// (1, 4) takes entry 4 of the answer for digital port 1.
inline const Name Sys_getPinModeInPort{"Sys_getPinModeInPort", Name::method};

}  // namespace vz::serial::nm
