# The error and warning classes: table of classes, messages, warnings, printGenericError, checkFirmwareError.
import inspect
import warnings

import pytest

import vozid

E, W = "Error", "ZELWarning"

# Every derived class in creation order: name, base, code, default message.
CLASSES = [
    ('USBConnectionError', E, -8001, 'Failed to connect to ZEL DAQ. Please check USB plugin status and serial number.'),
    ('NetworkConnectionError', E, -8002, 'Failed to connect to ZEL DAQ. Please check network status and IP address.'),
    ('NetworkConnectionLostError', E, -8007, 'Network DAQ connection lost.'),
    ('ReceivePacketTimeoutError', E, -8008, 'Receive packet timeout.'),
    ('DIPortNotAvaliableError', E, -8101, 'DI port not avaliable or already occupied by other process.'),
    ('DOPortNotAvaliableError', E, -8102, 'DO port not available or already occupied by other process.'),
    ('AIPortNotAvaliableError', E, -8201, 'AI port not available or already occupied by other process.'),
    ('AICSNotAvaliableError', E, -8202, 'The specified AI chip select is invalid.'),
    ('AIModeNotAvaliableError', E, -8208, 'The specified AI acquisition mode is invalid.'),
    ('AIRateNotVaildError', E, -8210, 'The specified AI sampling rate is invalid.'),
    ('AOPortNotAvaliableError', E, -8204, 'AO port not available or already occupied by other process.'),
    ('AOModeNotVaildError', E, -8206, 'The specified AO generation mode is invalid.'),
    ('AOSpanNotVaildError', E, -8207, 'The specified AO span mode is invalid.'),
    ('AOChannelNotAvaliableError', E, -8209, 'AO channel not avaliable or already occupied by other process.'),
    ('AOFormNotAvaliableError', E, -8211, 'The specified AO form is invalid.'),
    ('AORateNotVaildError', E, -8212, 'The specified AO sampling rate is invalid.'),
    ('AONumOfValuesNotVaildError', E, -8213, 'Numbers of AO value must lower than 13.'),
    ('AIQueueOverflowWarning', W, 520003, 'Occurrence AI queue overflow.'),
    ('ThermalPortNotAvaliableError', E, -8301, 'Thermal port not avaliable or already occupied by other process.'),
    ('ThermalChipSelectNotAvaliableError', E, -8304, 'Thermal channel not avaliable or already occupied by other process.'),
    ('ThermalModeNotVaildError', E, -8305, 'The specified thermal filter mode is invalid.'),
    ('ThermalTypeNotVaildError', E, -8306, 'The specified thermal type mode is invalid.'),
    ('I2CPortNotAvaliableError', E, -8401, 'I2C port not avaliable or already occupied by other process.'),
    ('I2CClockNotSupportError', E, -8403, 'The specified I2C clock mode is invalid.'),
    ('I2CAddressSizeNotVaildError', E, -8404, 'The specified I2C address mode is invalid.'),
    ('SPIPortNotAvaliableError', E, -8501, 'SPI port not avaliable or already occupied by other process.'),
    ('SPIDataLengthExceedMaxError', E, -8502, 'The length of data exceeds maximum transfer length of SPI.'),
    ('SPIDataSizeNotVaildError', E, -8503, 'The specified SPI data size mode is invalid.'),
    ('SPIFirstBitNotVaildError', E, -8504, 'The specified SPI first bit mode is invalid.'),
    ('SPIPrescalerNotVaildError', E, -8505, 'The specified SPI prescaler mode is invalid.'),
    ('SPIModeNotVaildError', E, -8506, 'The specified SPI mode is invalid.'),
    ('UARTPortNotAvaliableError', E, -8601, 'UART port not avaliable or already occupied by other process.'),
    ('UARTExceedMaxLengthError', E, -8602, 'The length of data exceeds maximum transfer length of UART.'),
    ('UARTBaudRateNotSupportError', E, -8603, 'The specified UART baud rate is invalid.'),
    ('UARTStopBitNotSupportError', E, -8604, 'The specified UART stop bit mode is invalid.'),
    ('UARTParityNotSupportError', E, -8605, 'The specified UART parity mode is invalid.'),
    ('UARTDataBitNotSupportError', E, -8606, 'The specified UART data bit mode is invalid.'),
    ('UARTQueueOverflowWarning', W, 560001, 'Occurrence UART queue overflow.'),
    ('CANPortNotAvaliableError', E, -8701, 'CAN port not avaliable or already occupied by other process.'),
    ('CANSpeedNotVaildError', E, -8702, 'The specified CAN speed mode from ZEL DAQ is invalid.'),
    ('CANDataLengthNotVaildError', E, -8703, 'The length of the specified CAN data is invalid.'),
    ('CANTXNotVaildError', E, -8793, 'The specified CAN TX is invalid.'),
    ('CANTXPriorityNotVaildError', E, -8794, 'The specified CAN TX priority is invalid.'),
    ('CANQueueOverflowWarning', W, 570002, 'Occurrence CAN queue overflow.'),
    ('SVQKPortNotAvaliable', W, -8904, 'Drive port not avaliable or already occupied by other process.'),
    ('MotionAxisError', W, -8803, 'The specified motion axis is invalid'),
    ('MotionPortNotAvaliable', W, -8804, 'Motion port not avaliable or already occupied by other process.'),
    ('MotionStopModeError', W, -8805, 'The specified motion stop mode is invalid.'),
    ('MotionSearchTypeError', W, -8806, 'The specified motion search type is invalid.'),
    ('MotionSearchDirectionError', W, -8807, 'The specified motion search direction is invalid.'),
    ('MotionEnableError', W, -8808, 'The specified motion enable is invalid.'),
    ('MotionStepperOutputError', W, -8809, 'The specified motion stepper output is invalid.'),
    ('MotionDirectionError', W, -8810, 'The specified motion direction is invalid.'),
    ('MotionPolarityError', W, -8811, 'The specified motion polarity is invalid.'),
    ('MotionCaptureTypeError', W, -8812, 'The specified motion capture type is invalid.'),
    ('MotionCaptureModeError', W, -8813, 'The specified motion capture mode is invalid.'),
    ('MotionBreakPointModeError', W, -8814, 'The specified motion breakpoint mode is invalid.'),
    ('MotionOperationModeError', W, -8815, 'The specified motion operation mode is invalid.'),
    ('MotionAccelerationModeError', W, -8816, 'The specified motion acceleration mode is invalid.'),
    ('RelayCounterIndexError', E, -7901, 'Please ensure that the relay counter index is restricted to the range of 0 to 5 or -1.'),
    ('TizoPortNotAvaliableError', E, -7801, 'Tizo port not available or already occupied by other process.'),
    ('PinsNotExistError', E, -8009, 'The pin index is invalid'),
    ('PinsValueNotDefineError', E, -8010, 'Inconsistency between the number of pins & the number of values.'),
    ('InputTypeNotConsistentError', E, -8011, 'There is a discrepancy in the data types between the pins and the corresponding values'),
    ('InputTypeNotCorrectError', E, -8012, 'The data type is incompatible or not supported.'),
    ('InputDataNotInRangeError', E, -8014, 'The input value is not the acceptable range.'),
    ('IniFileExtensionNameError', E, -8015, 'The Ini file extension name is not correct.'),
    ('IniFileNotFoundError', E, -8016, 'No such file or directory.'),
    ('ExtLibNotFoundWarning', W, 519000, 'External library "libusb-1.0.dll" not found at indicated path will look at the default path instead'),
    ('FirmwareEnableError', E, -7000, 'The functionality is not enabled in the firmware'),
    ('FirmwarePinIndexError', E, -7001, 'The pin index error in the firmware.'),
    ('FirmwareHALIndexError', E, -7002, 'The HAL handle index error in the firmware.'),
    ('FirmwareZELIndexError', E, -7003, 'The ZEL handle index error in the firmware.'),
    ('FirmwareRTCError', E, -7004, 'The RTC error in the firmware.'),
    ('FirmwareI2CError', E, -7005, 'The I2C error in the firmware.'),
    ('FirmwareSPIError', E, -7006, 'The SPI error in the firmware.'),
    ('FirmwareUARTError', E, -7007, 'The UART error in the firmware.'),
    ('FirmwareTIMError', E, -7008, 'The Time error in the firmware.'),
    ('FirmwarePWMError', E, -7009, 'The PWM error in the firmware.'),
    ('FirmwarePulseError', E, -7010, 'The pulse counter error in the firmware.'),
    ('FirmwareEncoderError', E, -7011, 'The encoder counter error in the firmware.'),
    ('FirmwareEEPROMError', E, -7012, 'The EEPROM error in the firmware.'),
    ('FirmwareOLEDError', E, -7013, 'The OLED error in the firmware.'),
    ('FirmwareCoreError', E, -7014, 'The system core error in the firmware.'),
    ('FirmwareDIOError', E, -7015, 'The DIO error in the firmware.'),
    ('FirmwareRelayError', E, -7016, 'The relay error in the firmware.'),
    ('FirmwareAIError', E, -7017, 'The AI error in the firmware.'),
    ('FirmwareAOError', E, -7018, 'The AO error in the firmware.'),
    ('FirmwareMotionError', E, -7019, 'The motion error in the firmware.'),
    ('FirmwareDriveError', E, -7020, 'The drive error in the firmware.'),
    ('FirmwareThermalError', E, -7021, 'The thermal error in the firmware.'),
    ('FirmwareCANError', E, -7022, 'The CAN error in the firmware.'),
    ('FirmwareUSBError', E, -7023, 'The USB read/write error in the firmware.'),
    ('FirmwareTCPError', E, -7024, 'The TCP read/write error in the firmware.'),
    ('FirmwareUDPError', E, -7025, 'The UDP read/write error in the firmware.'),
    ('FirmwareBootloaderError', E, -7026, 'The bootloader error in the firmware.'),
    ('FirmwareParserError', E, -7027, 'The parser error in the firmware.'),
    ('FirmwareOtherError', E, -7028, 'The other error in the firmware.'),]

FIRMWARE_STATUSES = [
    (10, "FirmwareEnableError"), (11, "FirmwarePinIndexError"), (12, "FirmwareHALIndexError"),
    (13, "FirmwareZELIndexError"), (20, "FirmwareRTCError"), (21, "FirmwareI2CError"), (22, "FirmwareSPIError"),
    (23, "FirmwareUARTError"), (24, "FirmwareTIMError"), (25, "FirmwarePWMError"), (26, "FirmwarePulseError"),
    (27, "FirmwareEncoderError"), (40, "FirmwareEEPROMError"), (41, "FirmwareOLEDError"),
    (42, "FirmwareCoreError"), (50, "FirmwareDIOError"), (51, "FirmwareRelayError"), (52, "FirmwareAIError"),
    (53, "FirmwareAOError"), (54, "FirmwareMotionError"), (55, "FirmwareDriveError"),
    (56, "FirmwareThermalError"), (57, "FirmwareCANError"), (70, "FirmwareUSBError"), (71, "FirmwareTCPError"),
    (72, "FirmwareUDPError"), (73, "FirmwareBootloaderError"), (80, "FirmwareParserError"),
    (10.0, "FirmwareEnableError"),
]
UNMAPPED_STATUSES = [1, 9, 14, 19, 28, 39, 43, 49, 58, 69, 74, 79, 81, 255, 2**70, -1, -10,
                     None, "10", b"10", [10], 10.5]


@pytest.fixture
def quiet_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield caught


def by_name(name):
    return getattr(vozid, name)


def test_classes_are_bound_in_creation_order():
    names = [n for n in vars(vozid) if n in {"Error", "ZELWarning"} | {row[0] for row in CLASSES}]
    assert names == ["Error", "ZELWarning"] + [row[0] for row in CLASSES]


@pytest.mark.parametrize("name, base, code, msg", CLASSES)
def test_class_raised_bare_carries_code_and_default_message(name, base, code, msg, quiet_warnings):
    cls = by_name(name)
    assert cls.__bases__ == (by_name(base),)
    assert cls.__module__ == "vozid" and cls.__qualname__ == name
    with pytest.raises(by_name(base)) as info:
        raise cls
    err = info.value
    assert (type(err), err.code, err.msg, err.args) == (cls, code, msg, ())
    # code and msg belong to instances only
    assert "code" not in vars(cls) and "msg" not in vars(cls)
    if base == E:
        assert str(err) == f"Error {code}: {msg}"
    else:
        assert str(err) == ""


@pytest.mark.parametrize("name, base, code, msg", CLASSES)
def test_class_tree(name, base, code, msg):
    cls = by_name(name)
    assert issubclass(cls, Exception)
    assert issubclass(cls, vozid.Error) == (base == E)
    assert issubclass(cls, vozid.ZELWarning) == issubclass(cls, UserWarning) == (base == W)
    init = vars(cls)["__init__"]
    assert set(vars(cls)) - {"__module__", "__qualname__", "__doc__", "__init__"} <= {"__dict__", "__weakref__"}
    assert cls.__doc__ is None and init.__doc__ is None
    assert init.__qualname__ == f"{name}.__init__"
    assert init.__defaults__ == (None,)
    assert str(inspect.signature(init)) == "(self, msg=None, *args, **kwargs)"


def test_roots():
    assert vozid.Error.__bases__ == (Exception,)
    assert vozid.ZELWarning.__bases__ == (UserWarning,)
    for cls in (vozid.Error, vozid.ZELWarning):
        init = vars(cls)["__init__"]
        assert init.__defaults__ is None
        assert init.__qualname__ == f"{cls.__name__}.__init__"
        assert str(inspect.signature(init)) == "(self, code, msg, *args, **kwargs)"
    assert "__str__" in vars(vozid.Error) and "__str__" not in vars(vozid.ZELWarning)
    assert sum(1 for row in CLASSES if row[1] == E) == 79


MESSAGE_CASES = [
    # args, kwargs, expected msg (None: the default message)
    ((), {}, None),
    ((None,), {}, None),
    ((), {"msg": None}, None),
    (("",), {}, ""),
    (("mine",), {}, "mine"),
    ((), {"msg": "by keyword"}, "by keyword"),
    ((42,), {}, 42),
    (("mine", 1, 2), {"other": 3}, "mine"),
    ((), {"silent": True}, None),
]


@pytest.mark.parametrize("name", ["USBConnectionError", "FirmwareAIError", "InputDataNotInRangeError",
                                  "MotionAxisError", "AIQueueOverflowWarning"])
@pytest.mark.parametrize("args, kwargs, expected", MESSAGE_CASES)
def test_message_handling(name, args, kwargs, expected, quiet_warnings):
    row = next(r for r in CLASSES if r[0] == name)
    err = by_name(name)(*args, **kwargs)
    assert err.code == row[2]
    assert err.msg == (row[3] if expected is None else expected)
    assert err.args == args


@pytest.mark.parametrize("name", ["TizoPortNotAvaliableError", "MotionStopModeError"])
def test_code_cannot_be_chosen(name):
    with pytest.raises(TypeError, match="got multiple values for argument 'code'"):
        by_name(name)(code=1)


def test_error_text_follows_current_attributes():
    err = vozid.Error(-1, "first")
    assert str(err) == "Error -1: first" and err.args == (-1, "first")
    err.code, err.msg = 7, ["x"]
    assert str(err) == "Error 7: ['x']"
    err.code = 1.5
    with pytest.raises(ValueError):
        str(err)


def test_script_subclass_keeps_its_base_code():
    class Mine(vozid.USBConnectionError):
        pass

    err = Mine("m")
    assert (err.code, err.msg) == (-8001, "m")


def test_errors_print_nothing(capsys, quiet_warnings):
    vozid.ReceivePacketTimeoutError()
    vozid.FirmwareOtherError(silent=False)
    assert capsys.readouterr().out == "" and quiet_warnings == []


@pytest.mark.parametrize("silent", [True, 1, "yes"])
def test_silent_warning_prints_and_warns_nothing(silent, capsys, quiet_warnings):
    w = vozid.MotionAxisError(silent=silent)
    assert (w.code, w.msg) == (-8803, "The specified motion axis is invalid")
    assert capsys.readouterr().out == "" and quiet_warnings == []


def make_in_inner(**kwargs):
    return vozid.MotionStopModeError(**kwargs)


def make_in_outer(**kwargs):
    return make_in_inner(**kwargs)


@pytest.mark.parametrize("kwargs", [{}, {"silent": False}, {"silent": 0}, {"silent": None}])
def test_warning_prints_caller_stack_and_warns(kwargs, capsys):
    with pytest.warns(UserWarning) as record:
        w = make_in_outer(**kwargs)
    out = capsys.readouterr().out
    assert (w.code, w.msg) == (-8805, "The specified motion stop mode is invalid.")
    assert len(record) == 1 and record[0].category is UserWarning
    assert str(record[0].message) == "Warning -8805: The specified motion stop mode is invalid."
    # outermost entry first, an empty line after each; the frame that created the warning is left out
    assert out.startswith("  File ") and out.endswith("\n\n")
    entries = out[:-1].split("\n  File ")
    assert all(e.endswith("\n") for e in entries)
    assert "in make_in_inner" not in out
    assert ", in make_in_outer\n" in entries[-1]
    assert ", in test_warning_prints_caller_stack_and_warns\n" in entries[-2]


def test_warning_stack_is_printed_even_when_filters_ignore_it(capsys):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("ignore")
        vozid.ExtLibNotFoundWarning()
    assert caught == [] and capsys.readouterr().out.startswith("  File ")


def test_warning_as_error_replaces_the_object(capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning) as info:
            vozid.ExtLibNotFoundWarning()
    assert type(info.value) is UserWarning
    assert str(info.value) == ('Warning 519000: External library "libusb-1.0.dll" not found at indicated path '
                               "will look at the default path instead")
    assert capsys.readouterr().out != ""


def test_raised_motion_warning_escapes_error_handlers(capsys, quiet_warnings):
    with pytest.raises(vozid.ZELWarning):
        try:
            raise vozid.MotionStopModeError
        except vozid.Error:
            pytest.fail("an Error handler caught a ZELWarning")
    assert len(quiet_warnings) == 1 and capsys.readouterr().out != ""


def test_zelwarning_with_non_integer_code_fails_after_printing(capsys, quiet_warnings):
    with pytest.raises(ValueError):
        vozid.ZELWarning(1.5, "m")
    assert capsys.readouterr().out != "" and quiet_warnings == []


@pytest.mark.parametrize("make, line", [
    (lambda: vozid.ReceivePacketTimeoutError(), "ReceivePacketTimeoutError: Error -8008: Receive packet timeout."),
    (lambda: vozid.TizoPortNotAvaliableError(""), "TizoPortNotAvaliableError: Error -7801: "),
    (lambda: vozid.MotionAxisError(silent=True), "MotionAxisError: "),
    (lambda: ValueError("boom"), "ValueError: boom"),
])
def test_print_generic_error(make, line, capsys):
    assert vozid.printGenericError(make()) is None
    assert capsys.readouterr().out == line + "\n"
    assert vozid.printGenericError.__qualname__ == "printGenericError"


@pytest.mark.parametrize("status, name", FIRMWARE_STATUSES)
def test_check_firmware_error_maps_status(status, name):
    row = next(r for r in CLASSES if r[0] == name)
    with pytest.raises(vozid.Error) as info:
        vozid.checkFirmwareError(status)
    assert type(info.value) is by_name(name)
    assert (info.value.code, info.value.msg, info.value.args) == (row[2], row[3], ())


@pytest.mark.parametrize("status", UNMAPPED_STATUSES)
def test_check_firmware_error_other_statuses(status):
    with pytest.raises(vozid.FirmwareOtherError) as info:
        vozid.checkFirmwareError(status)
    assert (info.value.code, info.value.msg) == (-7028, "The other error in the firmware.")


@pytest.mark.parametrize("status", [0, 0.0, False])
def test_check_firmware_error_passes_zero_unchanged(status):
    assert vozid.checkFirmwareError(status) is status


def test_firmware_codes_run_without_gap():
    codes = [r[2] for r in CLASSES if r[0].startswith("Firmware")]
    assert codes == list(range(-7000, -7029, -1))


def test_check_firmware_error_passes_equality_failure_on():
    class Odd:
        def __eq__(self, other):
            raise KeyError("eq")

    with pytest.raises(KeyError):
        vozid.checkFirmwareError(Odd())


def test_check_firmware_error_raises_the_class_bound_now(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(vozid, "FirmwareAIError", Replacement)
    with pytest.raises(Replacement):
        vozid.checkFirmwareError(52)
