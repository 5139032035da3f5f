"""What shows: the picture equals the model, and every tick becomes a stamp."""
import signal
import time

from Xlib import X

from conftest import (HEIGHT, STAMPS_PER_SECOND, WIDTH, glibc_positions, lit_monitors, on,
                      picture_window, read_picture, stamps_shown, top_level, wait_until)

POSITIONS = glibc_positions(20 * 240)


def least_lagging(x, pictures=8):
    """of a few pictures spread over more than a scheduler's time slice, the
    one furthest along against the clock: (stamps, when)"""
    best = None
    for _ in range(pictures):
        shot = read_picture(x)
        k = stamps_shown(shot.pixels, POSITIONS) if shot else None
        if k is not None and (best is None or
                              k - STAMPS_PER_SECOND * shot.when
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
    at = root.translate_coords(picture, 0, 0)
    own, above = top_level(x, picture), False
    for window in root.query_tree().children:
        if above:
            a, g = window.get_attributes(), window.get_geometry()
            if (a.map_state == X.IsViewable and g.x < at.x + WIDTH and g.y < at.y + HEIGHT
                    and g.x + g.width > at.x and g.y + g.height > at.y):
                return f"{window.get_wm_name()} at {g.width}x{g.height}+{g.x}+{g.y}"
        above = above or window == own
    return None


@on("xvfb_640x480x16", "xvfb_800x600", "xorg_16", "xorg_24", "xorg_two",
    "xorg_scaled_and_rotated", "xorg_no_640", "xorg_two_openbox", "xorg_two_i3")
def test_picture_equals_the_model_and_every_tick_becomes_a_stamp(server, start):
    # arguments are accepted and ignored
    program = start(["--help", "-q", "x y"])
    shot = read_picture(server.x)
    spec = server.spec
    if spec.switches:
        assert lit_monitors(server.x) == ["640x480+0+0"] * spec.monitors
        assert (shot.left, shot.top) == (0, 0)
    else:
        assert (shot.left, shot.top) == ((spec.width - WIDTH) // 2,
                                         (spec.height - HEIGHT) // 2), "not centred"

    # a bar or window a window manager puts above it after the switch goes
    # back under at once
    assert wait_until(lambda: window_over_picture(server.x) is None, 2), \
        f"stacked over the picture: {window_over_picture(server.x)}"

    first = least_lagging(server.x)
    # stopped, it misses ticks, which the timer then delivers at once
    program.signal(signal.SIGSTOP)
    time.sleep(1)
    program.signal(signal.SIGCONT)
    time.sleep(2)
    second = least_lagging(server.x)
    assert first is not None, "the first pictures match no number of stamps"
    assert second is not None, "the second pictures match no number of stamps"
    rate = (second[0] - first[0]) / (second[1] - first[1])
    # a clock 5 % off, or ticks lost in the stop, fall well outside
    assert abs(rate - STAMPS_PER_SECOND) < STAMPS_PER_SECOND * 0.02, f"{rate} stamps a second"
    # the match covers blocks cut off at both far edges
    shown = POSITIONS[:second[0]]
    assert any(column > WIDTH - 30 for _, column in shown)
    assert any(row > HEIGHT - 30 for row, _ in shown)
