// one copy a display: the running copy owns a selection of its own, as a
// window manager owns WM_S0, until its connection closes with the process. a
// second start would end the first as a locker does and then fail itself,
// leaving nothing on the screen
#include "single_copy.h"

#include <cstdio>

namespace
{

// the connection that owns the selection until the display is given back
Display *owner_connection;

} // namespace

bool take_display(Display *dpy)
{
    if (!dpy)
        return true;
    char name[32];
    std::snprintf(name, sizeof name, "_CUBESAVER_S%d", DefaultScreen(dpy));
    const Atom selection = XInternAtom(dpy, name, False);
    const Window owner = XCreateWindow(dpy, DefaultRootWindow(dpy), -1, -1, 1, 1, 0, CopyFromParent,
                                       InputOnly, CopyFromParent, 0, nullptr);
    // held, the server lets no copy started at the same moment in between the
    // look and the taking
    XGrabServer(dpy);
    const bool free = XGetSelectionOwner(dpy, selection) == None;
    if (free)
        XSetSelectionOwner(dpy, selection, owner, CurrentTime);
    XUngrabServer(dpy);
    // a copy that asks next waits for the ungrab, and finds the owner set
    XFlush(dpy);
    if (!free) {
        XCloseDisplay(dpy);
        return false;
    }
    owner_connection = dpy;
    return true;
}

// once the display is back as it was, another copy may take it
void release_display()
{
    if (owner_connection)
        XCloseDisplay(owner_connection);
    owner_connection = nullptr;
}
