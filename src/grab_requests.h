// other clients' requests for the keyboard or the pointer, heard through the
// x server's RECORD extension
#pragma once

#include <X11/Xlib.h>

// hears every other client's request for an active grab of the keyboard or the
// pointer from now on, recorded on control, which stays the caller's and must
// stay open for as long, and heard on data, which it takes (either may be
// nullptr); the library's own requests, from the client that made
// library_window, do not count. where there is no RECORD it does without
void watch_grab_requests(Display *control, Display *data, Window library_window);
// whether another client has asked for the keyboard or the pointer
bool grab_requested();
