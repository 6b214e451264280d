# Module constants, frame-sorting lists, chip and register codes, catalogue tables, labels and texts.
import ipaddress
import re

import pytest

import vozid

NAMES = list(vars(vozid))
MOTION_RE = re.compile(r"MOTION_([0-9A-F]{2})_[A-Z0-9]+")
DRIVE_RE = re.compile(r"S(?:VQ|QV)K_([0-9A-F]{2})_\w+")


def position(name):
    return NAMES.index(name)


def assert_bound_in_order(*names):
    where = [position(n) for n in names]
    assert where == sorted(where), list(zip(names, where))


# --- values and types --------------------------------------------------------------------------

@pytest.mark.parametrize("name, value, kind", [
    # device command codes: one-byte, two-byte, shared values, odd spellings
    ("OPEN_CAN", 48, int),
    ("SET_UART_NUM_STOP_BITS", 139, int),
    ("READ_AI_ON_DEMAND_VARIABLE", 189, int),
    ("WRITE_THERMAL_JUNCTION", 75, int),
    ("SET_LAMP", 75, int),
    ("OPEN_CONNECTOR_MOTION", 209, int),
    ("SET_CONNECTOR_MOTION", 209, int),
    ("MOTION", 208, int),
    ("START_MOTION_MONITORING", 211, int),
    ("GET_MEASUREMENT", 94, int),
    ("CHECK_CALCULATUON", 185, int),
    ("READAI24BIT", 0x2004, int),
    ("RELAY_SAVE", 0x1B10, int),
    ("DRIVE_WRITE_REG", 0x1E05, int),
    ("GET_SLOT_MODE", 0x0806, int),
    ("GET_AO_ENABLED_CHANNELS", 0x2064, int),
    ("SET_EEPROM_BYTE", 255, int),
    # transport, frame and exchange constants
    ("CMD_INDEX", 3, int),
    ("CMD_INDEX_2", 3, int),
    ("CMD_STX", 2, int),
    ("CMD_STX_2", 2, int),
    ("CMD_CR_2", 13, int),
    ("CMD_LF", 10, int),
    ("USB_VID", 0x0483, int),
    ("USB_PID", 0x5750, int),
    ("USB_EP_IN", 0x81, int),
    ("USB_EP_OUT", 1, int),
    ("USB_PKT_SIZE", 64, int),
    ("USB_61E_PLUS_VID", 0x10C4, int),
    ("USB_61E_PLUS_PID", 0xEA80, int),
    ("USB_61E_RECEIVE_BYTE", 2, int),
    ("USB_61E_RECEIVE_TIMEOUT", 200, int),
    ("USB_61E_RECEIVE_TOTAL_BYTES", 19, int),
    ("TCP_CMD_PORT", 7, int),
    ("TCP_DATA_PORT", 1336, int),
    ("TCP_PKT_LENGTH_MAX", 1536, int),
    ("TCP_DATA_LENGTH_MAX", 9606, int),
    ("UDP_SEND_PORT", 61557, int),
    ("UDP_RECV_PORT", 6667, int),
    ("UDP_PKT_LENGTH_MAX", 512, int),
    ("CONNECTION_TIMEOUT", 5, int),
    ("ECHO_DELAY", 0.01, float),
    ("PACKET_TIMEOUT", 5, int),
    ("RETRY_TIMEOUT", 1, int),
    ("NUM_RETRIES", 3, int),
    ("NUM_BCST_RETRIES", 3, int),
    ("QUEUE_SIZE_MAX", 1000000, int),
    ("QUEUE_TIMEOUT", 999999, int),
    # chip and register codes that share values with other code spaces
    ("MOTION_D0_MANLD", 208, int),
    ("MOTION_30_LP", 48, int),
    ("MOTION_1F_NOP", 31, int),
    ("MOTION_1C_GPIO", 28, int),
    ("MOTION_8B_SYNC013EN", 0x8B, int),
    ("SQVK_2E_V2", 46, int),
    ("SVQK_30_D2", 48, int),
    ("SVQK_75_SG4_RESULT", 117, int),
    # package texts that stand beside the tables
    ("NOTICE", "-" * 85 + "\nPlease change correct serial number or IP and port number BEFORE you run example code.",
     str),
])
def test_constant_value_and_type(name, value, kind):
    got = getattr(vozid, name)
    assert type(got) is kind
    assert got == value


def test_frame_sorting_lists_hold_values_in_order():
    assert vozid.STREAMING_CMD_LIST == [49, 129, 183, 190, 8265, 211]
    assert vozid.BROADCAST_CMD_LIST == [252, 253, 254]
    for lst in (vozid.STREAMING_CMD_LIST, vozid.BROADCAST_CMD_LIST):
        assert type(lst) is list and all(type(v) is int for v in lst)


# --- device command codes as a block ------------------------------------------------------------

def command_block():
    """The names bound by the command-code step, in binding order."""
    return NAMES[position("OPEN_CAN"):position("GET_MEASUREMENT") + 1]


def test_command_code_width_is_told_by_first_byte():
    codes = {n: getattr(vozid, n) for n in command_block() if not n.endswith("_LIST")}
    assert len(codes) == 156
    for name, code in codes.items():
        if code < 256:
            assert code >= 0x30, name
        else:
            assert code >> 8 in (0x08, 0x1B, 0x1E, 0x20), name


def test_command_code_gaps_have_no_name():
    values = {getattr(vozid, n) for n in command_block() if not n.endswith("_LIST")}
    for gap in (62, 137, 147, 188):
        assert gap not in values


def test_command_codes_bound_in_block_order():
    # analog output codes are bound out of value order; MOTION keeps its first place when rebound
    assert_bound_in_order("OPEN_AO", "WRITE_AO_BY_CHANNEL", "WRITE_AO_SYNCHRONIZED", "GET_AO_VALUES",
                          "CLOSE_AO", "INIT_AO_BUFFER", "PUSH_TO_AO_BUFFER", "GET_AO_COUNTERS",
                          "MOTION", "OPEN_CONNECTOR_MOTION", "START_MOTION_MONITORING",
                          "OPEN_AO_STREAMING")
    assert_bound_in_order("SET_EEPROM_BYTE", "READAI24BIT", "RELAY_READ", "DRIVE_READ_REG",
                          "GET_SLOT_MODE", "SET_SLOT_MODE", "STREAMING_CMD_LIST",
                          "BROADCAST_CMD_LIST", "SET_LAMP", "GET_MEASUREMENT")


def test_transport_groups_bound_in_order():
    assert_bound_in_order("CMD_INDEX_2", "CMD_LF_2", "USB_VID", "USB_61E_RECEIVE_TOTAL_BYTES",
                          "CONNECTION_TIMEOUT", "CMD_INDEX", "CMD_LF", "ECHO_DELAY", "PACKET_TIMEOUT",
                          "NUM_BCST_RETRIES", "QUEUE_SIZE_MAX", "QUEUE_TIMEOUT")


# --- motion-controller chip codes ----------------------------------------------------------------

def motion_names():
    return [n for n in NAMES if MOTION_RE.fullmatch(n)]


def test_motion_codes_are_the_digits_of_their_names():
    names = motion_names()
    assert len(names) == 199
    for name in names:
        assert getattr(vozid, name) == int(MOTION_RE.fullmatch(name).group(1), 16), name


def test_motion_codes_binding_order():
    names = motion_names()
    assert names[0] == "MOTION_00_JK" and names[-1] == "MOTION_FE_HDRST"
    assert names[names.index("MOTION_7C_MFPC") + 1] == "MOTION_1F_NOP"
    assert names[names.index("MOTION_1F_NOP") + 1] == "MOTION_81_SYNC0EN"
    assert names[names.index("MOTION_EF_RR7") + 1] == "MOTION_1C_GPIO"
    assert_bound_in_order("GET_MEASUREMENT", "SET_CONNECTOR_MOTION", "MOTION_00_JK")


def test_sync_action_names_spell_their_sets():
    codes = {getattr(vozid, n): n for n in motion_names()}
    for high, action in ((0x8, "EN"), (0x9, "DIS"), (0xA, "ACT")):
        for sets in range(1, 16):
            digits = "".join(str(s) for s in range(4) if sets >> s & 1)
            code = high << 4 | sets
            assert codes[code] == f"MOTION_{code:02X}_SYNC{digits}{action}"


def test_unlisted_motion_codes_have_no_constant():
    codes = {getattr(vozid, n) for n in motion_names()}
    gaps = [0x1D, 0x3C, 0x55, 0x90, 0xA0, 0xDF, 0xFF, *range(0xB0, 0xC0), *range(0xF0, 0xFC)]
    assert not codes.intersection(gaps)


# --- stepper-driver register codes ---------------------------------------------------------------

def test_drive_registers_are_the_digits_of_their_names():
    names = [n for n in NAMES if DRIVE_RE.fullmatch(n)]
    assert len(names) == 68
    assert names[0] == "SVQK_00_GCONF" and names[-1] == "SVQK_76_SG4_IND"
    for name in names:
        assert getattr(vozid, name) == int(DRIVE_RE.fullmatch(name).group(1), 16), name
    at_2e = [n for n in names if getattr(vozid, n) == 0x2E]
    assert at_2e == ["SQVK_2E_V2"]
    for gap in (0x07, 0x09, 0x32, 0x37, 0x3E, 0x4F, 0x53, 0x5F, 0x73):
        assert all(getattr(vozid, n) != gap for n in names)


# --- product catalogue ---------------------------------------------------------------------------

def test_handle_lists():
    groups = vozid.HANDLE_DICT
    assert list(groups) == ["utilities", "wireless", "ethernet", "USB"]
    assert groups["USB"] == ["TalloB", "TalloG", "TalloC", "TalloH", "TalloE", "TalloJ", "TalloF"]
    assert vozid.HANDLE_LIST == sum(groups.values(), [])
    assert vozid.PRODUCT_LIST == vozid.HANDLE_LIST[1:]
    assert len(vozid.HANDLE_LIST) == 19 and vozid.HANDLE_LIST[0] == "DeviceFinder"
    assert "TizoMini" not in vozid.PRODUCT_LIST
    assert all(type(h) is str for h in vozid.HANDLE_LIST)
    assert all(lst is not vozid.PRODUCT_LIST for lst in groups.values())


def test_handle_properties_records():
    props = vozid.HANDLE_PROPERTIES
    assert sorted(props) == sorted(vozid.HANDLE_LIST)
    # the USB products keep their own order here, not HANDLE_DICT's
    assert [h for h in props if h.startswith("Tallo")] == [
        "TalloC", "TalloH", "TalloF", "TalloB", "TalloG", "TalloJ", "TalloE"]
    assert all(list(rec) == ["connect", "cat_port"] for rec in props.values())
    assert props["CorraP"]["cat_port"] == {"Relay": None, "System_ETH": None, "Tutorial": None}
    assert props["TalloB"]["cat_port"]["SPI"] == 2
    assert list(props["TalloH"]["cat_port"].items()) == [
        ("AI", 0), ("AO", 0), ("AIO", 0), ("DIO", 0), ("I2C", 1), ("UART", 2),
        ("System_USB", None), ("Tutorial", None)]


def test_connect_targets():
    props = vozid.HANDLE_PROPERTIES
    groups = vozid.HANDLE_DICT
    for handle in groups["utilities"] + groups["USB"]:
        assert props[handle]["connect"] == "default"
    eth = {props[h]["connect"] for h in groups["ethernet"]}
    wifi = {props[h]["connect"] for h in groups["wireless"]}
    assert len(eth) == 1 and len(wifi) == 1 and eth != wifi
    for address in eth | wifi:
        assert ipaddress.IPv4Address(address).is_private


# --- example catalogue ---------------------------------------------------------------------------

CONSOLE_COUNTS = {
    "System_USB": 2, "System_ETH": 1, "System_Wifi": 2, "Find_devices": 1, "Drive": 6, "Motion": 23,
    "AI": 6, "AI24Bit": 1, "AO": 3, "AIO": 2, "DIO": 6, "CAN": 2, "Temperature_TC": 3,
    "Temperature_RTD": 3, "I2C": 1, "SPI": 2, "UART": 2, "Tutorial": 4, "Relay": 2,
}


def test_category_console_dict_mirrors_cat_ports():
    cats = vozid.CATEGORY_CONSOLE_DICT
    assert list(cats) == list(vozid.HANDLE_PROPERTIES)
    for handle, rec in vozid.HANDLE_PROPERTIES.items():
        assert cats[handle] == list(rec["cat_port"])
    assert cats["CorraP"] == ["Relay", "System_ETH", "Tutorial"]
    assert cats["DeviceFinder"] == ["Find_devices"]


def test_example_console_dict():
    examples = vozid.EXAMPLE_CONSOLE_DICT
    assert {c: len(p) for c, p in examples.items()} == CONSOLE_COUNTS
    assert list(examples) == list(CONSOLE_COUNTS) == vozid.CATEGORY_CONSOLE_LIST
    every = sum(examples.values(), [])
    assert len(every) == 72 and len(set(every)) == 70
    assert examples["System_ETH"][0] == examples["System_Wifi"][0]
    assert examples["AI24Bit"][0] == examples["AI"][-1]
    offered = {c for rec in vozid.HANDLE_PROPERTIES.values() for c in rec["cat_port"]}
    assert offered == set(examples)
    assert all(re.fullmatch(r"[A-Za-z0-9]+(_[A-Za-z0-9]+)*", n) for n in every)


def test_example_gui_dict():
    gui = vozid.EXAMPLE_GUI_DICT
    assert list(gui) == ["AI", "AO", "DO", "I2C", "SPI", "System", "Temperature_RTD", "Temperature_TC", "UART"]
    names = sum(gui.values(), [])
    assert len(gui["System"]) == 2 and len(names) == len(set(names)) == 10
    assert all(n.endswith("_gui") for n in names)


# --- display labels ------------------------------------------------------------------------------

@pytest.mark.parametrize("key, label", [
    ("product_list", "Products Usage"),
    ("wireless", "Wifi devices"),
    ("DeviceFinder", "Device finder"),
    ("DataLogger", "Data logger"),
    ("TalloH", "Tallo-H"),
    ("Tizo", "Tizo"),
    ("Servan_QK", "Servan-QK"),
    ("TizoMini", "Tizo-Mini"),
    ("Vobr", "Vobr"),
    ("examples_GUI_Synchronous", "Example Codes - GUI (sync)"),
    ("Find_devices", "Find Devices"),
    ("Temperature_RTD", "Temperature-RTD"),
    ("Temperature", "Temperature"),
])
def test_label(key, label):
    assert vozid.LABEL_DICT[key] == label


def test_label_dict_rows():
    labels = vozid.LABEL_DICT
    keys = list(labels)
    assert len(keys) == 132
    with pytest.raises(KeyError):
        labels["Relay"]
    assert set(vozid.HANDLE_LIST) <= set(labels)
    assert set(vozid.EXAMPLE_GUI_DICT) <= set(labels)
    assert set(vozid.CATEGORY_CONSOLE_LIST) - set(labels) == {"Relay"}
    # the program rows follow the 52 fixed rows, console ones grouped in this category order
    order = ["Find_devices", "System_USB", "System_ETH", "System_Wifi", "I2C", "SPI", "UART", "CAN",
             "DIO", "Drive", "Motion", "AI", "AI24Bit", "AO", "AIO", "Temperature_TC",
             "Temperature_RTD", "Tutorial", "Relay"]
    console = list(dict.fromkeys(n for c in order for n in vozid.EXAMPLE_CONSOLE_DICT[c]))
    gui = sum(vozid.EXAMPLE_GUI_DICT.values(), [])
    assert keys[52:] == console + gui
    assert all(type(v) is str and v for v in labels.values())


# --- example texts -------------------------------------------------------------------------------

def test_example_texts():
    assert vozid.SCENARIO == ("asyncio.run(main()) ## Use terminal\n"
                              "    # await main() ## Use Jupyter or IPython(>=7.0)\n"
                              "    # main_for_spyder() ## Use Spyder")
    assert vozid.SPYDER == ("def main_for_spyder(*args):\n"
                            "    if asyncio.get_event_loop().is_running():\n"
                            "        return asyncio.create_task(main(*args)).result()\n"
                            "    else:\n"
                            "        return asyncio.run(main(*args))")
    first, address, last = vozid.SEE_MORE.split("\n")
    assert first == "For other examples please check:"
    assert re.fullmatch(r"    https?://\S+", address)
    assert last == "See README.md file to get detailed usage of this example."
    assert type(vozid.COPYRIGHT) is str and "\n" not in vozid.COPYRIGHT and vozid.COPYRIGHT


def test_catalogue_names_bound_in_order():
    assert_bound_in_order("HANDLE_DICT", "PRODUCT_LIST", "HANDLE_LIST", "HANDLE_PROPERTIES",
                          "CATEGORY_CONSOLE_DICT", "EXAMPLE_CONSOLE_DICT", "CATEGORY_CONSOLE_LIST",
                          "EXAMPLE_GUI_DICT", "LABEL_DICT", "SEE_MORE", "COPYRIGHT", "SCENARIO",
                          "SPYDER", "NOTICE", "OPEN_CAN")
