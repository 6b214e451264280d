# Bit operations, byte codecs, text, address and list conversions of the module.
import math
import struct

import numpy as np
import pytest

import vozid as vz


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


RESULTS = [
    # bit operations and the slot shift
    ("clearBit", (11, 1), 9),
    ("clearBit", (8, 2), 8),
    ("fillBit", (8, 0), 9),
    ("readBit", (9, 3), 1),
    ("readBit", (9, 2), 0),
    ("readBit", (1 << 80, 80), 1),
    ("writeBit", (9, 1, 1), 11),
    ("writeBit", (9, 1, True), 11),
    ("writeBit", (9, 1, 1.0), 11),
    ("writeBit", (11, 1, 0), 9),
    ("writeBit", (11, 1, 2), 9),
    ("writeBit", (11, 1, None), 9),
    ("changeToTizoPort", (1,), 0),
    ("changeToTizoPort", (0,), -1),
    # decoders
    ("convert2U8ToU16", ([1, 2],), 258),
    ("convert2U8ToU16", (b"\x01\x02",), 258),
    ("convert2U8ToU16", ((True, False),), 256),
    ("convert2U8ToU16", ([255, 255],), 65535),
    ("convert2U8ToI16", ([255, 255],), -1),
    ("convert2U8ToI16", ([255, 254],), -2),
    ("convert2U8ToU16", ([127, 255],), 32767),
    ("convert2U8ToI16", ([127, 255],), 32767),
    ("convert4U8ToU32", ([0, 0, 1, 0],), 256),
    ("convert4U8ToU32", ([255] * 4,), 2**32 - 1),
    ("convert4U8ToI32", ([128, 0, 0, 0],), -(2**31)),
    ("convert8U8ToU64", ([255] * 8,), 2**64 - 1),
    ("convert8U8ToI64", ([128] + [0] * 7,), -(2**63)),
    ("convert4U8ToF32", ([63, 128, 0, 0],), 1.0),
    ("convert4U8ToF32", (list(struct.pack(">f", 0.1)),), f32(0.1)),
    ("convert8U8ToF64", ([63, 240, 0, 0, 0, 0, 0, 0],), 1.0),
    # encoders: exact, truncated, wrapped, rounded, saturated
    ("convertU16To2U8", (258,), [1, 2]),
    ("convertI16To2U8", (-2,), [255, 254]),
    ("convertI32To4U8", (-1,), [255, 255, 255, 255]),
    ("convertU32To4U8", (258,), [0, 0, 1, 2]),
    ("convertU16To2U8", (True,), [0, 1]),
    ("convertU16To2U8", (3.9,), [0, 3]),
    ("convertI16To2U8", (-2.7,), [255, 254]),
    ("convertU32To4U8", (-1,), [255, 255, 255, 255]),
    ("convertU16To2U8", (65536 + 5,), [0, 5]),
    ("convertI16To2U8", (40000,), list(struct.pack(">h", 40000 - 65536))),
    ("convertU64To8U8", (2**64 + 1,), [0] * 7 + [1]),
    ("convertI64To8U8", (-2,), [255] * 7 + [254]),
    ("convertU32To4U8", (1e10,), list(struct.pack(">I", 10**10 % 2**32))),
    ("convertU16To2U8", (np.int64(7),), [0, 7]),
    ("convertF32To4U8", (1.0,), [63, 128, 0, 0]),
    ("convertF32To4U8", (-2.5,), [192, 32, 0, 0]),
    ("convertF32To4U8", (1,), [63, 128, 0, 0]),
    ("convertF32To4U8", (16777217,), list(struct.pack(">f", 16777216.0))),
    ("convertF32To4U8", (3.4028235e38,), [127, 127, 255, 255]),
    ("convertF32To4U8", (1e39,), [127, 128, 0, 0]),
    ("convertF32To4U8", (-1e39,), [255, 128, 0, 0]),
    ("convertF64To8U8", (1.0,), [63, 240, 0, 0, 0, 0, 0, 0]),
    ("convertF64To8U8", (2**53 + 1,), list(struct.pack(">d", 2.0**53))),
    # text and addresses
    ("convertU8ListToStr", ([65, 66, 0, 67],), "AB"),
    ("convertU8ListToStr", ([],), ""),
    ("convertU8ListToStr", ([0xC3, 0xA9, 0x41],), "éA"),
    ("convertStrToU8List", ("",), []),
    ("convertStrToU8List", ("é",), [233]),
    ("convertStrToU8List", ("aĀ",), [97, 256]),
    ("convertStrToU8List", (["a", "b"],), [97, 98]),
    ("convertIPAddrTo4U8", ("10.1.2.3",), [10, 1, 2, 3]),
    ("convertIPAddrTo4U8", ("10.1",), [10, 0, 0, 1]),
    ("convertIPAddrTo4U8", ("10.1.258",), [10, 1, 1, 2]),
    ("convertIPAddrTo4U8", ("167772161",), [10, 0, 0, 1]),
    ("convertIPAddrTo4U8", ("10.0.0.010",), [10, 0, 0, 8]),
    ("convertIPAddrTo4U8", ("0x0a.1.2.3",), [10, 1, 2, 3]),
    ("convertIPAddrTo4U8", ("255.255.255.255",), [255, 255, 255, 255]),
    ("convertMACAddrTo6U8", ("0A:1b:2C:3d:4E:5f",), [10, 27, 44, 61, 78, 95]),
    ("convertMACAddrTo6U8", ("a:b:c:d:e:f",), [10, 11, 12, 13, 14, 15]),
    ("convertMACAddrTo6U8", ("a:b:c:d:e",), [10, 11, 12, 13, 14]),
    ("convertMACAddrTo6U8", ("abc: 0x1a :-1",), [2748, 26, -1]),
    # bit lists and index lists
    ("convertIntToBinaryList", (5, 4), [1, 0, 1, 0]),
    ("convertIntToBinaryList", (0, 8), [0] * 8),
    ("convertIntToBinaryList", (511, 8), [1] * 8),
    ("convertIntToBinaryList", (6, 0), []),
    ("convertIntToBinaryList", (True, 2), [1, 0]),
    ("convertIntToBinaryList", (1 << 70, 72), [0] * 70 + [1, 0]),
    ("convertIndexAndBinaryListsToInt", ([0, 3, 5], [1, 0, 1]), 33),
    ("convertIndexAndBinaryListsToInt", ([0, 3, 5], [1, 0, 2]), 33),
    ("convertIndexAndBinaryListsToInt", ([0, 1], [-1, 1]), 2),
    ("convertIndexAndBinaryListsToInt", ([0, 1, 2], [1, 1]), 3),
    ("convertIndexAndBinaryListsToInt", ([1, 1], [1, 0]), 2),
    ("convertIndexAndBinaryListsToInt", ([0, 2], [True, True]), 5),
    ("convertIndexListToInt", ([0, 3, 5],), 41),
    ("convertIndexListToInt", ([5, 3, 0, 3],), 41),
    ("convertIndexListToInt", ([],), 0),
    ("convertIntToIndexList", (41,), [0, 3, 5]),
    ("convertIntToIndexList", (0,), []),
    ("convertIntToIndexList", (1 << 100 | 2,), [1, 100]),
    # clipping and padding
    ("coerce", ([2, -1, 0, 1],), [1, 0, 0, 1]),
    ("coerce", ([5, 20], 0, 10), [5, 10]),
    ("adjustDataList", ([1.5, 2.5],), [1.5, 2.5] + [0.0] * 6),
    ("adjustDataList", (list(range(10)),), list(range(8))),
    ("adjustDataList", (list(range(8)),), list(range(8))),
    ("adjustDataList", ([],), [0.0] * 8),
    ("adjustDataList", ([1, 2], 4, 1), [0, 1, 2, 0, 0]),
]


@pytest.mark.parametrize("name,args,expected", RESULTS, ids=[f"{c[0]}{c[1]!r:.40}" for c in RESULTS])
def test_result(name, args, expected):
    got = getattr(vz, name)(*args)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(got, list):
        assert [type(x) for x in got] == [type(x) for x in expected]


ERRORS = [
    ("clearBit", (5, -1), ValueError),
    ("writeBit", (5, -1, 1), ValueError),
    ("readBit", (5.0, 1), TypeError),
    ("fillBit", (5, 1.0), TypeError),
    ("convert2U8ToU16", ([1],), struct.error),
    ("convert2U8ToU16", ([1, 2, 3],), struct.error),
    ("convert4U8ToF32", (b"\x00\x00\x00",), struct.error),
    ("convert2U8ToU16", ([256, 0],), ValueError),
    ("convert2U8ToU16", ([-1, 0],), ValueError),
    ("convert2U8ToU16", ([1.0, 0],), TypeError),
    ("convert2U8ToU16", ("ab",), TypeError),
    ("convertU16To2U8", (float("nan"),), ValueError),
    ("convertI32To4U8", (float("inf"),), ValueError),
    ("convertU8ListToStr", ([65, 0, 255],), UnicodeDecodeError),
    ("convertU8ListToStr", ([65, 300],), ValueError),
    ("convertStrToU8List", (["ab"],), TypeError),
    ("convertStrToU8List", ([5],), TypeError),
    ("convertIPAddrTo4U8", ("256.1.1.1",), OSError),
    ("convertIPAddrTo4U8", ("",), OSError),
    ("convertIPAddrTo4U8", ("1.2.3.4.5",), OSError),
    ("convertIPAddrTo4U8", (167772161,), TypeError),
    ("convertIPAddrTo4U8", ("1.2.3.4\0",), ValueError),
    ("convertMACAddrTo6U8", ("a::b",), ValueError),
    ("convertMACAddrTo6U8", ("0a-1b-2c",), ValueError),
    ("convertMACAddrTo6U8", ("0g:1",), ValueError),
    ("convertIntToBinaryList", (-1, 8), ValueError),
    ("convertIntToBinaryList", (1.0, 4), TypeError),
    ("convertIntToBinaryList", (5, 2.0), TypeError),
    ("convertIntToBinaryList", (1, 2**40), MemoryError),  # wider than memory: refused before allocating
    ("convertIntToBinaryList", (1, 2**70), OverflowError),
    ("adjustDataList", ([1.0], 2**40), MemoryError),
    ("convertIntToIndexList", (-5,), ValueError),
    ("convertIntToIndexList", (4.0,), TypeError),
    ("convertIndexListToInt", ([-1],), ValueError),
    ("convertIndexAndBinaryListsToInt", ([0, 1], [1.0, 0]), TypeError),
    ("convertIndexAndBinaryListsToInt", ([-1], [1]), ValueError),
]


@pytest.mark.parametrize("name,args,error", ERRORS, ids=[f"{c[0]}{c[1]!r:.40}" for c in ERRORS])
def test_error(name, args, error):
    with pytest.raises(error):
        getattr(vz, name)(*args)


def test_error_texts_are_the_hosts():
    with pytest.raises(struct.error, match="unpack requires a buffer of 4 bytes"):
        vz.convert4U8ToU32([1, 2])
    with pytest.raises(OSError, match="illegal IP address string passed to inet_aton"):
        vz.convertIPAddrTo4U8("10.1.1.256")
    with pytest.raises(ValueError, match=r"invalid literal for int\(\) with base 16: ''"):
        vz.convertMACAddrTo6U8("a::b")
    with pytest.raises(ValueError, match="negative shift count"):
        vz.readBit(1, -1)


def test_single_precision_nan_stays_nan():
    b = vz.convertF32To4U8(float("nan"))
    bits = struct.unpack(">I", bytes(b))[0]
    assert bits & 0x7F800000 == 0x7F800000 and bits & 0x007FFFFF
    assert math.isnan(vz.convert4U8ToF32(b))


@pytest.mark.parametrize("name,width", [("U16", 2), ("I16", 2), ("U32", 4), ("I32", 4), ("U64", 8), ("I64", 8),
                                        ("F32", 4), ("F64", 8)])
def test_encoder_and_decoder_round_trip(name, width):
    value = -3 if name[0] == "I" else (2.5 if name[0] == "F" else 1234)
    data = getattr(vz, f"convert{name}To{width}U8")(value)
    assert len(data) == width and all(0 <= x <= 255 for x in data)
    assert getattr(vz, f"convert{width}U8To{name}")(data) == value


# Inputs that must come back exactly as NumPy's array, clip and pad make them, element types included.
NUMPY_LISTS = [[2, -1, 0, 1], [0.5, 2, -3], [], [True, False, 2], [[2, -1], [0, 3]], [2**62, 1.5],
               [float("nan"), -0.0, 7], (3, 1), [2**70, 1], [1, 2, 3, 4, 5, 6, 7, 8, 9]]


@pytest.mark.parametrize("values", NUMPY_LISTS, ids=repr)
@pytest.mark.parametrize("bounds", [(), (0, 10), (-1, 0), (3, 1), (0.5, 1)])
def test_coerce_follows_numpy(values, bounds):
    expected = np.array(values).clip(*(bounds or (0, 1))).tolist()
    got = vz.coerce(values, *bounds)
    assert repr(got) == repr(expected)


@pytest.mark.parametrize("values", NUMPY_LISTS, ids=repr)
@pytest.mark.parametrize("length,front", [(8, 0), (2, 0), (5, 2)])
def test_adjust_data_list_follows_numpy(values, length, front):
    arr = np.array(values)
    arr = arr[:length] if len(arr) > length else np.pad(arr, (front, length - len(arr)), "constant")
    assert repr(vz.adjustDataList(values, length, front)) == repr(arr.tolist())


def test_defaults_and_arguments_unchanged():
    assert vz.coerce.__defaults__ == (0, 1)
    assert vz.adjustDataList.__defaults__ == (8, 0)
    data = [3, -2]
    vz.coerce(data)
    vz.adjustDataList(data)
    assert data == [3, -2]
    with pytest.raises(TypeError):
        vz.convert2U8ToU16()
