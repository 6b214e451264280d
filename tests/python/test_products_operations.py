"""One operation of each block of each product, in both forms, against the emulator playing that product;
and the paths a block takes on a product of its own, with the product's maps deciding the ports."""
import time

import pytest

import vozid
from product_kit import FORMS, call, open_product  # noqa: F401

SYS = [("Sys_getSerialNumber", ())]
NET = [("Net_getMACAddr", ())]
SERIAL = [("UART_setBaudRate", (2, 3)), ("I2C_setClockRate", (1, 1))]
SPI2 = [("SPI_setMode", (2, 0))]
# Product -> (operation, arguments) for each of its blocks.
OPS = {
    "SkyvaX": SYS + NET + [("Wifi_readBattery", ()), ("Wifi_readRSSI", ()), ("AI_readOnDemand", (0,))],
    "SkyvaY": SYS + NET + [("Wifi_readThermo", ()), ("Wifi_getWifiBandwidth", ()), ("AI_readOnDemand", (0,))],
    "Tizo": SYS + NET + [("AI_readOnDemand", (4,)), ("AO_writeOneChannel", (2, 0, 1.5)), ("DI_readPort", (7,)),
                         ("Motion_enableServoOn", (1, 1))],
    "Servan_QK": SYS + NET + [("Drive_readEncoderPosition", (0,))],
    "Kestrax": SYS + NET + [("Motion_enableServoOn", (0, 1))],
    "CorraK": SYS + NET + [("AI_readOnDemand", (0,))],
    "CorraM": SYS + NET + [("DI_readPort", (1,))],
    "CorraN": SYS + NET + [("AI_readOnDemand", (0,))],
    "CorraP": SYS + NET + [("DI_readPort", (1,)), ("Relay_read", ())],
    "CorraR": SYS + NET + [("AO_writeOneChannel", (0, 7, -10))],
    "CorraZ": SYS + NET + [("Thermal_getStatus", (1, 6))],
    "TalloB": SYS + SERIAL + [("SPI_setMode", (1, 0)), ("DO_writePins", (1, [4], [1]))],
    "TalloC": SYS + SERIAL + SPI2 + [("AI_readOnDemand", (0,)), ("DI_readPort", (3,))],
    "TalloE": SYS + SERIAL + SPI2 + [("Thermal_getStatus", (2, 1)), ("DO_writePins", (1, [4], [0]))],
    "TalloF": SYS + SERIAL + SPI2 + [("CAN_setSpeed", (1, 2)), ("DI_readPort", (2,))],
    "TalloG": SYS + [("DO_writePort", (3, [1, 0, 1, 0]))],
    "TalloH": SYS + SERIAL + [("AI_readOnDemand", (0,)), ("AO_writeOneChannel", (0, 0, 5)), ("DI_readPort", (3,))],
    "TalloJ": SYS + SERIAL + SPI2 + [("Thermal_getStatus", (2, 1)), ("DI_readPort", (0,))],
}
CASES = [(name, op, args) for name, ops in OPS.items() for op, args in ops]


def sent(emu):
    return [(r.cmd, r.payload) for r in emu.requests()]


def try_time(form):
    """One try of an operation's exchange at its default limit (3 s): a request is sent again only once a try
    went by without its reply."""
    return 3 / vozid.NUM_RETRIES if form == "blocking" else vozid.RETRY_TIMEOUT


def requests_of_a_call(emu, took, form):
    """What the call sent, each request once: on a loaded machine a reply may come later than its try, and
    the request goes out again; a request sent again by a call shorter than a try is a fault."""
    requests, again = [], 0
    for request in sent(emu):
        if requests and request == requests[-1]:
            again += 1
        else:
            requests.append(request)
    assert again == 0 or took >= try_time(form), (form, took, sent(emu))
    return requests


@pytest.mark.parametrize("name, op, args", CASES, ids=["%s-%s" % c[:2] for c in CASES])
def test_each_block_answers_in_both_forms(name, op, args, open_product):
    dev, emu = open_product(name)
    results, requests = [], []
    for form in ("blocking", "async"):
        t0 = time.monotonic()
        results.append(call(dev, form, op, *args))
        requests.append(requests_of_a_call(emu, time.monotonic() - t0, form))
        emu.clear_log()
    assert results[0] == results[1] and requests[0] == requests[1] and requests[0]


# Paths a block takes on one product: (product, operation, arguments, the request payload sent: whole, or
# an integer for its first byte, the port index that a slot number becomes; None: nothing sent, 0 returned).
PATHS = [
    ("Tizo", "AO_writeOneChannel", (2, 3, 0), 1),
    ("Tizo", "AI_readOnDemand", (4,), 3),
    # Both forms convert the slot and send, as the other writes of these blocks on this product do.
    ("Tizo", "AO_setEnableChannels", (2, [0, 1]), bytes([1, 0, 3])),
    ("Tizo", "Motion_setLogicalPosi", (2, 1, 100), 1),
    ("CorraZ", "Thermal_getStatus", (1, 6), bytes([1, 6, 1])),
    ("TalloE", "Thermal_getStatus", (1, 0), bytes([1, 0, 2])),
    ("TalloJ", "Thermal_getStatus", (1, 0), bytes([1, 0, 1])),
    ("CorraM", "DO_openPort", (0,), None),
    ("TalloG", "DI_openPort", (2,), None),
    ("CorraR", "AO_open", (0,), None),
    ("CorraZ", "Thermal_open", (1,), None),
    ("CorraP", "Relay_open", (), None),
]


@FORMS
@pytest.mark.parametrize("name, op, args, payload", PATHS)
def test_product_paths(name, op, args, payload, form, open_product):
    dev, emu = open_product(name)
    result = call(dev, form, op, *args)
    if payload is None:
        assert result == 0 and emu.requests() == []
    elif isinstance(payload, bytes):
        assert [r.payload for r in emu.requests()] == [payload]
    else:
        assert emu.requests()[-1].payload[0] == payload


# A script's subclass of a product takes that product's paths: it sends what the product sends, slot numbers
# converted on the slot product alone. (product, operation, arguments, the port byte of each request)
SUBCLASSED = [
    ("Tizo", "Motion_setLogicalPosi", (2, 0, 5), [1]),
    ("Tizo", "Motion_rstEncoderPosi", (2, 0, 5), [1, 1]),
    ("Tizo", "Motion_getLogicalPosi", (2, 0), [1]),
    ("Tizo", "AI_readOnDemand", (4,), [3]),
    ("Tizo", "AI_setNumSamples", (4, 7), [3]),
    ("Tizo", "AO_writeOneChannel", (2, 0, 1.5), [1]),
    ("Kestrax", "Motion_setLogicalPosi", (0, 0, 5), [0]),
    ("CorraK", "AI_readOnDemand", (0,), [0]),
]


@FORMS
@pytest.mark.parametrize("name, op, args, ports", SUBCLASSED)
def test_a_subclass_takes_its_products_paths(name, op, args, ports, form, open_product):
    product = getattr(vozid, name)
    requests = []
    for cls in (product, type("Script" + name, (product,), {})):
        dev, emu = open_product(name, cls)
        call(dev, form, op, *args)
        requests.append(sent(emu))
    assert requests[0] == requests[1]
    assert [payload[0] for _, payload in requests[1]] == ports


# Ports that a product's maps refuse, before anything is sent.
REFUSED = [
    ("CorraZ", "Thermal_getStatus", (0, 0), vozid.ThermalPortNotAvaliableError),
    ("CorraZ", "Thermal_getStatus", (1, 7), "ThermalChipSelectNotAvaliableError"),
    ("CorraM", "DI_readPort", (0,), vozid.DIPortNotAvaliableError),
    ("Tizo", "DI_readPort", (8,), vozid.DIPortNotAvaliableError),
    ("Tizo", "AO_writeOneChannel", (3, 0, 0), vozid.AOPortNotAvaliableError),
    ("Servan_QK", "Drive_readEncoderPosition", (1,), None),
    ("TalloG", "DO_writePort", (0, [1]), vozid.DOPortNotAvaliableError),
    ("TalloH", "AO_writeOneChannel", (0, 0, 5.5), vozid.InputDataNotInRangeError),
    ("TalloH", "AO_writeOneChannel", (1, 0, 1), vozid.AOPortNotAvaliableError),
    ("TalloF", "DO_writePins", (1, [4], [1]), vozid.PinsNotExistError),
    ("TalloF", "CAN_setSpeed", (2, 1), vozid.CANPortNotAvaliableError),
    ("TalloE", "Thermal_getStatus", (3, 0), vozid.ThermalPortNotAvaliableError),
]


@FORMS
@pytest.mark.parametrize("name, op, args, error", REFUSED)
def test_ports_outside_the_maps_are_refused(name, op, args, error, form, open_product):
    dev, emu = open_product(name)
    if error is None:  # the drive warns and raises its own warning class
        error = vozid.SVQKPortNotAvaliable
    elif isinstance(error, str):
        error = getattr(vozid, error)
    with pytest.warns(Warning) if issubclass(error, Warning) else _nothing():
        with pytest.raises(error):
            call(dev, form, op, *args)
    assert emu.requests() == []


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False
