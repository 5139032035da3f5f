// the program's own connections, looked at together: one poll on every
// presentation (hear_from_desktop) tells which of them have something to read
#pragma once

#include <X11/Xlib.h>

// adds a descriptor to the look, and what to wait for on it: POLLIN where
// events is nullptr, else what it says each time, or nothing more once it
// says less than 0; its place in the look
int watch_descriptor(int fd, int (*events)() = nullptr);
// whether the last look found the descriptor ready
bool descriptor_ready(int index);
// whether an xlib connection has something to take: events xlib has already
// read, or bytes the last look found
bool connection_ready(Display *dpy, int index);
