# SPDX-License-Identifier: MIT
"""The module against dispctl's table, its argument checks and its value types.

No simulator: a call that must reach the driver runs in a child with the
dry-run transport (DRVIPC_DRY_RUN=1), which prints every message it gets on
stderr and answers 0, so a test sees whether a call was made at all.
"""

import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

import dispmw


def dispctl_table():
    dispctl = os.environ.get("DISPMW_DISPCTL")
    if not dispctl:
        pytest.skip("DISPMW_DISPCTL names no dispctl (CTest sets it)")
    done = subprocess.run([dispctl, "list", "--json"], capture_output=True, check=True, text=True)
    return json.loads(done.stdout)


def py(name):
    return name.replace("-", "_")


def run_child(code, **env):
    """Runs code in a child python3 with the module, answers (exit status, stdout, stderr)."""
    full = dict(os.environ, **env)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


# --- every export, as dispctl has it ------------------------------------------


def test_every_export_is_a_function_with_dispctls_arguments_and_outputs():
    table = dispctl_table()
    assert len(table) == len(dispmw._exports)
    seen = set()
    for command in table:
        name = py(command["command"])
        fn = getattr(dispmw, name, None)
        assert callable(fn), f"{command['function']}: no dispmw.{name}"
        params = list(inspect.signature(fn).parameters)
        # dispctl's order, a block (--in FILE) after the positional arguments.
        arguments = sorted(command["arguments"], key=lambda a: a["type"] == "block")
        assert params == [py(a["name"]) for a in arguments], name
        assert command["function"] in fn.__doc__
        outputs = [o[0] for o in next(e for e in dispmw._exports if e["name"] == name)["outputs"]]
        assert outputs == [py(o) for o in command["outputs"]], name
        seen.add(name)
    assert seen == {e["name"] for e in dispmw._exports}
    # The public names: the exports, their named tuples, the value types, the error, library_version.
    public = {n for n in dir(dispmw) if not n.startswith("_")} - {"sim", "pytest_plugin"}
    tuples = {e["tuple"].__name__ for e in dispmw._exports if e["tuple"] is not None}
    assert public == seen | tuples | {"Window", "VideoFca", "CallError", "library_version"}
    assert set(dispmw.__all__) == public


def test_several_outputs_come_as_named_tuples_one_as_the_value():
    by_name = {e["name"]: e for e in dispmw._exports}
    assert by_name["get_disp_aspect"]["tuple"]._fields == ("exp_mode", "ratio", "ratio_ext")
    assert by_name["get_dtg_format"]["tuple"]._fields == ("format", "rate_type")
    assert by_name["panel_tool_read"]["tuple"]._fields == ("header", "payload")
    assert by_name["get_hue"]["tuple"] is None and by_name["set_hue"]["outputs"] == []


def test_versions():
    assert dispmw.__version__ == "1.0.0"
    # From the loaded library's file name (libdispmw.so.1.0.0), which is this tree's.
    assert dispmw.library_version() == dispmw.__version__


# --- argument checks, before any call ------------------------------------------

BAD_ARGUMENTS = [
    # call, exception, words of the message
    ("set_hue(0, 2**32)", ValueError, ["set_hue: hue is 4294967296", "u32, 0 to 4294967295"]),
    ("set_hue(-1, 0)", ValueError, ["set_hue: disp is -1", "u32"]),
    ("set_contrast(0, 256)", ValueError, ["set_contrast: contrast is 256", "u8, 0 to 255"]),
    ("set_src_win(256, (0, 0, 1, 1))", ValueError, ["set_src_win: mask is 256", "u8"]),
    ("set_src_win(1, (0, 0, 2**31, 1))", ValueError, ["win.w is 2147483648", "i32, -2147483648 to 2147483647"]),
    ("set_src_win(1, (0, 0, 1))", ValueError, ["win must hold 4 values, not 3"]),
    ("set_src_win(1, 'abcd')", TypeError, ["win must be a sequence"]),
    ("enable_osd_scaling(0, 0, 0, 0, 65536, 1)", ValueError, ["w is 65536", "u16, 0 to 65535"]),
    ("set_video_fca(0, dispmw.VideoFca(saturation=256))", ValueError, ["fca.saturation is 256", "u8"]),
    ("set_video_fca(0, dispmw.VideoFca(satcos=70000))", ValueError, ["fca.satcos is 70000", "u16"]),
    ("set_ext_scan_info(1, 0, (1, 2, 3, 300))", ValueError, ["crop[3] is 300", "u8"]),
    ("set_saturation(0, float('nan'))", ValueError, ["saturation is nan, not a finite number"]),
    ("set_saturation(0, 10**400)", ValueError, ["saturation is 1000", "beyond a double"]),
    ("set_saturation(0, '0.5')", TypeError, ["saturation must be a float"]),
    ("set_hue(0)", TypeError, ["missing argument 'hue'"]),
    ("set_hue(0, 1, 2)", TypeError, ["takes 2 arguments, 3 were given"]),
    ("set_hue(disp=0, hu=3)", TypeError, ["no argument named 'hu'; did you mean 'hue'?"]),
    ("set_disp_win(1, 0, wni=(0, 0, 1, 1))", TypeError, ["no argument named 'wni'; did you mean 'win'?"]),
    ("set_hue(0, 1.0)", TypeError, ["hue must be an int, not float"]),
    ("set_hue(0, type('Index', (), {'__index__': lambda self: (_ for _ in ()).throw(RuntimeError('no index'))})())",
     RuntimeError, ["no index"]),
    ("set_hue(0, colour=1)", TypeError, ["set_hue: no argument named 'colour'"]),  # nothing near
    ("set_hue(0, 1, disp=0)", TypeError, ["'disp' given twice"]),
    ("pq_entry(bytes(831))", ValueError, ["exactly 832 bytes, not 831"]),
    ("sdbg_cmd_read(bytes(17))", ValueError, ["exactly 16 bytes, not 17"]),
    ("sdbg_cmd_write('x' * 16)", TypeError, ["record must be bytes"]),
    ("direct_flip_buffer_ex(0, 0, 0, bytes(257))", ValueError, ["at most 256 bytes, not 257"]),
    ("pq_tool_write((0, 5, 0, 0), bytes(4))", ValueError, ["word 1 gives 5 payload bytes, the payload holds 4"]),
    ("panel_tool_write((1, 0, 0, 0), 64, b'ab')", ValueError, ["word 2 gives 0 payload bytes"]),
    ("panel_tool_write((1, 0, 2, 0), b'ab', 64)", TypeError, ["chunk_size must be an int, not bytes"]),
    ("panel_tool_read((1, 0, 0, 1), 0xFFFFFFFF)", ValueError, ["a chunk of more than"]),
    ("panel_tool_read((1, 0, 0, 2**32), 64)", ValueError, ["header[3] is 4294967296"]),
]


def test_a_wrong_argument_raises_before_any_call():
    # One child for the table: each case, then a good call, so the dry-run
    # transport's output shows that only the good calls were made.
    code = f"""
    import sys, dispmw
    namespace = dict(vars(dispmw), dispmw=dispmw)
    for call, kind, words in {[(c, k.__name__, w) for c, k, w in BAD_ARGUMENTS]!r}:
        print("case", call, file=sys.stderr, flush=True)
        try:
            eval(call, namespace)
        except Exception as e:
            print(repr((call, type(e).__name__, str(e))))
        else:
            print(repr((call, None, None)))
    print("case good", file=sys.stderr, flush=True)
    dispmw.set_hue(0, 1)
    """
    status, out, err = run_child(code, DRVIPC_DRY_RUN="1")
    assert status == 0, err
    results = [eval(line) for line in out.splitlines()]
    assert len(results) == len(BAD_ARGUMENTS)
    for (call, kind, words), (_, got_kind, message) in zip(BAD_ARGUMENTS, results):
        assert got_kind == kind.__name__, f"{call}: {got_kind} {message}"
        for w in words:
            assert w in message, f"{call}: {message!r} lacks {w!r}"
        if "no argument named" in message and "did you mean" not in " ".join(words):
            assert "did you mean" not in message, message
    # Nothing reached the transport before the good call; that one did.
    before, _, after = err.partition("case good")
    assert "drvipc:" not in before, before
    assert "drvipc: service" in after


def test_keywords_and_positions_make_the_same_call():
    code = """
    import dispmw
    dispmw.set_disp_win(1, 0, (16, 8, 720, 480))
    dispmw.set_disp_win(win=dispmw.Window(16, 8, 720, 480), disp=0, mask=1)
    dispmw.set_disp_win(1, win=[16, 8, 720, 480], disp=0)
    """
    status, _, err = run_child(code, DRVIPC_DRY_RUN="1")
    assert status == 0, err
    messages = [block for block in err.split("drvipc: service")[1:]]
    assert len(messages) == 3 and messages[0] == messages[1] == messages[2]


# --- value types ---------------------------------------------------------------


def test_window_and_fca_are_small_value_types():
    w = dispmw.Window(1, -2, 3, 4)
    assert w == dispmw.Window(1, -2, 3, 4) and w != dispmw.Window(1, -2, 3, 5)
    assert repr(w) == "Window(x=1, y=-2, w=3, h=4)"
    x, y, width, height = w
    assert (x, y, width, height) == (1, -2, 3, 4)
    assert hash(w) == hash(dispmw.Window(1, -2, 3, 4))
    f = dispmw.VideoFca(hue=300, saturation=200)
    assert f == (300, 0, 0, 0, 200, 0)
    assert repr(f) == "VideoFca(hue=300, satsin=0, satcos=0, reserved0=0, saturation=200, reserved1=0)"
    assert dispmw.VideoFca()._fields == ("hue", "satsin", "satcos", "reserved0", "saturation", "reserved1")


def test_outputs_have_their_types():
    # The dry-run transport answers every message as it went: zeros.
    code = """
    import dispmw
    print(repr(dispmw.get_src_win(1)))
    print(repr(dispmw.get_disp_aspect()))
    print(repr(dispmw.get_video_fca(0)))
    print(repr(dispmw.get_saturation(0)))
    print(repr(dispmw.get_ext_scan_info(1)))
    print(repr(dispmw.sdbg_cmd_read(bytes(range(16)))))
    print(repr(dispmw.get_version()), repr(dispmw.get_deint_enable()))
    print(repr(dispmw.set_hue(0, 1)))
    """
    status, out, err = run_child(code, DRVIPC_DRY_RUN="1")
    assert status == 0, err
    assert out.splitlines() == [
        "Window(x=0, y=0, w=0, h=0)",
        "DispAspect(exp_mode=0, ratio=0, ratio_ext=0)",
        "VideoFca(hue=0, satsin=0, satcos=0, reserved0=0, saturation=0, reserved1=0)",
        "0.0",
        "(0, 0, 0, 0)",
        repr(bytes(range(16))),
        "0 1",
        "None",
    ]


def test_a_failed_call_raises_call_error_with_the_drivers_result():
    # No daemon behind the stand-in: it answers -ENOTCONN (-107), the library 1.
    code = """
    import dispmw, pickle
    try:
        dispmw.set_hue(0, 0x33)
    except dispmw.CallError as e:
        print(e.function, e.result, str(e))
        again = pickle.loads(pickle.dumps(e))
        print(again.function, again.result)
    print(dispmw.get_version())
    dispmw.set_hue(0, 0x33)  # uncaught: the traceback's last line
    """
    status, out, err = run_child(code, DISPSIM_SOCKET="/nonexistent/driver")
    assert status == 1, err
    lines = out.splitlines()
    assert lines[0] == "MID_DISP_SetHue -107 MID_DISP_SetHue: the driver answered -107"
    assert lines[1] == "MID_DISP_SetHue -107"
    assert lines[2] == "0"  # get_version has no result: it never raises
    # Shown by the name callers write.
    assert err.splitlines()[-1] == "dispmw.CallError: MID_DISP_SetHue: the driver answered -107", err
    assert issubclass(dispmw.CallError, Exception)


def test_help_shows_each_argument_with_its_range():
    doc = dispmw.set_disp_win.__doc__
    assert doc.startswith("Set the display window")
    for words in ("mask (u8, 0 to 255)", "disp (u32, 0 to 4294967295)", "win (Window", "MID_DISP_SetDispWin"):
        assert words in doc
    assert "None then" in dispmw.get_dtg_format.__doc__
    assert str(inspect.signature(dispmw.panel_tool_read)) == "(header, chunk_size)"
    # dispctl panel-tool-write [HEADER] CHUNK-SIZE --in FILE
    assert str(inspect.signature(dispmw.panel_tool_write)) == "(header, chunk_size, payload)"
    for words in ("comp0 (u8, 0 to 255): Y, the luma", "comp1 (u8, 0 to 255): Cb,", "comp2 (u8, 0 to 255): Cr,"):
        assert words in dispmw.set_bg_color.__doc__
