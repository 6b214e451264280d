"""The CAN frame record: fields, identifier word, wire form, decoding and text."""
import pytest

import vozid

F = vozid.CANFrame
h = bytes.fromhex

# (constructor arguments, identifier word bytes, data after construction)
ENCODINGS = [
    ((0x123,), "24600000", [0] * 8),
    ((0x123, False, False, [1, 2, 3]), "24600000", [1, 2, 3, 0, 0, 0, 0, 0]),
    ((0x7FF, False, True), "FFF00000", [0] * 8),
    ((0x12345678, True), "91A85678", [0] * 8),
    ((0x12345678, True, True), "91B85678", [0] * 8),
    ((0x1FFFFFFF, True), "FFEBFFFF", [0] * 8),              # bit 18 stays clear
    ((0x800,), "00000000", [0] * 8),                         # only the low 11 bits count
    ((0x123, 0, "yes"), "24700000", [0] * 8),                # flags are tested for truth
    ((5, False, False, list(range(10))), "00A00000", list(range(8))),
    ((5, False, False, b"\x09\x08"), "00A00000", [9, 8, 0, 0, 0, 0, 0, 0]),
    ((5, False, False, (1.5, "x")), "00A00000", [1.5, "x", 0, 0, 0, 0, 0, 0]),  # items are not converted
]


@pytest.mark.parametrize("args, word, data", ENCODINGS)
def test_identifier_word_and_wire_form(args, word, data):
    f = F(*args)
    assert f.id == args[0]
    assert f.id_in_list == list(h(word))
    assert f.data == data
    assert f.frame_in_list == list(h(word)) + data


def test_fields_and_names():
    f = F(id_=0x123, data=[1, 2, 3], remote=False, extended_id=False)
    assert vars(f) == {"id": 0x123, "extended_id": False, "remote": False, "data": [1, 2, 3, 0, 0, 0, 0, 0],
                       "id_in_list": [0x24, 0x60, 0, 0], "frame_in_list": list(h("246000000102030000000000"))}
    assert str(f) == "CANFrame(id=291, extended_id=False, remote=False, data=[1, 2, 3, 0, 0, 0, 0, 0])"


def test_data_lists_are_never_shared():
    given = [1, 2]
    a, b = F(1, data=given), F(2, data=given)
    assert given == [1, 2] and a.data is not given and a.data is not b.data
    c, d = F(1), F(2)
    c.data[0] = 99
    assert d.data == [0] * 8 and F(3).data == [0] * 8
    assert F.__init__.__defaults__[2] == [0] * 8


def test_setID_brings_derived_fields_up_to_date():
    f = F(0x123, data=[1])
    f.id, f.extended_id, f.data = 0x12345678, True, [7] * 8
    assert f.id_in_list == [0x24, 0x60, 0, 0]      # nothing recomputes on its own
    assert f.setID() is None
    assert f.id_in_list == list(h("91A85678")) and f.frame_in_list == list(h("91A85678")) + [7] * 8
    assert F.regularizeData(None, [1, 2]) == [1, 2, 0, 0, 0, 0, 0, 0]


# (record bytes, id, extended, remote, data)
DECODINGS = [
    ("246000000102030000000000", 291, False, False, [1, 2, 3, 0, 0, 0, 0, 0]),
    ("91B85678" + "0102030405060708", 0x12345678, True, True, [1, 2, 3, 4, 5, 6, 7, 8]),
    ("FFEBFFFF" + "00" * 8, 0x1FFFFFFF, True, False, [0] * 8),
    ("FFF00000" + "AA" * 8, 0x7FF, False, True, [0xAA] * 8),   # a remote frame's data decode like any
    ("2467ABCD" + "00" * 8, 291, False, False, [0] * 8),        # standard: bits 18-0 are ignored
    ("24600000", 291, False, False, [0] * 8),
    ("246000000506", 291, False, False, [5, 6, 0, 0, 0, 0, 0, 0]),
    ("24600000" + "01" * 8 + "FFFF", 291, False, False, [1] * 8),  # items past the twelfth are ignored
]


@pytest.mark.parametrize("record, ident, ext, rtr, data", DECODINGS)
def test_fromU8List(record, ident, ext, rtr, data):
    for given in (h(record), list(h(record)), tuple(h(record))):
        f = F.fromU8List(given)
        assert (type(f), f.id, f.extended_id, f.remote, f.data) == (F, ident, ext, rtr, data)


def test_round_trip_and_subclass():
    for args in [(0x7FF, False, True, [1, 2]), (0x1ABCDEF1, True, False, [255] * 8), (0, False, False, [])]:
        f = F(*args)
        g = F.fromU8List(f.frame_in_list)
        assert (g.id, g.extended_id, g.remote, g.data, g.frame_in_list) == (
            f.id, bool(f.extended_id), bool(f.remote), f.data, f.frame_in_list)

    class Mine(F):
        pass
    assert type(Mine.fromU8List([0] * 12)) is Mine
    assert type(Mine(1).fromU8List([0] * 12)) is Mine


def test_short_record_is_refused():
    with pytest.raises(ValueError):
        F.fromU8List([1, 2, 3])
