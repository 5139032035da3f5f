"""What shows: the picture equals the model, and every tick becomes a stamp."""
import signal
import threading
import time

import pytest
from Xlib import X
from Xlib.display import Display

from conftest import (HEIGHT, STAMPS_PER_SECOND, WIDTH, glibc_positions, picture_window,
                      read_picture, stamps_shown, top_level, wait_until)

POSITIONS = glibc_positions(20 * 240)


def least_lagging(x):
    """of a few pictures spread over more than a scheduler's time slice, the
    one furthest along against the clock: (stamps, when)"""
    best = None
    for _ in range(8):
        shot = read_picture(x)
        k = stamps_shown(shot.pixels, POSITIONS) if shot else None
        if k is not None and (best is None or k - STAMPS_PER_SECOND * shot.when
                              > best[0] - STAMPS_PER_SECOND * best[1]):
            best = (k, shot.when)
        time.sleep(0.02)
    return best


def window_over_picture(x):
    """a shown window stacked above the program's over the picture's place"""
    picture = picture_window(x)
    if picture is None:
        return None
    root = x.screen().root
    at, children = root.translate_coords(picture, 0, 0), root.query_tree().children
    for window in children[children.index(top_level(x, picture)) + 1:]:
        g = window.get_geometry()
        if (window.get_attributes().map_state == X.IsViewable and g.x < at.x + WIDTH
                and g.y < at.y + HEIGHT and g.x + g.width > at.x and g.y + g.height > at.y):
            return f"{window.get_wm_name()} at {g.width}x{g.height}+{g.x}+{g.y}"
    return None


def run_intruder(name, who, at, raises, shown, stop):
    """another client's window over or beside the picture, while the raises of
    the program's window are counted; a raising one comes back on top on
    every change of the stacking but its own"""
    other = Display(name)
    root = other.screen().root
    own = top_level(other, picture_window(other))
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    size = 40 if who == "window_beside" else 200
    window = root.create_window(*at, size, size, 0, other.screen().root_depth,
                                background_pixel=other.screen().white_pixel,
                                override_redirect="popup" in who)
    window.set_wm_name("intruder")
    window.map()
    window.configure(stack_mode=X.Above)
    other.sync()
    shown.set()
    while not stop.is_set():
        if not other.pending_events():
            time.sleep(0.005)
            continue
        event = other.next_event()
        if event.type == X.ConfigureNotify:
            raises.append(event.window == own)
            if who.startswith("raising") and event.window != window:
                window.configure(stack_mode=X.Above)
                other.flush()
    other.close()


# the program raises its own window over what a window manager stacks, seldom
# however often that comes back, never over another client's override-redirect
# window, and not at all while nothing covers it
def expect_stacking_with(server, who, shot):
    beside = who == "window_beside"
    at = (shot.left - 60, shot.top - 50) if beside else (shot.left + 200, shot.top + 100)
    raises, shown, stop = [], threading.Event(), threading.Event()
    thread = threading.Thread(target=run_intruder,
                              args=(server.name, who, at, raises, shown, stop))
    thread.start()
    try:
        assert shown.wait(10), "the other client could not show its window"
        time.sleep(1 if who in ("window", "window_beside") else 3)
        count = sum(raises)
        if who == "window":
            assert wait_until(lambda: window_over_picture(server.x) is None, 2), "left under it"
        elif "popup" in who:
            assert count <= 2, "it fights another client's override-redirect window"
            assert "intruder" in (window_over_picture(server.x) or ""), \
                "the other client's window is not left on top"
        elif who == "raising_window":
            assert 1 <= count <= 16, f"raised {count} times in 3 s"
        else:
            assert count == 0, "raised with nothing over the picture"
    finally:
        stop.set()
        thread.join()


@pytest.mark.parametrize("server, intruder", [
    ("xvfb_640x480x16", None), ("xvfb_800x600", None), ("xorg_16", None), ("xorg_24", None),
    ("xorg_two", None), ("xorg_scaled_and_rotated", None), ("xorg_no_640", None),
    ("xorg_two_i3", None), ("weston", None),
    ("xvfb_800x600", "window"), ("xvfb_800x600", "window_beside"),
    ("xvfb_800x600", "raising_window"), ("xvfb_800x600", "raising_popup"),
    ("xorg_two_openbox", "popup"), ("xorg_two_openbox", "raising_popup"),
], indirect=["server"])
def test_picture_equals_the_model_and_every_tick_becomes_a_stamp(server, start, intruder):
    # arguments are accepted and ignored
    program = start(["--help", "-q", "x y"])
    shot = read_picture(server.x)
    setup, x = server.setup, server.x
    if setup.switches:
        resources = x.screen().root.xrandr_get_screen_resources_current()
        lit = [x.xrandr_get_crtc_info(c, resources.config_timestamp) for c in resources.crtcs]
        assert [(i.width, i.height, i.x, i.y) for i in lit if i.mode] == \
            [(WIDTH, HEIGHT, 0, 0)] * setup.monitors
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
    if intruder:
        expect_stacking_with(server, intruder, shot)
