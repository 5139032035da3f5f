"""cubesaver.exe under Wine: on an Xvfb, and on Xorg, where Wine switches the
mode. script/test-windows names the .exe in CUBESAVER_EXE, the wine that runs
it in CUBESAVER_WINE, and a probe built as the program is in
CUBESAVER_ADDRESS_PROBE."""
import os
import subprocess

import pytest

from conftest import (HEIGHT, WIDTH, Program, exited, has_red, nudge_pointer, on, stamps_on_screen,
                      wait_until)

EXE = os.environ.get("CUBESAVER_EXE")
WINE = os.environ.get("CUBESAVER_WINE", "/usr/bin/wine")
# wine keeps this area free for a process started from the command line; so
# reserved, its heap, its stack and its pages lie above 4 GiB, where 64-bit
# windows may put them too, and an address cut to 32 bits faults
HIGH_ADDRESSES = {"WINEPRELOADRESERVE": "10000-68000000"}
pytestmark = pytest.mark.skipif(not EXE, reason="script/test-windows runs these")


def msvcrt_positions(count):
    """where the Windows runtime's unseeded rand() puts the first stamps"""
    state, numbers = 1, []
    for _ in range(2 * count):
        state = (state * 214013 + 2531011) & 0xFFFFFFFF
        numbers.append((state >> 16) & 0x7FFF)
    return [(numbers[i] % HEIGHT, numbers[i + 1] % WIDTH) for i in range(0, 2 * count, 2)]


def is_64_bit(exe):
    """from the PE header's machine"""
    with open(exe, "rb") as pe:
        data = pe.read(4096)
    header = int.from_bytes(data[0x3C:0x40], "little")
    return int.from_bytes(data[header + 4:header + 6], "little") == 0x8664


def screen_size(x):
    geometry = x.screen().root.get_geometry()
    return geometry.width, geometry.height


def run_wine(server, tmp_path, exe, env):
    # wine's desktop process stays with the display it started on, so a wine
    # session left from an earlier run on a server now gone must end first
    subprocess.run(["wineserver", "-k"], check=False)
    return Program(server.name, tmp_path, [os.path.abspath(exe)], env=env, program=WINE)


@on("xvfb_640x480x16", "xorg_16")
def test_wine_draws_the_model_with_the_windows_rand_and_a_move_ends_it(server, tmp_path):
    desktop = screen_size(server.x)
    env = {}
    if is_64_bit(EXE):
        env = HIGH_ADDRESSES
        probe = run_wine(server, tmp_path, os.environ["CUBESAVER_ADDRESS_PROBE"], env)
        probe.wait(60)
        probe.stop()
        addresses = [int(line, 16) for line in probe.stdout().split()]
        assert len(addresses) == 3, "the probe found no addresses"
        assert min(addresses) > 0xFFFFFFFF, "memory below 4 GiB, where a cut address works"
    program = run_wine(server, tmp_path, EXE, env)
    try:
        assert wait_until(lambda: has_red(server.x), 40), \
            f"no cube on the screen; wine said: {program.stderr()}"
        assert wait_until(lambda: screen_size(server.x) == (WIDTH, HEIGHT), 10)
        positions = msvcrt_positions(20 * 240)
        first = stamps_on_screen(server.x, positions)
        assert first >= 0, "the first picture matches no number of stamps"
        assert wait_until(lambda: stamps_on_screen(server.x, positions)
                          > first + 120, 10, 0), "no later picture matches later stamps"
        nudge_pointer(server.x, 1, 0)
        # wine takes a second or two to take a process down
        assert exited(program.wait(20), 0)
        # wine's desktop process puts the mode back in its own time
        assert wait_until(lambda: screen_size(server.x) == desktop, 10)
    finally:
        program.stop()
