// one copy a display, told by a selection of its own on it
#pragma once

#include <X11/Xlib.h>

// takes dpy (or nullptr) and owns the display's selection on it for as long
// as the program runs; false where another copy owns it already
bool take_display(Display *dpy);
