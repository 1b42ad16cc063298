# SPDX-License-Identifier: MIT
"""The module against the driver simulator, through the dispsim fixture."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import dispmw
from dispmw import sim

# One set and get of each family: the setter's call, the getter's call, what it answers.
SET_AND_GET = [
    ("single-value", "set_sys_mode(2)", "get_sys_mode()", 2),
    ("single-value", "set_src_plane_enable_ex(2, 0)", "get_src_plane_enable_ex(2)", 0),
    ("single-value", "set_closed_caption_enable(1)", "get_closed_caption_enable()", 1),
    ("windows", "set_src_win(0x3, (-16, 8, 720, 480))", "get_src_win(0x3)", dispmw.Window(-16, 8, 720, 480)),
    ("windows", "set_disp_win(0x1, 1, Window(0, 0, 1280, 720))", "get_disp_win(0x1, 1)", (0, 0, 1280, 720)),
    ("windows", "set_ext_scan_info(0x1, 0x100, (10, 20, 30, 255))", "get_ext_scan_info(0x1)", (10, 20, 30, 255)),
    ("windows", "set_dmix_plane(0x100, (1, 2, 3, 4))", "get_dmix_plane()", (0x100, dispmw.Window(1, 2, 3, 4))),
    ("aspect", "set_disp_aspect(1, 2, 0xDEADBEEF)", "get_disp_aspect()", (1, 2, 0xDEADBEEF)),
    ("aspect", "set_disp_span_mode(1, 3)", "get_disp_span_mode(1)", 3),
    ("aspect", "set_disp_frm_rate(0, 50)", "get_disp_frm_rate(0)", 50),
    ("scaling", "set_display_mode_bgc(1, 7, 8, 9)", "get_display_mode_bgc(1)", (7, 8, 9)),
    ("scaling", "set_video_src_to_disp(1, 3)", "get_video_src_to_disp(1)", 3),
    ("scaling", "set_disp_enable_ex(1, 0)", "get_disp_enable_ex(1)", 0),
    ("scaling", "set_disp_output_ratio(1, 2, 3)", "get_disp_output_ratio(1, 2)", 3),
    ("picture", "set_hue(1, 0x33)", "get_hue(1)", 0x33),
    ("picture", "set_saturation(0, 0.75)", "get_saturation(0)", 0.75),
    ("picture", "set_video_luma(1, 40, 60)", "get_video_luma(1)", (40, 60)),
    ("picture", "set_video_fca(1, VideoFca(300, 0x1234, 0xFEDC, 5, 200, 6))", "get_video_fca(1)",
     dispmw.VideoFca(300, 0x1234, 0xFEDC, 5, 200, 6)),
]


def call(text):
    return eval(text, dict(vars(dispmw)))


@pytest.mark.parametrize("family,setter,getter,expected", SET_AND_GET, ids=[s[1] for s in SET_AND_GET])
def test_set_then_get(dispsim, family, setter, getter, expected):
    before = call(getter)
    assert call(setter) is None
    got = call(getter)
    assert got == expected and got != before
    if type(expected) is not tuple:  # a plain tuple stands for a named tuple's values
        assert type(got) is type(expected)


RAN = set()


def test_what_is_set_is_what_the_driver_keeps(dispsim):
    RAN.add("test_what_is_set_is_what_the_driver_keeps")
    dispmw.set_hue(1, 0x33)
    dispmw.set_src_win(0x3, (0, 0, 1280, 720))
    states = dispsim.state()["states"]
    assert states["hue"]["set"] == [{"keys": {"disp": 1}, "values": {"hue": 0x33}}]
    assert {"keys": {"mask": 3}, "values": {"win": [0, 0, 1280, 720]}} in states["src_win"]["set"]
    traced = [(r["command"], r["request"]) for r in dispsim.trace() if "command" in r]
    assert ("SetHue", {"hue": 0x33, "disp": 1}) in traced
    dispsim.fault("fail SetSysMode always")
    dispsim.reset()
    assert dispmw.get_hue(1) != 0x33


def test_each_test_starts_from_the_defaults(dispsim):
    # The tests above set values, rules and traced calls; the fixture reset them.
    if "test_what_is_set_is_what_the_driver_keeps" not in RAN:
        pytest.skip("needs a test before it in the session")
    assert dispsim.state()["settings"] == 0
    assert dispsim.faults() == []
    assert dispsim.trace() == []


def test_an_injected_failure_is_a_call_error_with_the_drivers_result(dispsim):
    dispmw.set_hue(0, 0x10)
    dispsim.fault("fail SetHue result -5")
    with pytest.raises(dispmw.CallError) as failed:
        dispmw.set_hue(0, 0x20)
    assert failed.value.function == "MID_DISP_SetHue"
    assert failed.value.result == -5
    assert str(failed.value) == "MID_DISP_SetHue: the driver answered -5"
    # Not carried out; the rule is used up.
    assert dispmw.get_hue(0) == 0x10
    dispmw.set_hue(0, 0x20)
    assert dispmw.get_hue(0) == 0x20


def test_a_reply_out_of_range_leaves_the_output_none(dispsim):
    dispsim.fault("reply GetDTGFormat format=7")
    assert dispmw.get_dtg_format() == (None, 0)
    dispsim.fault("reply GetDispSpanMode mode=4")
    assert dispmw.get_disp_span_mode(0) is None


def test_a_failure_before_the_driver_has_no_result(dispsim):
    dispsim.fault("fail chunk-alloc")
    with pytest.raises(dispmw.CallError) as failed:
        dispmw.panel_tool_write(None, 256, b"abcd")
    assert failed.value.function == "MID_DISP_Panel_Tool_WRITE"
    assert failed.value.result is None
    assert "failed before the driver" in str(failed.value)


def test_tool_blocks_round_trip(dispsim):
    assert "libdispsim-chunkmem" not in os.environ.get("LD_PRELOAD", "")  # bound by the Simulator, in process
    payload = bytes(range(256)) * 3
    dispmw.panel_tool_write((0xCA1, 0, len(payload), 0), 4096, payload)
    header, back = dispmw.panel_tool_read((0xCA1, 0, 0, 0), 4096)
    assert back == payload and header[2] == len(payload)
    dispmw.panel_tool_write(payload=payload[:16], chunk_size=4096, header=(0xCA2, 0, 16, 0))
    assert dispmw.panel_tool_read((0xCA2, 0, 0, 0), 4096).payload == payload[:16]
    # Without a header: zeros with the length word set.
    dispmw.pq_tool_write(None, b"\x01\x02\x03")
    pq = dispmw.pq_tool_read((0, 0, 0, 1))
    assert pq.payload == b"\x01\x02\x03" and pq.header[1] == 3
    assert [b["selector"] for b in dispsim.state()["blocks"]["panel_tool"]] == [0xCA1, 0xCA2]
    ops = [r["block"]["op"] for r in dispsim.trace() if "block" in r]
    assert ops == ["write", "read", "write", "read", "write", "read"]


def test_records_come_back_as_the_driver_left_them(dispsim):
    record = bytes([1, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0])
    answer = dispmw.sdbg_cmd_read(record)
    assert isinstance(answer, bytes) and len(answer) == 16
    entry = dispmw.pq_entry(bytes(832))
    assert isinstance(entry, bytes) and len(entry) == 832
    assert [r["command"] for r in dispsim.trace() if "command" in r] == ["SDBG_CMD", "PQ_Entry"]


def test_eight_threads_at_once(tmp_path):
    # Each thread its own display and values; every answer is its own.  The
    # simulated TV is given eight displays for it.
    hardware = tmp_path / "eight-displays"
    hardware.write_text("displays 0 1 2 3 4 5 6 7\n")
    with sim.Simulator(extra_args=["--hardware", str(hardware)]) as dispsim:
        _eight_threads(dispsim)


def _eight_threads(dispsim):
    errors = []
    start = threading.Barrier(8)

    def work(disp):
        try:
            start.wait()
            for i in range(200):
                dispmw.set_hue(disp, disp * 1000 + i)
                assert dispmw.get_hue(disp) == disp * 1000 + i
                dispmw.set_src_win(1 << (disp % 2), (disp, i, 640, 480))
        except Exception as e:  # noqa: BLE001 -- reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(d,)) for d in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    hues = {s["keys"]["disp"]: s["values"]["hue"] for s in dispsim.state()["states"]["hue"]["set"]}
    assert hues == {d: d * 1000 + 199 for d in range(8)}
    assert len([r for r in dispsim.trace() if r.get("command") == "SetHue"]) == 8 * 200
    # A ninth display is none of the TV's.
    with pytest.raises(dispmw.CallError, match=r"-19"):
        dispmw.set_hue(8, 1)


def test_the_screen_changes_after_set_disp_win(dispsim):
    dispmw.set_bg_color(235, 128, 128)  # Y, Cb, Cr: white
    inside, outside = (200, 150), (1500, 900)
    before = dispsim.pixel(*outside)
    assert before != (255, 255, 255)  # the main plane covers the panel
    dispmw.set_disp_win(0x1, 0, (0, 0, 640, 360))
    assert dispsim.pixel(*outside) == (255, 255, 255)  # now the background shows there
    assert dispsim.pixel(*inside) != (255, 255, 255)
    png = dispsim.snapshot()
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    assert dispsim.snapshot(overlay=True) != png


def test_under_a_preloaded_tracer_the_calls_go_through_and_are_traced(dispsim, tmp_path):
    # The tracer takes the calls before the module and hands them on with
    # dlsym(RTLD_NEXT): the module put the IPC library where that finds it.
    tracer = os.environ.get("DISPMW_TRACER")
    if not tracer:
        pytest.skip("DISPMW_TRACER names no libdispmw-trace.so (CTest sets it)")
    dispsim.fault("fail SetContrast result -5")
    code = textwrap.dedent("""
        import dispmw
        dispmw.set_hue(0, 7)
        try:
            dispmw.set_contrast(0, 9)
        except dispmw.CallError as e:
            print(e.result, str(e))
    """)
    lines = tmp_path / "trace.txt"
    env = dict(os.environ, LD_PRELOAD=tracer, DISPMW_TRACE=str(lines))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert dispmw.get_hue(0) == 7
    assert done.stdout.startswith("None MID_DISP_SetContrast: failed; the driver's result is not known here")
    assert "SetHue disp=0x0 hue=0x7 -> 0" in lines.read_text()


def test_the_unset_background_is_drawn_as_the_state_says(dispsim):
    dispmw.set_disp_win(0x1, 0, (0, 0, 640, 360))
    outside = (1500, 900)  # the background shows there
    defaults = dispsim.state()["states"]["bg_color"]["defaults"]
    assert defaults == {"comp0": 16, "comp1": 128, "comp2": 128}  # Y, Cb, Cr: black
    unset = dispsim.pixel(*outside)
    assert unset == (0, 0, 0)
    dispmw.set_bg_color(16, 128, 128)  # the defaults, set: the same picture
    assert dispsim.pixel(*outside) == unset
    dispmw.set_bg_color(0, 0, 0)  # below black in Y, and no colour difference at all: green
    assert dispsim.state()["states"]["bg_color"]["set"][0]["values"] == {"comp0": 0, "comp1": 0, "comp2": 0}
    assert dispsim.pixel(*outside) == (0, 77, 0)


def test_ctrl_c_during_a_call_raises_keyboard_interrupt(dispsim):
    # The daemon stopped, the child waits in its call; its SIGINT is its
    # answer even though the call then returns (here failing).
    dispsim.fault("fail GetHue result -5")
    code = textwrap.dedent("""
        import dispmw
        try:
            print("calling", flush=True)
            dispmw.get_hue(0)
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        except dispmw.CallError as e:
            print("call error", e.result)
    """)
    daemon = dispsim.status()["pid"]
    os.kill(daemon, signal.SIGSTOP)
    try:
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        time.sleep(0.3)
    finally:
        os.kill(daemon, signal.SIGCONT)
    out, _ = child.communicate(timeout=30)
    assert out == "interrupted\n"
