# SPDX-License-Identifier: MIT
"""A TV application's channel change, tested against the driver simulator.

    PYTHONPATH=build/host/python pytest examples/test_channel_change.py

The dispsim fixture (the dispmw.pytest_plugin) gives each test a simulator
reset to its defaults; the library's calls go to it.
"""

import pytest

import dispmw
from dispmw import Window

MAIN = 0x1  # plane mask bit of the main video plane
PANEL = 0  # display 0: the panel
TUNER = 1  # the tuner's decoder, a video source
FULL_HD = Window(0, 0, 1920, 1080)


def change_channel(source, crop, picture):
    """What the application does on a channel change: blank, route, place, picture, unblank."""
    dispmw.black_panel(1)
    dispmw.set_video_src_to_disp(PANEL, source)
    dispmw.set_src_win(MAIN, crop)
    dispmw.set_disp_win(MAIN, PANEL, FULL_HD)
    dispmw.set_disp_span_mode(PANEL, 0)
    dispmw.set_brightness(PANEL, picture["brightness"])
    dispmw.set_contrast(PANEL, picture["contrast"])
    dispmw.set_saturation(PANEL, picture["saturation"])
    dispmw.black_panel(0)


def test_the_channel_change_reads_back_as_set(dispsim):
    change_channel(TUNER, Window(0, 0, 1280, 720), {"brightness": 0x80, "contrast": 0x90, "saturation": 1.25})
    assert dispmw.get_video_src_to_disp(PANEL) == TUNER
    assert dispmw.get_src_win(MAIN) == Window(0, 0, 1280, 720)
    assert dispmw.get_disp_win(MAIN, PANEL) == FULL_HD
    assert dispmw.get_contrast(PANEL) == 0x90
    assert dispmw.get_saturation(PANEL) == 1.25
    # In that order, each once: what the driver was sent.
    sent = [r.get("command", "") for r in dispsim.trace()]
    sent = [c for c in sent if c.startswith("Set") or c == "Black_Panel"]
    assert sent == ["Black_Panel", "SetVideoSrcToDisp", "SetSrcWin", "SetDispWin", "SetDispSpanMode",
                    "SetBrightness", "SetContrast", "SetSaturation", "Black_Panel"]


def test_the_panel_is_black_during_the_change_and_shows_the_picture_after(dispsim):
    dispmw.black_panel(1)
    assert dispsim.pixel(960, 540) == (0, 0, 0)
    change_channel(TUNER, FULL_HD, {"brightness": 0x80, "contrast": 0x80, "saturation": 1.0})
    assert dispsim.pixel(960, 540) != (0, 0, 0)


def test_a_refused_route_is_reported(dispsim):
    dispsim.fault("fail SetVideoSrcToDisp result -22")
    with pytest.raises(dispmw.CallError) as refused:
        change_channel(TUNER, FULL_HD, {"brightness": 0x80, "contrast": 0x80, "saturation": 1.0})
    assert refused.value.function == "MID_DISP_SetVideoSrcToDisp"
    assert refused.value.result == -22
    # The panel stays black: the change stopped before the unblank.
    assert dispsim.pixel(960, 540) == (0, 0, 0)


def test_the_panel_calibration_block_comes_back(dispsim):
    calibration = bytes((i * 7) & 0xFF for i in range(256))
    dispmw.panel_tool_write((0x0CA1, 0, len(calibration), 0), 4096, calibration)
    header, payload = dispmw.panel_tool_read((0x0CA1, 0, 0, 1), 4096)
    assert payload == calibration
    assert header[2] == len(calibration)
