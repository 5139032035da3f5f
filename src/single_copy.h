// one copy a display, told by a selection of its own on it
#pragma once

#include <X11/Xlib.h>

// takes dpy (or nullptr) and owns the display's selection on it until the
// display is given back; false where another copy owns it already
bool take_display(Display *dpy);
// lets go of the selection
void release_display();
