"""Only a move ends it: one pixel, any way, from the edges; keys and buttons
do nothing."""
import pytest

from conftest import (desktop_back, exited, flash_window, move_pointer, nudge_pointer,
                      prepare_desktop, press, shared_memory_of, wait_until)

MOVES = {"right": (1, 0), "left": (-1, 0), "down": (0, 1), "up": (0, -1)}


# outward at an edge of the switched Xorg and Xvfb, and from the middle of Xvfb's
# screen; shrunk: another client shrinks the screen to the switched monitors while
# it runs, as a window manager with a monitor configuration of its own does
@pytest.mark.parametrize("server, pointer, way, shrunk", [
    ("xvfb_800x600", (799, 599), "right", False), ("xorg_24", (0, 0), "left", False),
    ("xvfb_640x480x16", None, "down", False), ("xorg_24", (1023, 767), "up", False),
    ("xorg_16", (1023, 0), "right", False), ("xorg_16", (0, 767), "down", False),
    ("xorg_two", (2047, 767), "right", False), ("xorg_no_640", (1023, 767), "up", False),
    ("xorg_scaled_and_rotated", (0, 1151), "left", False),
    ("xorg_two_openbox", (2047, 0), "right", False),
    ("xorg_two_i3", (1000, 700), "left", False), ("weston", (1000, 700), "down", False),
    ("xorg_two", (2047, 767), "right", True), ("xorg_24", (1023, 767), "left", True),
], indirect=["server"])
def test_only_a_move_ends_it_one_pixel_any_way(server, start, pointer, way, shrunk):
    if pointer:
        move_pointer(server.hand, *pointer)
    before = prepare_desktop(server)
    program = start()
    if shrunk:
        screen = server.x.screen()
        screen.root.xrandr_set_screen_size(640, 480, screen.width_in_mms, screen.height_in_mms)
    # another window makes a compositor repaint and hand over its pointer, a
    # move of the server's own; keys and buttons do nothing
    flash_window(server.x)
    press(server.hand, ["Escape", "q", "space", "Return"], [1, 2, 3])
    assert program.wait(0.5) is None, "ended with no move"

    nudge_pointer(server.hand, *MOVES[way])
    assert exited(program.wait(5), 0), "it did not end with status 0 after the move"
    assert desktop_back(server, before), "the display is not given back"
    assert program.stdout() == program.stderr() == ""
    assert wait_until(lambda: not shared_memory_of(program), 2), "its shared memory is left"
