// i3's workspaces, recorded before the mode switch and put back after: with
// every monitor at 0,0 in one mode i3 sees one output, moves every workspace
// there and keeps them there once the monitors are back
#pragma once

#include <X11/Xlib.h>

// where i3 manages the screen (it names its socket on the root window),
// records which output shows each workspace and which has the focus
void record_i3_workspaces(Display *dpy);
// once the monitors are back: each workspace on its own output again, each
// output showing what it showed, the focus where it was; where i3 cannot be
// reached, nothing
void restore_i3_workspaces();
