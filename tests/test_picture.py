"""What shows: the picture equals the model, and every tick becomes a stamp."""
import signal
import time

import pytest
from Xlib import X
from Xlib.display import Display

from conftest import (HEIGHT, POSITIONS, STAMPS_PER_SECOND, WIDTH, layout, least_lagging,
                      over_place, picture_window, read_picture, top_level, wait_until,
                      white_window)


def window_over_picture(x):
    """a shown window stacked above the program's over the picture's place"""
    picture = picture_window(x)
    if picture is None:
        return None
    at = x.screen().root.translate_coords(picture, 0, 0)
    over = [(w, g) for w, _, g in over_place(x, at.x, at.y)]
    above = over[:[w for w, _ in over].index(top_level(x, picture))]
    return next((f"{w.get_wm_name()} at {g.width}x{g.height}+{g.x}+{g.y}" for w, g in above),
                None)


def raises_beside(server, who, shot):
    """another client's window over or beside the picture, and how often the program's is
    raised in the seconds after; a raising one comes back on every other restacking"""
    other = Display(server.name)
    root = other.screen().root
    own = top_level(other, picture_window(other))
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    beside = who == "window_beside"
    at = (shot.left - 60, shot.top - 50) if beside else (shot.left + 200, shot.top + 100)
    window = white_window(other, *at, *[40 if beside else 200] * 2,
                          override_redirect="popup" in who)
    window.set_wm_name("intruder")
    window.map()
    window.configure(stack_mode=X.Above)
    other.sync()
    raises, end = 0, time.monotonic() + (1 if who in ("window", "window_beside") else 3)
    while time.monotonic() < end:
        if not other.pending_events():
            time.sleep(0.005)
            continue
        event = other.next_event()
        if event.type == X.ConfigureNotify:
            raises += event.window == own
            if who.startswith("raising") and event.window != window:
                window.configure(stack_mode=X.Above)
                other.flush()
    return raises, other


@pytest.mark.parametrize("server, intruder", [
    ("xvfb_640x480x16", None), ("xvfb_800x600", None), ("xorg_16", None), ("xorg_24", None),
    ("xorg_two", None), ("xorg_scaled_and_rotated", None), ("xorg_no_640", None),
    ("xorg_two_i3", None), ("weston", None),
    ("xvfb_800x600", "window"), ("xvfb_800x600", "raising_window"),
    ("xorg_no_640", "window_beside"), ("xorg_no_640", "raising_popup"),
    ("xorg_two_openbox", "popup"), ("xorg_two_openbox", "raising_popup"),
], indirect=["server"])
def test_picture_equals_the_model_and_every_tick_becomes_a_stamp(server, start, intruder):
    # arguments are accepted and ignored
    program = start(["--help", "-q", "x y"])
    shot = read_picture(server.x)
    setup, x = server.setup, server.x
    if setup.kind == "xorg":
        lit = [line.split()[4] for line in layout(x) if line.startswith("crtc") and
               " mode 0 " not in line]
        assert lit == ["640x480+0+0"] * setup.monitors, f"monitors not switched: {lit}"
        assert (shot.left, shot.top) == (0, 0)
    elif setup.kind != "weston":
        assert (shot.left, shot.top) == ((setup.width - WIDTH) // 2,
                                         (setup.height - HEIGHT) // 2), "not centred"

    # a bar or window a window manager puts above it after the switch goes
    # back under at once
    assert wait_until(lambda: window_over_picture(x) is None, 2), \
        f"stacked over the picture: {window_over_picture(x)}"

    first = least_lagging(x)
    # stopped, it misses ticks, which the timer then delivers at once
    program.signal(signal.SIGSTOP)
    time.sleep(1)
    program.signal(signal.SIGCONT)
    time.sleep(2)
    second = least_lagging(x)
    assert first and second, "the pictures match no number of stamps"
    rate = (second[0] - first[0]) / (second[1] - first[1])
    # a clock 5 % off, or ticks lost in the stop, fall well outside
    assert abs(rate - STAMPS_PER_SECOND) < STAMPS_PER_SECOND * 0.02, f"{rate} stamps a second"
    # the match covers blocks cut off at both far edges
    assert any(column > WIDTH - 30 for _, column in POSITIONS[:second[0]])
    assert any(row > HEIGHT - 30 for row, _ in POSITIONS[:second[0]])
    if not intruder:
        return
    # the program raises its own window over what a window manager stacks,
    # seldom however often that comes back, never over another client's
    # override-redirect window, and not at all while nothing covers it
    raises, other = raises_beside(server, intruder, shot)
    if intruder == "window":
        assert wait_until(lambda: window_over_picture(x) is None, 2), "left under it"
    elif "popup" in intruder:
        assert raises <= 2, "it fights another client's override-redirect window"
        assert "intruder" in (window_over_picture(x) or ""), "another client's window not on top"
    elif intruder == "raising_window":
        assert 1 <= raises <= 16, f"raised {raises} times in 3 s"
    else:
        assert raises == 0, "raised with nothing over the picture"
    other.close()
