// other clients' requests for the keyboard or the pointer, heard through the
// x server's RECORD extension
#pragma once

#include <X11/Xlib.h>

// takes two connections (or nullptr) to record on and to hear on, and hears
// every other client's request for an active grab of the keyboard or the
// pointer from now on; the library's own requests, from the client that made
// library_window, do not count. where there is no RECORD it does without
void watch_grab_requests(Display *control, Display *data, Window library_window);
// whether another client has asked for the keyboard or the pointer
bool grab_requested();
