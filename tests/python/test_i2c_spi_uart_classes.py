"""The I2C, SPI and UART classes as the module registers them: order, bases, members, signatures, kinds."""
import inspect

import pytest

import vozid

CHECKS = {
    "I2CBased": ["__init__", "I2C_getPinMap", "_I2C_getPinMapPort", "_checkI2CAddressSize", "_checkI2CClockRate",
                 "_checkI2CPort"],
    "SPIBased": ["__init__", "SPI_getPinMap", "_SPI_getPinMapPort", "_checkSPIDataSize", "_checkSPIFirstBit",
                 "_checkSPIMode", "_checkSPIPort", "_checkSPIPrescaler"],
    "UARTBased": ["__init__", "UART_getPinMap", "_UART_getPinMapPort", "_checkUARTBaudRate", "_checkUARTDataBit",
                  "_checkUARTDataLength", "_checkUARTNumStopBitMode", "_checkUARTParityMode", "_checkUARTPort",
                  "_UART_free", "_UARTStreamThread"],
}
# Blocking members after __init__, in order, with their parameters after self.
MODULES = {
    "I2CModule": ("I2C_dict", [
        ("I2C_close", "port, timeout=3"), ("I2C_open", "port, timeout=3"),
        ("I2C_read", "port, read_address, bytes_to_read, timeout=3"), ("I2C_reset", "port, timeout=3"),
        ("I2C_setAddressSize", "port, mode, timeout=3"), ("I2C_setClockRate", "port, mode, timeout=3"),
        ("I2C_write", "port, write_address, write_data, timeout=3"),
        ("_checkI2CPinState", "port, allow_state, timeout=3")]),
    "SPIModule": ("SPI_dict", [
        ("SPI_close", "port, timeout=3"), ("SPI_open", "port, timeout=3"), ("SPI_setDataSize", "port, mode, timeout=3"),
        ("SPI_setFirstBit", "port, mode, timeout=3"), ("SPI_setMode", "port, mode, timeout=3"),
        ("SPI_setPrescaler", "port, prescaler, timeout=3"), ("SPI_read", "port, bytes_to_read, timeout=3"),
        ("SPI_readAndWrite", "port, write_data, timeout=3"), ("SPI_reset", "port, timeout=3"),
        ("SPI_write", "port, write_data, timeout=3"), ("_SPI_setCPHA", "port, phase, timeout=3"),
        ("_SPI_setCPOL", "port, polarity, timeout=3"), ("_checkSPIPinState", "port, allow_state, timeout=3")]),
    "UARTModule": ("uart_dict", [
        ("UART_close", "port, timeout=3"), ("UART_open", "port, timeout=3"),
        ("UART_read", "port, bytes_to_read, delay=0.005"), ("UART_reset", "port, timeout=3"),
        ("UART_setBaudRate", "port, baud_rate, timeout=3"), ("UART_setDataBit", "port, mode, timeout=3"),
        ("UART_setNumStopBit", "port, mode, timeout=3"), ("UART_setParity", "port, mode, timeout=3"),
        ("UART_stopReading", "port, timeout=3"), ("UART_write", "port, write_data, timeout=3"),
        ("_UART_startReading", "port"), ("_checkUARTPinState", "port, allow_state, timeout=3")]),
}


def members(cls):
    return [k for k, v in vars(cls).items() if callable(v)]


def async_params(params):
    return ", ".join(p for p in params.split(", ") if not p.startswith("timeout"))


def test_order_in_the_module_namespace():
    names = list(vars(vozid))
    order = ["I2CBased", "SPIBased", "UARTBased", "I2CModule_async", "SPIModule_async", "UARTModule_async",
             "I2CModule", "SPIModule", "UARTModule"]
    assert sorted(order, key=names.index) == order
    assert names.index("SystemModule") < names.index("I2CBased")


@pytest.mark.parametrize("name", CHECKS)
def test_checks_classes(name):
    cls = getattr(vozid, name)
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert members(cls) == CHECKS[name]
    assert not any(inspect.iscoroutinefunction(v) for v in vars(cls).values())


@pytest.mark.parametrize("name", MODULES)
def test_module_classes(name):
    the_map, rows = MODULES[name]
    blocking, coro = getattr(vozid, name), getattr(vozid, name + "_async")
    based = getattr(vozid, name.replace("Module", "Based"))
    assert blocking.__bases__ == (vozid.Packet, based) and coro.__bases__ == (vozid.Packet_async, based)
    assert blocking.__doc__ is None and coro.__doc__ is None
    assert members(blocking) == ["__init__"] + [n for n, _ in rows]
    assert members(coro) == ["__init__"] + [n + "_async" for n, _ in rows]
    for cls in (blocking, coro):
        assert str(inspect.signature(vars(cls)["__init__"])) == f"(self, {the_map})"
        assert not inspect.iscoroutinefunction(vars(cls)["__init__"])
    for n, params in rows:
        assert str(inspect.signature(vars(blocking)[n])) == f"(self, {params})"
        assert str(inspect.signature(vars(coro)[n + "_async"])) == f"(self, {async_params(params)})"
        assert inspect.iscoroutinefunction(vars(coro)[n + "_async"])
        assert not inspect.iscoroutinefunction(vars(blocking)[n])


def test_checks_parameters_and_own_constructors():
    sig = lambda c, n: str(inspect.signature(vars(c)[n]))  # noqa: E731
    assert sig(vozid.UARTBased, "_UARTStreamThread") == "(self, lock, data_queue, signal_queue)"
    assert sig(vozid.UARTBased, "_checkUARTBaudRate") == "(self, baud_rate)"
    assert sig(vozid.UARTBased, "_checkUARTDataLength") == "(self, data)"
    assert sig(vozid.I2CBased, "_I2C_getPinMapPort") == "(self, I2C_port)"
    assert sig(vozid.SPIBased, "_checkSPIPrescaler") == "(self, mode)"
    assert vars(vozid.I2CBased)["__init__"] is not vars(vozid.SPIBased)["__init__"]
    assert vars(vozid.I2CBased()) == {} and vars(vozid.SPIBased()) == {}
