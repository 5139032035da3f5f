"""Whatever ends it gives the display back, ends as the cause says, and leaves nothing."""
import os
import re
import resource
import signal
import subprocess
import time

import pytest

from conftest import (Program, desktop_back, end_group, exited, killed_by, nudge_pointer, on,
                      picture_window, prepare_desktop, program_processes, shared_memory_of,
                      top_level, wait_until, window_places)

FAILURE_LINE = re.compile(r"cubesaver: [^:\n]+: [^\n]+\n")
LOST_CONNECTION = "cubesaver: lost its connection to the X server: another client closed it\n"
# what kills it without a word of its own, where its guardian gives the
# display back
BY_GUARDIAN = ("KILL", "SEGV", "BUS", "connection_killed")
CASES = [case.split() for case in (
    "xorg_24 TERM", "xorg_24 INT", "xorg_16 QUIT", "xorg_16 HUP", "xorg_two TERM", "xorg_two HUP",
    "xvfb_640x480x16 TERM", "xvfb_640x480x16 HUP", "xvfb_640x480x16 KILL",
    "xvfb_640x480x16 SEGV", "xvfb_640x480x16 connection_killed", "xorg_scaled_and_rotated TERM",
    "xvfb_800x600 window_destroyed", "xorg_24 window_destroyed", "xorg_two window_destroyed",
    "xorg_two_openbox HUP", "xorg_two_i3 TERM", "xorg_two_i3 KILL")] + [
    (server, cause) for server in ("xorg_24", "xorg_two", "xorg_scaled_and_rotated",
                                   "xorg_two_openbox") for cause in (*BY_GUARDIAN, "USR1")]


# one server serves every try, as the display must be back as it was between them
@pytest.mark.parametrize("server, cause", CASES, indirect=["server"])
def test_stopping_gives_the_display_back_and_ends_as_the_cause_says(server, start, cause):
    by_guardian = cause in BY_GUARDIAN
    sig = getattr(signal, "SIG" + cause, None)
    before = prepare_desktop(server)
    for attempt in range(10 if cause == "window_destroyed" else 5):
        # with cores allowed, as a user's shell may allow them, a stop signal
        # must still leave none
        program = start(core=0 if by_guardian else resource.RLIM_INFINITY)
        guardians = [p for p in program_processes(server.name) if p != program.pid]
        assert len(guardians) == 1, "no guardian beside it"
        if not by_guardian:
            # so that only the program itself can give the display back
            os.kill(guardians[0], signal.SIGKILL)
        # at another point of the loop each time
        time.sleep(0.05 * (attempt % 5))
        if cause == "window_destroyed":
            top_level(server.x, picture_window(server.x)).destroy()
        elif cause == "connection_killed":
            picture_window(server.x).kill_client()
        else:
            program.signal(sig)
        server.x.sync()
        status = program.wait(10)
        assert killed_by(status, sig) if sig else exited(status, 1), f"try {attempt}: {status}"
        assert by_guardian or not os.WCOREDUMP(status), "it dumped core"
        said = program.stderr()
        if cause == "window_destroyed":
            assert FAILURE_LINE.fullmatch(said) and said.startswith("cubesaver: lost its window")
        else:
            assert said == ("" if sig else LOST_CONNECTION), said
        assert program.stdout() == ""
        assert desktop_back(server, before), f"try {attempt}: the display is not back"
        assert wait_until(lambda: not program_processes(server.name) and
                          not shared_memory_of(program), 2), "a process or its memory is left"


# a display daemon takes the user's own mode away from a monitor while it
# runs: the monitor cannot come back, and it says so
@on("xorg_24")
def test_giving_back_says_so_where_a_monitor_cannot_come_back(server, start):
    def xrandr(step):
        subprocess.run(["xrandr", "-d", server.name, *step.split()], check=True)

    for step in ("--newmode users 56 1000 1048 1184 1344 700 703 709 735",
                 "--addmode DUMMY0 users", "--output DUMMY0 --mode users"):
        xrandr(step)
    program = start()
    xrandr("--delmode DUMMY0 users")
    nudge_pointer(server.x, 1, 0)
    assert exited(program.wait(5), 0) and program.stderr() == (
        "cubesaver: cannot give the monitors back: the server keeps another layout; xrandr "
        "puts it back by hand\n")


# a program that keeps its window's place moves it away again once it is
# back: the window manager is asked again
@on("xorg_two_openbox")
def test_giving_back_asks_again_for_a_window_moved_away_after_the_first_ask(server, start):
    before = prepare_desktop(server)
    # beyond the picture's columns, where the switch pulls it in
    window, mover = server.windows[1], server.clients
    x, y = (int(n) for n in window_places(server)[1].split("+")[1:3])
    program = start()

    def move_away_once_back():
        at = mover.screen().root.translate_coords(window, 0, 0)
        back = (at.x, at.y) == (x, y)
        if back:
            window.configure(x=x + 40, y=y + 40)
            mover.sync()
        return back

    nudge_pointer(server.x, 1, 0)
    assert wait_until(move_away_once_back, 5, 0.005), "the window never came back"
    assert exited(program.wait(5), 0)
    assert desktop_back(server, before, 5)


@on("xvfb_640x480x16")
def test_a_lost_server_ends_it_promptly_with_status_1_and_its_one_line(server, start):
    program = start()
    end_group(server.proc)
    assert exited(program.wait(5), 1), "still running without its server, or not status 1"
    assert program.stderr() == \
        f"cubesaver: lost the X server: the connection to {server.name} broke\n"


# a failing set-up exits 1 within seconds, however stderr is, and leaves no window
MODE = "cannot set the 640x480 16-bit full-screen mode: "
FAILURES = {
    "no_display": ("xvfb_640x480x16", "cannot start the allegro library: no system driver could"),
    "unreachable_display": ("xvfb_640x480x16", "cannot start "),
    "small_screen": ("xvfb_320x240", MODE + "the screen is only 320x240"),
    "keyboard_grabbed": ("xvfb_640x480x16", MODE + "Can not grab keyboard"),
    "no_system": ("xvfb_640x480x16", "cannot install the keyboard driver")}


@pytest.mark.parametrize("server, cause, stderr, line", [
    (server, cause, stderr, line if stderr == "file" else None)
    for cause, (server, line) in FAILURES.items() for stderr in ("file", "closed", "broken_pipe")
    if stderr == "file" or cause in ("small_screen", "keyboard_grabbed")], indirect=["server"])
def test_failure_exits_1_with_one_line_and_leaves_no_window(server, tmp_path, cause, stderr,
                                                            line):
    name = {"no_display": None, "unreachable_display": ":65000"}.get(cause, server.name)
    if cause == "keyboard_grabbed":
        server.x.screen().root.grab_keyboard(True, 1, 1, 0)
        server.x.sync()
    # the library's own configuration asks for no system driver
    (tmp_path / "allegro.cfg").write_text("[system]\nsystem = NONE\n" * (cause == "no_system"))
    program = Program(name, tmp_path, stderr=stderr, env={"HOME": str(tmp_path)})
    status = program.wait(20)
    program.stop()
    assert exited(status, 1), "still running, or not status 1"
    assert wait_until(lambda: picture_window(server.x) is None, 2), "its window is still shown"
    assert program.stdout() == ""
    if line:
        assert FAILURE_LINE.fullmatch(program.stderr()), program.stderr()
        assert program.stderr().startswith("cubesaver: " + line)
