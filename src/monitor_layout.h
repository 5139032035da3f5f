// the monitors' layout, recorded before the mode switch and put back after
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

// takes dpy (or nullptr) and records the layout on it, where RandR 1.2 is
void record_layout(Display *dpy);
// the monitors switched to the mode of that size through randr, as the
// driver's own switch would, where they offer it and the server is no
// xwayland: the server then takes it for its current mode, and the library's
// switch, which would move the pointer, finds nothing to do
void switch_monitors(int width, int height);
// before the library's switch back: the screen grown back to its recorded
// size where something shrank it
void grow_screen_back();
// puts back whatever differs from the record, then lets go of it; whether the
// monitors are back as recorded
bool restore_layout();
// whether a crtc shows the mode, place, rotation and outputs recorded for it
bool same_crtc(const XRRCrtcInfo *was, const XRRCrtcInfo *now);
// whether its current transform and filter are the recorded ones; where none
// was recorded (before RandR 1.3) there is nothing to compare
bool same_transform(const XRRCrtcTransformAttributes *was, const XRRCrtcTransformAttributes *now);
