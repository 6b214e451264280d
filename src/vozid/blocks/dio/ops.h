// The operation rows of the digital I/O and relay classes, in class order, and what the bodies share.
#pragma once
#include "module/block.h"

namespace vz::dio {

using OpRow = Row;

// The two directions of a digital port.
struct Side {
    const char* map;               // the pin map attribute
    const Name& port_error;        // raised for a port the map lacks and for a pin in a refused role
    const Name& check_port;        // DIOBased check of the port
    const Name& check_port_and_pin;
    const char* role;              // the role that, beside "Idle", allows opening
    long direction;                // direction bits an open writes (1 = output)
};
extern const Side k_di;
extern const Side k_do;

// Products whose digital ports need no opening: their open and close return 0 at once.
bool skips_open_close(const Call& c);
// Refuse a pin argument that is neither a plain int mask nor a plain list of int pins.
void validate_pin(py::handle pin);
// The pin argument as a list of pins / as a mask, through the object's own converters.
py::object pin_list_of(const Call& c, py::handle pin);
py::object mask_of(const Call& c, py::handle pin);
// Raise the side's port error at the first pin whose role is neither "Idle" nor the side's role.
void check_roles(const Side& s, py::handle roles, py::handle pins);

extern const OpRow k_di_open_close[4];   // DI_closePins, DI_closePort, DI_openPins, DI_openPort
extern const OpRow k_do_open_close[4];   // DO_closePins, DO_closePort, DO_openPins, DO_openPort
extern const OpRow k_di_reads[2];        // DI_readPins, DI_readPort
extern const OpRow k_do_data[4];         // DO_togglePins, DO_togglePort, DO_writePins, DO_writePort
extern const OpRow k_dio_port_ops[5];    // DIO_loadStartup … DIO_setPortDO
extern const OpRow k_dio_registers[12];  // _closeDIOInPins … _writeDO
extern const OpRow k_relay_ops[3];       // Relay_open, Relay_read, Relay_close

}  // namespace vz::dio
