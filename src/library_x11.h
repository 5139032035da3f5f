// what touches the library's own x connection and its lock
#pragma once

#include <X11/Xlib.h>

// a lost connection ends the program at once; no x error ends it
void watch_x_connection();
// notes the pointer's acceleration before the library's mouse changes it
void note_pointer_acceleration();
// as noted, or -1s where it was not
const int *pointer_acceleration();
// the name of the library's display, or nullptr off x11
const char *library_display();
// a connection of our own to the library's display, or nullptr off x11
Display *open_own_connection();
// the library's own window, which tells its client's requests apart, or None
Window library_window();
// the screen image's shared memory freed with the process however it ends,
// where the server has attached it
void free_screen_image_with_process();
// lets go of the keyboard and the pointer
void release_input();
// the program's top-level window and where its picture lies on the screen,
// or false where there is none
bool program_window(Window &top, XRectangle &picture);
