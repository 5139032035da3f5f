// what the program reads of other clients' windows: any of them may go at any
// moment, so a window gone reads as one with no children and no properties
#include "x_windows.h"

std::vector<Window> child_windows(Display *dpy, Window window)
{
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (XQueryTree(dpy, window, &root, &parent, &children, &count) && children)
        found.assign(children, children + count);
    if (children)
        XFree(children);
    return found;
}

namespace
{

// one read of the property; type is AnyPropertyType or the type it must have
std::vector<unsigned long> read_property(Display *dpy, Window window, Atom property, Atom type,
                                         long most, bool &present)
{
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    std::vector<unsigned long> items;
    present = XGetWindowProperty(dpy, window, property, 0, most, False, type, &actual, &format,
                                 &count, &after, &data) == Success &&
              actual != None;
    // xlib hands 32-bit items over as longs
    if (present && format == 32 && (type == AnyPropertyType || actual == type)) {
        const auto *values = reinterpret_cast<const unsigned long *>(data);
        items.assign(values, values + count);
    }
    if (data)
        XFree(data);
    return items;
}

} // namespace

std::vector<unsigned long> property_items(Display *dpy, Window window, Atom property, Atom type,
                                          long most)
{
    bool present;
    return read_property(dpy, window, property, type, most, present);
}

bool has_property(Display *dpy, Window window, Atom property)
{
    bool present;
    read_property(dpy, window, property, AnyPropertyType, 0, present);
    return present;
}
