"""cubesaver.exe under Wine, on Xvfb and on Xorg, where Wine switches the mode; run by
script/test-windows, which names the .exe and the wine (CUBESAVER_EXE, CUBESAVER_WINE)."""
import os
import subprocess

import pytest

from conftest import HEIGHT, WIDTH, exited, layout, nudge_pointer, on, still_stamping, wait_until

EXE = os.environ.get("CUBESAVER_EXE")
pytestmark = pytest.mark.skipif(not EXE, reason="script/test-windows runs these")


def msvcrt_positions(count):
    """where the Windows runtime's unseeded rand() puts the first stamps"""
    state, numbers = 1, []
    for _ in range(2 * count):
        state = (state * 214013 + 2531011) & 0xFFFFFFFF
        numbers.append((state >> 16) & 0x7FFF)
    return [(numbers[i] % HEIGHT, numbers[i + 1] % WIDTH) for i in range(0, 2 * count, 2)]


@on("xvfb_640x480x16", "xorg_16")
def test_wine_draws_the_model_with_the_windows_rand_and_a_move_ends_it(server, start):
    desktop = layout(server.x)[0]
    # wine's desktop process stays with the display it started on, so a wine
    # session left from an earlier run on a server now gone must end first
    subprocess.run(["wineserver", "-k"], check=False)
    program = start([os.path.abspath(EXE)],
                    program=os.environ.get("CUBESAVER_WINE", "/usr/bin/wine"))
    assert wait_until(lambda: layout(server.x)[0] == f"screen {WIDTH}x{HEIGHT}", 10)
    assert still_stamping(server.x, msvcrt_positions(20 * 240), 10, 120), \
        "no two pictures match the model a second apart"
    nudge_pointer(server.x, 1, 0)
    # wine takes a second or two to take a process down, and its desktop
    # process puts the mode back in its own time
    assert exited(program.wait(20), 0)
    assert wait_until(lambda: layout(server.x)[0] == desktop, 10)
