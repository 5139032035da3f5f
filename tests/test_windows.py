"""cubesaver.exe under Wine: on an Xvfb, and on Xorg, where Wine switches the
mode. script/test-windows names the .exe in CUBESAVER_EXE and the wine that
runs it in CUBESAVER_WINE, and keeps a 64-bit one's memory above 4 GiB."""
import os
import subprocess

import pytest

from conftest import HEIGHT, WIDTH, Program, exited, has_red, nudge_pointer, on, still_stamping, \
    wait_until

EXE = os.environ.get("CUBESAVER_EXE")
pytestmark = pytest.mark.skipif(not EXE, reason="script/test-windows runs these")


def msvcrt_positions(count):
    """where the Windows runtime's unseeded rand() puts the first stamps"""
    state, numbers = 1, []
    for _ in range(2 * count):
        state = (state * 214013 + 2531011) & 0xFFFFFFFF
        numbers.append((state >> 16) & 0x7FFF)
    return [(numbers[i] % HEIGHT, numbers[i + 1] % WIDTH) for i in range(0, 2 * count, 2)]


def screen_size(x):
    geometry = x.screen().root.get_geometry()
    return geometry.width, geometry.height


@on("xvfb_640x480x16", "xorg_16")
def test_wine_draws_the_model_with_the_windows_rand_and_a_move_ends_it(server, tmp_path):
    desktop = screen_size(server.x)
    # wine's desktop process stays with the display it started on, so a wine
    # session left from an earlier run on a server now gone must end first
    subprocess.run(["wineserver", "-k"], check=False)
    program = Program(server.name, tmp_path, [os.path.abspath(EXE)],
                      program=os.environ.get("CUBESAVER_WINE", "/usr/bin/wine"))
    try:
        assert wait_until(lambda: has_red(server.x), 40), \
            f"no cube on the screen; wine said: {program.stderr()}"
        assert wait_until(lambda: screen_size(server.x) == (WIDTH, HEIGHT), 10)
        assert still_stamping(server.x, msvcrt_positions(20 * 240), 10, 120), \
            "no two pictures match the model a second apart"
        nudge_pointer(server.x, 1, 0)
        # wine takes a second or two to take a process down
        assert exited(program.wait(20), 0)
        # wine's desktop process puts the mode back in its own time
        assert wait_until(lambda: screen_size(server.x) == desktop, 10)
    finally:
        program.stop()
