# The multimeter reading record: decoding, properties, text form and refused frames.
import decimal

import pytest

import vozid as vz


def frame(mode, rng, display, tail=(0, 0, 0, 0, 0)):
    return bytes([mode]) + rng.encode() + display.encode("ascii") + bytes(tail)


DCMV = frame(3, "0", "  200.0", (1, 2, 2, 0, 8))


def test_dc_millivolt_frame_text_and_properties():
    m = vz.Measurement(DCMV)
    assert str(m) == (
        "\nmode=DCmV\nrange=0\ndisplay=200.0\ndisplay_decimal=200.0\ndisplay_unit=mV\noverload=False\n"
        "value=0.2000\nunit=V\nisMax=False\nismin=False\nisHold=True\nisRel=False\nisAuto=True\n"
        "hasBatteryWarning=False\nhashasHVWarning=False\nisDC=True\nisMaxPeak=False\nisMinPeak=False\n"
    )
    assert m.binary == DCMV and m.progress == 12
    assert m.display_decimal.as_tuple() == decimal.Decimal("200.0").as_tuple()
    assert m.value.as_tuple() == decimal.Decimal("0.2000").as_tuple()
    flags = ["isMax", "isMin", "isHold", "isRel", "isAuto", "hasBatteryWarning", "hasHVWarning", "isDC",
             "isMaxPeak", "isMinPeak", "isBarPol"]
    assert {f for f in flags if getattr(m, f) is True} == {"isHold", "isAuto", "isDC"}
    assert all(type(getattr(m, f)) is bool for f in flags)


READINGS = [
    # mode, range, display -> display, display_unit, unit, value text
    (6, "1", "  1.234", "1.234", "k\u03a9", "\u03a9", "1234.000"),
    (2, "1", "   -1.5", "-1.5", "V", "V", "-1.5"),
    (4, "6", "    1.0", "1.0", "MHz", "Hz", "1000000.0"),
    (9, "2", "  4.700", "4.700", "uF", "F", "0.000004700"),
    (9, "0", "  0.500", "0.500", "nF", "F", "5.00E-10"),
    (20, "0", "  ---  ", "---", "NCV", "NCV", "3"),
    (20, "0", "  EF   ", "EF", "NCV", "NCV", "0"),
    (10, "1", "   21.5", "21.5", "\u00b0C", "\u00b0C", "21.5"),
]


@pytest.mark.parametrize("mode,rng,raw,display,display_unit,unit,value", READINGS)
def test_readings(mode, rng, raw, display, display_unit, unit, value):
    m = vz.Measurement(frame(mode, rng, raw))
    assert (m.display, m.display_unit, m.unit, str(m.value)) == (display, display_unit, unit, value)
    assert m.overload is False
    assert f"\nvalue={value}\nunit={unit}\n" in str(m)


def test_overload_keeps_prefix_and_marker():
    m = vz.Measurement(frame(6, "5", "  O.L  "))
    assert m.overload is True and m.display == "O.L"
    assert type(m.value) is decimal.Overflow and m.value is m.display_decimal
    assert (m.display_unit, m.unit) == ("M\u03a9", "M\u03a9")
    assert "\ndisplay_decimal=\n" in str(m) and "\nvalue=\n" in str(m)


@pytest.mark.parametrize("byte12,auto,battery,hv", [(0x04, False, False, False), (0x03, True, True, True),
                                                   (0x02, True, True, False)])
def test_auto_and_warning_flags(byte12, auto, battery, hv):
    m = vz.Measurement(frame(2, "1", "   1.00", (0, 0, 0, byte12, 0x01)))
    assert (m.isAuto, m.hasBatteryWarning, m.hasHVWarning, m.isBarPol) == (auto, battery, hv, True)


FAILURES = [
    (frame(2, "4", "    1.0"), TypeError),  # no unit for that range
    (frame(19, "0", "    1.0"), KeyError),  # "Live" has no unit map
    (frame(31, "0", "    1.0"), IndexError),
    (b"", IndexError),
    (frame(2, "1", "   abc "), decimal.InvalidOperation),
    (bytes([2]) + b"1" + b"   1.\xb0" + bytes(5), UnicodeDecodeError),
    (frame(3, "0", "   -   "), AttributeError),  # a level, not a number, cannot take the prefix
    (DCMV[:12], IndexError),
    (bytearray(DCMV), TypeError),
    ("DCMV", TypeError),
]


@pytest.mark.parametrize("data,error", FAILURES)
def test_refused_frames(data, error):
    with pytest.raises(error):
        vz.Measurement(data)


def test_failure_texts():
    with pytest.raises(KeyError, match="Live"):
        vz.Measurement(frame(19, "0", "    1.0"))


def test_long_frame_and_read_only_record():
    m = vz.Measurement(DCMV + b"\xff\xff")
    assert m.binary == DCMV + b"\xff\xff" and str(m.value) == "0.2000"
    with pytest.raises(AttributeError):
        m.value = 1


def test_class_tables_and_property_docs():
    M = vz.Measurement
    assert len(M._MODE) == 31 and M._MODE[5] == "%" and M._MODE[30] == "INRUSH"
    assert list(M._UNITS["OHM"]) == ["0", "1", "2", "3", "4", "5", "6"]
    assert len(M._UNITS) == 25 and len(M._UNITS["CAP"]) == len(M._UNITS["Hz"]) == 8
    assert M._EXPONENTS["u"] == -6 and {"OL", "-OL"} <= M._OVERLOAD and "EF" in M._NCV
    assert isinstance(M.value, property) and M.value.__doc__ == " decimal representation - e.g. 200mV => 0.2V "
    assert M.display.__doc__ == "displayed number as string "
    assert M.value.fget.__annotations__ == {"return": decimal}
    assert M.isDC.fget.__annotations__ == {"return": bool}
    assert M.__init__.__annotations__ == {"b": "bytes"}
    assert M.__doc__ is None and M.__bases__ == (object,)
