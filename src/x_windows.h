// what the program reads of other clients' windows, on a connection of its own
#pragma once

#include <X11/Xlib.h>

#include <vector>

// the window's children, bottom to top, or none where it is gone
std::vector<Window> child_windows(Display *dpy, Window window);
// the property's 32-bit items (at most most of them) where it has that type,
// or none
std::vector<unsigned long> property_items(Display *dpy, Window window, Atom property, Atom type,
                                          long most);
// whether the window has the property, of any type
bool has_property(Display *dpy, Window window, Atom property);
