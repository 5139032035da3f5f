"""Whoever locks wins: logind, the X saver, a locker or a client asking for the keyboard
and pointer end it as a move does, and the locker holds them over the desktop as it was."""
import time

import pytest
from Xlib import X
from Xlib.display import Display
from Xlib.ext import xinput

from conftest import (HEIGHT, LOCKERS, WIDTH, desktop_back, exited, grab_both, grabbed_elsewhere,
                      idle_time, locker_command, lockers_started, move_pointer, nudge_pointer, on,
                      over_place, picture_window, prepare_desktop, read_picture, spawn,
                      still_stamping, wait_until)

# a locker gives up when another client holds the keyboard: i3lock after 2.5 s,
# slock after 0.6 s; one still there after this long holds it
LOCKER_GIVES_UP = 3


# its own session locked, by Session.Lock or by the hint a desktop's lock
# screen sets, and the machine going to sleep, end it as a move does; another
# session's lock or hint, and the machine waking, leave it drawing
@pytest.mark.parametrize("news", ["lock", "locked_hint", "sleep", "other_lock",
                                  "other_locked_hint", "wake"])
@on("xvfb_640x480x16")
def test_only_its_own_sessions_lock_or_sleep_ends_it(server, logind, start, news):
    program = start()
    # it has asked logind for its session, so news of its own would end it
    assert wait_until(lambda: logind.calls("GetSessionByPID"), 10), "it never asked logind"
    logind.tell(news)
    if news in ("lock", "locked_hint", "sleep"):
        assert exited(program.wait(5), 0)
        return
    assert program.wait(1) is None, "it ended"
    assert still_stamping(server.x), "it stopped drawing"
    nudge_pointer(server.x, 1, 0)
    assert exited(program.wait(5), 0)


def ask_xi2(x):
    """as GTK's lockers grab: each master device through XInput 2"""
    devices = x.xinput_query_device(xinput.AllMasterDevices).devices
    return all(x.screen().root.xinput_grab_device(
        next(d.deviceid for d in devices if d.use == use), X.CurrentTime, xinput.GrabModeAsync,
        xinput.GrabModeAsync, False, 0).status == X.GrabSuccess
        for use in (xinput.MasterKeyboard, xinput.MasterPointer))


# a hurried locker, or one that tries but twice, has the keyboard and pointer
# at its second try, 50 ms after the first
@pytest.mark.parametrize("how", [grab_both, ask_xi2], ids=["core", "xinput2"])
@on("xvfb_640x480x16", "xorg_24", "xorg_two")
def test_asking_for_the_keyboard_and_pointer_twice_50_ms_apart_gets_them(server, start, how):
    before = prepare_desktop(server)
    program = start()
    other = Display(server.name)
    assert not how(other), "the keyboard and pointer were free while it ran"
    time.sleep(0.05)
    assert how(other), "not free 50 ms after the first try"
    assert exited(program.wait(5), 0) and program.stderr() == ""
    assert desktop_back(server, before)


def locker_on_top(x, left, top):
    """the topmost window over the picture's place (or over the compositor's,
    as xsecurelock draws there) covers it all, as a locker's does, and the
    picture is gone"""
    root = x.screen().root
    for parent in (root, root.composite_get_overlay_window().overlay_window):
        for _, a, g in over_place(x, left, top, parent)[:1]:
            if (a.override_redirect and g.x <= left and g.y <= top and
                    g.x + g.width >= left + WIDTH and g.y + g.height >= top + HEIGHT):
                return picture_window(x) is None
    return False


CASES = [case.split() for case in (
    "xvfb_640x480x16 lock i3lock", "xvfb_640x480x16 sleep slock",
    "xvfb_640x480x16 screen_saver i3lock", "xvfb_640x480x16 direct i3lock",
    "xvfb_800x600 lock slock", "xorg_16 lock slock", "xorg_16 sleep i3lock",
    "xorg_16 screen_saver slock", "xorg_two lock i3lock", "xorg_two screen_saver i3lock",
    "xorg_two_openbox lock i3lock",
    *(f"{server} direct {locker}" for server in ("xorg_16", "xorg_two") for locker in LOCKERS))]


# the session starts its locker through xss-lock, or a person or a key binding
# starts one: the program lets go at once and ends as after a move, starting
# it was no input, and the locker holds the keyboard and pointer on top
@pytest.mark.parametrize("server, trigger, locker", CASES, indirect=["server"])
def test_the_locker_started_then_holds_over_the_desktop_as_it_was(server, logind, start,
                                                                  trigger, locker):
    x, setup = server.x, server.setup
    # the pointer outside the centred picture, or on the first of two
    # monitors, where nothing may pull it in
    if setup.width == 800 or setup.monitors == 2:
        move_pointer(x, *((10, 10) if setup.width == 800 else (300, 300)))
    before = prepare_desktop(server)
    command = locker_command(server, locker)
    if trigger != "direct":
        # i3's own line hands i3lock the lock that holds sleep back until it shows
        spawn(server, ["xss-lock", *(["--transfer-sleep-lock"] if locker == "i3lock" else []),
                       "--", command])
        assert wait_until(lambda: logind.calls("GetSessionByPID"), 10), "xss-lock never asked"
    time.sleep(0.5)  # so that a reset of the idle time shows
    idle_before = idle_time(x)[0]
    program, shot = start(), read_picture(x)
    idle_after, saver_on = idle_time(x)
    assert idle_after >= idle_before and not saver_on, "it counted as input, or the saver came on"

    if trigger == "direct":
        spawn(server, [command])
    elif trigger == "screen_saver":  # as xset s activate does
        x.force_screen_saver(X.ScreenSaverActive)
        x.sync()
    else:
        logind.tell(trigger)
    assert exited(program.wait(5), 0) and program.stderr() == ""
    assert wait_until(lambda: lockers_started(server), 10) and lockers_started(server) == 1, \
        "no locker started, or more than one"
    assert wait_until(lambda: all(grabbed_elsewhere(x)), 20, 0.3), \
        "no locker holds the keyboard and the pointer"
    # and holds them past the time in which one that met another's grab gives up
    time.sleep(LOCKER_GIVES_UP)
    assert grabbed_elsewhere(x) == (True, True), "the locker let go"
    # the screen saver hides every window until the person comes back
    if idle_time(x)[1]:
        nudge_pointer(x, 1, 0)
    assert wait_until(lambda: locker_on_top(x, shot.left, shot.top), 20), "no locker on top"
    assert desktop_back(server, before)
