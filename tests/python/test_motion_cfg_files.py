"""Motion configuration files: naming the file, saving the axis records' named settings as INI text,
loading them back into the records and the chip, and what each failure leaves behind."""
import asyncio
import configparser
import os

import pytest

import vozid
from motion_board import FORMS, call, chip_fault, make_board, sent  # noqa: F401

FRESH_SECTION = """stepper output = Step/Dir(One Pulse)
inverse motion direction = FALSE
inverse encoder direction = FALSE
encoder a polarity = Active High
encoder b polarity = Active High
encoder z polarity = Active Low
home enable = FALSE
forward enable = TRUE
reverse enable = TRUE
home polarity = Active Low
forward polarity = Active High
reverse polarity = Active High
initial search direction = Reverse
final approach direction = Reverse
enable reset position = FALSE
approach velocity percent = 20.0
offset position = 2000
servo on polarity = Active High
alarm enable = FALSE
alarm polarity = Active Low
inposition enable = FALSE
inposition polarity = Active Low
"""
FRESH = "".join(f"[Axis_{i}]\n{FRESH_SECTION}\n" for i in range(1, 5))


@pytest.fixture
def ini(tmp_path):
    path = tmp_path / "motion.ini"
    path.write_text("")
    return path


def opened(board, form, path):
    assert call(board, form, "Motion_openCfgFile", str(path)) == 0
    return board


@FORMS
def test_open_checks_existence_then_extension(make_board, form, tmp_path, monkeypatch):
    board, emu = make_board()
    (tmp_path / "motion.txt").write_text("")
    (tmp_path / "motion.INI").write_text("")
    for name, error in [("missing.ini", "IniFileNotFoundError"), ("missing.txt", "IniFileNotFoundError"),
                        ("motion.txt", "IniFileExtensionNameError"), ("motion.INI", "IniFileExtensionNameError")]:
        with pytest.raises(getattr(vozid, error)) as err:
            call(board, form, "Motion_openCfgFile", str(tmp_path / name))
        assert err.value.code == {"IniFileNotFoundError": -8016, "IniFileExtensionNameError": -8015}[error]
        assert not hasattr(board, "inifile")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(vozid.IniFileNotFoundError):
        call(board, form, "Motion_openCfgFile")
    (tmp_path / "test.ini").write_text("")
    assert call(board, form, "Motion_openCfgFile") == 0
    assert (board.inifile, board.inimode) == ("test.ini", "w")
    assert type(board.iniconfig) is configparser.ConfigParser and board.iniconfig.sections() == []
    parser = board.iniconfig
    with pytest.raises(vozid.IniFileExtensionNameError):
        call(board, form, "Motion_openCfgFile", "motion.txt")
    assert board.inifile == "test.ini" and board.iniconfig is parser
    assert sent(emu) == []


@FORMS
def test_save_writes_the_four_sections(make_board, form, ini):
    board, emu = make_board()
    opened(board, form, ini)
    assert call(board, form, "Motion_saveCfgFile") == 0
    assert ini.read_text() == FRESH
    assert call(board, form, "Motion_saveCfgFile") == 0
    assert ini.read_text() == FRESH
    assert sent(emu) == []


@FORMS
def test_load_stores_and_sends_each_axis_to_port_0(make_board, form, ini):
    board, emu = make_board()
    ini.write_text(FRESH.replace("home enable = FALSE", "home enable = TRUE", 1)
                   .replace("reverse polarity = Active High", "reverse polarity = Active Low"))
    opened(board, form, ini)
    assert call(board, form, "Motion_loadCfgFile") == 0
    requests = sent(emu)
    assert len(requests) == 80 and {p[0] for p in requests} == {0}
    assert [p[2] for p in requests[::20]] == [1, 2, 4, 8]
    assert board.axis_1.motion_dict["Home Enable"] == 1 and board.axis_2.motion_dict["Home Enable"] == 0
    # The limit polarity step stores the forward polarity for both limits.
    for rec in (board.axis_1, board.axis_2, board.axis_3, board.axis_4):
        assert rec.motion_dict["Reverse Polarity"] == rec.motion_dict["Forward Polarity"] == 1
    assert emu.state.motion.axis(0, 0).wr[2] == 0x0C08


@FORMS
def test_round_trip_between_two_boards(make_board, form, ini):
    board, _ = make_board()
    rec = board.axis_3.motion_dict
    rec.update({"Stepper Output": 1, "Encoder A Polarity": 0, "Initial Search Direction": 0,
                "Approach Velocity Percent": 12.5, "Offset Position": -40, "Servo On Polarity": 0})
    board.axis_4.motion_dict["Approach Velocity Percent"] = 30
    opened(board, form, ini)
    call(board, form, "Motion_saveCfgFile")
    other, _ = make_board()
    opened(other, form, ini)
    assert call(other, form, "Motion_loadCfgFile") == 0
    for i in range(1, 5):
        assert getattr(other, f"axis_{i}").motion_dict == getattr(board, f"axis_{i}").motion_dict
    assert type(other.axis_4.motion_dict["Approach Velocity Percent"]) is float


def test_hand_written_file_loads_like_the_saved_one(make_board, ini):
    board, _ = make_board()
    text = FRESH.replace("stepper output = Step/Dir(One Pulse)", "Stepper Output   =   \"CW/CCW(Two Pulse)\"  ")
    text = text.replace("offset position = 2000", "OFFSET position=\"-7\"")
    ini.write_text(text)
    opened(board, "sync", ini)
    assert board.Motion_loadCfgFile() == 0
    assert board.axis_1.motion_dict["Stepper Output"] == 1 and board.axis_4.motion_dict["Offset Position"] == -7


@pytest.mark.parametrize("change, error, stored, sent_axes", [
    (("[Axis_1]", "[axis_1]"), configparser.NoSectionError, 0, 0),
    (("[Axis_3]", "[Elsewhere]"), configparser.NoSectionError, 22, 2),
    (("offset position = 2000", "offset position = 2000.0"), ValueError, 16, 0),
    (("home enable = FALSE", "home enable = True"), KeyError, 6, 0),
    (("encoder z polarity = Active Low\n", ""), configparser.NoOptionError, 5, 0),
    (("[Axis_1]\n", ""), configparser.MissingSectionHeaderError, 0, 0),
    (("[Axis_2]\n", "[Axis_2]\nhome enable = TRUE\n"), configparser.DuplicateOptionError, 0, 0),
    (("alarm enable = FALSE\n", "alarm enable\n"), configparser.ParsingError, 0, 0),
])
def test_malformed_file_raises_where_it_fails(make_board, ini, change, error, stored, sent_axes):
    board, emu = make_board()
    ini.write_text(FRESH.replace(*change, 1))
    opened(board, "sync", ini)
    for key in board.axis_1.motion_dict:   # a value no file holds, to see which keys the load stored
        board.axis_1.motion_dict[key] = 9
    with pytest.raises(error):
        board.Motion_loadCfgFile()
    values = list(board.axis_1.motion_dict.values())
    assert [v != 9 for v in values] == [True] * stored + [False] * (22 - stored)
    assert len(sent(emu)) == 20 * sent_axes


def test_load_reads_only_the_file(make_board, ini):
    board, emu = make_board()
    opened(board, "sync", ini)
    board.Motion_saveCfgFile()
    ini.write_text(FRESH.replace("alarm enable = FALSE\n", "", 1))
    with pytest.raises(configparser.NoOptionError):
        board.Motion_loadCfgFile()
    assert sent(emu) == []


@FORMS
def test_unreadable_file_raises_the_file_error(make_board, form, ini):
    board, emu = make_board()
    opened(board, form, ini)
    ini.unlink()
    ini.mkdir()
    with pytest.raises(vozid.IniFileNotFoundError) as err:
        call(board, form, "Motion_loadCfgFile")
    assert isinstance(err.value.__cause__, OSError)
    assert sent(emu) == [] and board.axis_1.motion_dict == vozid.MotionAxis().motion_dict


class FailingParser(configparser.ConfigParser):
    def write(self, fp, space_around_delimiters=True):
        fp.write("[Axis_1]\n")
        raise OSError(28, "No space left on device")


@FORMS
def test_failed_save_keeps_the_old_file(make_board, form, ini):
    board, _ = make_board()
    opened(board, form, ini)
    call(board, form, "Motion_saveCfgFile")
    os.chmod(ini, 0o640)
    board.axis_1.motion_dict["Home Enable"] = 2        # no label: fails before the file is touched
    with pytest.raises(KeyError):
        call(board, form, "Motion_saveCfgFile")
    board.axis_1.motion_dict["Home Enable"] = 1
    board.iniconfig = FailingParser()
    with pytest.raises(OSError):
        call(board, form, "Motion_saveCfgFile")
    assert ini.read_text() == FRESH and os.listdir(ini.parent) == [ini.name]
    board.iniconfig = configparser.ConfigParser()
    call(board, form, "Motion_saveCfgFile")
    assert "home enable = TRUE" in ini.read_text()
    assert os.stat(ini).st_mode & 0o777 == 0o640 and os.listdir(ini.parent) == [ini.name]


@FORMS
def test_save_and_load_before_open(make_board, form):
    board, emu = make_board()
    for op in ("Motion_saveCfgFile", "Motion_loadCfgFile"):
        with pytest.raises(AttributeError):
            call(board, form, op)
    assert sent(emu) == []


@FORMS
def test_load_reports_the_first_failed_step(make_board, form, ini):
    board, emu = make_board()
    ini.write_text(FRESH)
    opened(board, form, ini)
    chip_fault(emu, 0xE3, status=21, skip=2)
    assert call(board, form, "Motion_loadCfgFile") == -7005
    assert len(sent(emu)) == 80


def test_async_twins_take_no_timeout(make_board, ini):
    board, _ = make_board()
    for op in ("Motion_openCfgFile_async", "Motion_saveCfgFile_async", "Motion_loadCfgFile_async"):
        with pytest.raises(TypeError):
            getattr(board, op)(timeout=1)
    assert asyncio.run(board.Motion_openCfgFile_async(str(ini))) == 0
