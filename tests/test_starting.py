"""Starting it is no input where the pointer lies in the picture, and each README recipe
locks on time: the cubes when idle, then the locker, and logind's lock straight to it."""
import time

import pytest

from conftest import (PROGRAM, Program, desktop_back, exited, grabbed_elsewhere, has_red,
                      idle_time, locker_command, move_pointer, nudge_pointer, prepare_desktop,
                      spawn, still_stamping, wait_until)

WAYS = ("moved_inside", "moved_outside", "warped_inside")
# a recipe and what ends the cubes: a person's move, or logind's lock
ENDINGS = (("xss_lock_and_xautolock", "move"), ("i3", "lock"), ("xss_lock_and_xautolock", "lock"),
           ("i3", "move"))


# each recipe and ending meets each way the pointer came, over the servers
@pytest.mark.parametrize("server, way, recipe, end", [
    (server, way, *ENDINGS[(s + w) % 4]) for s, server in enumerate(
        ("xvfb_800x600", "xorg_24", "xorg_two")) for w, way in enumerate(WAYS)],
    indirect=["server"])
def test_starting_is_no_input_in_the_picture_and_the_recipe_locks_on_time(
        server, logind, way, recipe, end):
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
    err, status = server.dir / "stderr", server.dir / "status"
    # the session's lines, as the README has them; i3's first is Debian's own
    locker = "i3lock --nofork" if recipe == "i3" else locker_command(server, "slock")
    x.set_screen_saver(0, 0, 0, 0)  # xset s off
    spawn(server, ["xss-lock", *["--transfer-sleep-lock"] * (recipe == "i3"), "--",
                   *locker.split()])
    assert wait_until(lambda: logind.calls("GetSessionByPID"), 10), "xss-lock never asked"
    spawn(server, ["xautolock", "-time", "1", "-nocloseerr", "-locker",
                   f"{PROGRAM} 2>{err}; echo $? >{status}; {locker}"])
    # as the session's idle time runs out: xautolock ignores -locknow for a
    # few seconds after it starts
    assert any(spawn(server, ["xautolock", "-locknow"]).wait(5) is not None
               and wait_until(lambda: has_red(x), 2) for _ in range(10)), "the cubes did not come"

    # a second copy says so and leaves the first drawing
    second = Program(server.name, server.dir)
    assert exited(second.wait(20), 1)
    assert second.stderr() == "cubesaver: already running on this display\n"
    assert still_stamping(x), "the first stopped stamping"
    # the session's idle time counts on while they run
    kept, back = True, time.monotonic() + 1
    while time.monotonic() < back:
        kept = kept and idle_time(x)[0] >= time.monotonic() - last_input - 0.2
        time.sleep(0.05)
    assert kept or not inside, "starting it counted as input"

    if end == "move":
        nudge_pointer(x, 1, 0)
        assert wait_until(lambda: grabbed_elsewhere(x)[0], 10, 0.3), "no locker after the move"
    else:
        logind.tell("lock")
        assert wait_until(lambda: grabbed_elsewhere(x)[0], 1, 0.25), "no locker within a second"
    assert wait_until(lambda: status.exists() and status.read_text() == "0\n", 5), \
        "they did not end with status 0"
    assert err.read_text() == ""
    assert desktop_back(server, before)
    spawn(server, ["xautolock", "-locknow"]).wait(5)
    assert not wait_until(lambda: has_red(x), 2), "it ran again under the locker"
    assert grabbed_elsewhere(x)[0], "the locker let go"
