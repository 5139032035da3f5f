"""Starting it is no input where the pointer lies in the picture, and each of
the README's recipes locks on time, however the start counts."""
import time

import pytest
from Xlib import X

from conftest import (PROGRAM, Program, desktop_back, exited, grabbed_elsewhere, has_red,
                      idle_time, locker_command, move_pointer, nudge_pointer, picture_window,
                      prepare_desktop, spawn, still_stamping, wait_until)

RECIPES = ("xautolock", "xss_lock", "i3")
WAYS = ("moved_inside", "moved_outside", "warped_inside")


def lock_now(server, locker):
    """xautolock with the line as its locker, told to lock now until the
    picture shows, as it ignores that for a few seconds after it starts"""
    spawn(server, ["xautolock", "-time", "1", "-nocloseerr", "-locker", locker])
    assert any(spawn(server, ["xautolock", "-locknow"]).wait(5) is not None
               and wait_until(lambda: has_red(server.x), 2) for _ in range(10)), \
        "xautolock -locknow did not start it"


# each recipe meets each way the pointer came, once on each server
@pytest.mark.parametrize("server, way, recipe", [
    (server, way, RECIPES[(s + w) % 3]) for s, server in enumerate(
        ("xvfb_800x600", "xorg_24", "xorg_two")) for w, way in enumerate(WAYS)],
    indirect=["server"])
def test_starting_is_no_input_in_the_picture_and_the_recipe_locks_on_time(
        server, logind, way, recipe):
    x = server.x
    before = prepare_desktop(server)
    # the far corner lies outside the picture on every server
    inside = way != "moved_outside"
    spot = (100, 100) if inside else (server.setup.width - 10, server.setup.height - 10)
    if way == "warped_inside":
        x.screen().root.warp_pointer(*spot)
        x.sync()
    else:
        move_pointer(x, *spot)
    last_input = time.monotonic()
    err, status, due = server.dir / "stderr", server.dir / "status", 4 * (recipe == "xss_lock")
    line = f"{PROGRAM} 2>{err}; echo $? >{status}"
    # xss-lock's is the server's timeout, where the saver neither blanks nor
    # tiles the screen, which would hide the cubes
    x.set_screen_saver(*(4, 0, X.DontPreferBlanking, X.DontAllowExposures) if due else
                       (0, 0, X.DefaultBlanking, X.DefaultExposures))
    x.sync()
    if recipe == "xss_lock":
        spawn(server, ["xss-lock", "--", "sh", "-c", f"{line}; {locker_command(server, 'slock')}"])
    elif recipe == "i3":
        spawn(server, ["xss-lock", "--transfer-sleep-lock", "--", "i3lock", "--nofork"])
        assert wait_until(lambda: logind.calls("GetSessionByPID"), 10), "xss-lock never asked"
        lock_now(server, f"{line}; i3lock --nofork")
    else:
        lock_now(server, f"{line}; {locker_command(server, 'slock')}")
    assert wait_until(lambda: has_red(x), due + 10), "the cubes did not come"

    # a second copy says so and leaves the first drawing
    second = Program(server.name, server.dir)
    assert exited(second.wait(20), 1)
    assert second.stderr() == "cubesaver: already running on this display\n"
    assert still_stamping(x), "the first stopped stamping"

    # a person comes back a second after the lock was due
    kept, back = True, max(last_input + due, time.monotonic()) + 1
    while time.monotonic() < back:
        kept = kept and idle_time(x)[0] >= time.monotonic() - last_input - 0.2
        time.sleep(0.05)
    assert kept or not inside, "starting it counted as input"
    # by then the cubes run, and a move ends them, or whatever ended them (the
    # saver's next turn, where the start counted) started the locker
    if picture_window(x) is not None:
        nudge_pointer(x, 1, 0)
    assert wait_until(lambda: status.exists() and status.read_text() == "0\n", 5), \
        "they did not end with status 0"
    assert wait_until(lambda: grabbed_elsewhere(x)[0], 10, 0.3), "no locker holds the keyboard"
    assert err.read_text() == ""
    assert desktop_back(server, before)
    if recipe != "xss_lock":
        spawn(server, ["xautolock", "-locknow"]).wait(5)
        assert not wait_until(lambda: has_red(x), 2), "it ran again under the locker"
        assert grabbed_elsewhere(x)[0], "the locker let go"
