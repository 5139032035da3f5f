// glue to the library's x11 internals: its display, window and lock
#include "library_x11.h"
#include "platform.h"
#include "x_errors.h"

#include <allegro.h>
#include <xalleg.h>
// XLOCK and XUNLOCK, the library's own lock on its x connection
#include <allegro/platform/aintunix.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/shm.h>
#include <unistd.h>

namespace
{

int acceleration[3] = {-1, -1, -1};

bool on_x11()
{
    return system_driver && system_driver->id == SYSTEM_XWINDOWS;
}

// the library's connection broke: the server is gone, or another client
// closed the connection (xkill, a window manager's force-quit) and the guardian
// gives the display back. either way leave at once rather than let the
// library's shutdown talk to a dead connection
int lost_x_server(Display *dpy)
{
    // the library's thread and ours may both find their connection gone: the
    // first says why and ends the process, the other waits for that
    static std::atomic_flag saying = ATOMIC_FLAG_INIT;
    if (saying.test_and_set())
        for (;;)
            pause();
    if (Display *server = XOpenDisplay(DisplayString(dpy))) {
        XCloseDisplay(server);
        std::fprintf(stderr,
                     "cubesaver: lost its connection to the X server: another client closed it\n");
    } else {
        std::fprintf(stderr, "cubesaver: lost the X server: the connection to %s broke\n",
                     DisplayString(dpy));
    }
    _exit(1);
}

} // namespace

// with no display to open the library gives no reason of its own
const char *library_start_failure()
{
    static char why[160];
    const char *name = std::getenv("DISPLAY");
    if (name)
        std::snprintf(why, sizeof why, "no system driver could start, with DISPLAY=\"%.100s\"",
                      name);
    else
        std::snprintf(why, sizeof why, "no system driver could start, and DISPLAY is not set");
    return why;
}

void watch_x_connection()
{
    if (!on_x11())
        return;
    XSetIOErrorHandler(lost_x_server);
    catch_x_errors(_xwin.display);
}

// on x11 the mode is a window on the desktop, so a smaller screen would cut
// the picture and push the pointer, which reads as a move and a clean exit
const char *screen_too_small(int width, int height)
{
    int desktop_width;
    int desktop_height;
    if (!on_x11() || get_desktop_resolution(&desktop_width, &desktop_height) != 0)
        return nullptr;
    if (desktop_width >= width && desktop_height >= height)
        return nullptr;
    static char why[64];
    std::snprintf(why, sizeof why, "the screen is only %dx%d", desktop_width, desktop_height);
    return why;
}

// the library's shutdown puts it back; the guardian does where there is none
void note_pointer_acceleration()
{
    if (!on_x11())
        return;
    XLOCK();
    XGetPointerControl(_xwin.display, &acceleration[0], &acceleration[1], &acceleration[2]);
    XUNLOCK();
}

const int *pointer_acceleration()
{
    return acceleration;
}

const char *library_display()
{
    return on_x11() ? DisplayString(_xwin.display) : nullptr;
}

Display *open_own_connection()
{
    return on_x11() ? XOpenDisplay(DisplayString(_xwin.display)) : nullptr;
}

Window library_window()
{
    return on_x11() ? _xwin.window : None;
}

// the library removes its segment only at its shutdown, so a kill would leave
// it to nobody. once the server has attached it, marking it now changes
// nothing while both hold it: the kernel frees it when both let go. the
// library's own removal at its end then finds it marked or gone
void free_screen_image_with_process()
{
    if (!on_x11() || !_xwin.ximage || !_xwin.use_shm)
        return;
    XLOCK();
    XSync(_xwin.display, False);
    shmctl(_xwin.shminfo.shmid, IPC_RMID, nullptr);
    XUNLOCK();
}

// at once, so that a locker started at the same moment can take them
void release_input()
{
    if (!on_x11() || !_xwin.display)
        return;
    XLOCK();
    XUngrabKeyboard(_xwin.display, CurrentTime);
    XUngrabPointer(_xwin.display, CurrentTime);
    XFlush(_xwin.display);
    XUNLOCK();
}

// an error on the library's connection matters only when it leaves no window
// to show the picture in: another client may destroy it
const char *picture_lost()
{
    XErrorEvent error;
    if (!on_x11() || !take_library_error(error))
        return nullptr;
    XLOCK();
    XWindowAttributes attributes;
    const bool gone = !XGetWindowAttributes(_xwin.display, _xwin.window, &attributes);
    const char *why = gone ? describe_error(_xwin.display, error) : nullptr;
    XUNLOCK();
    // the look at a window gone is an error of its own
    take_library_error(error);
    return why;
}

bool program_window(Window &top, XRectangle &picture)
{
    if (!on_x11() || !_xwin.fs_window)
        return false;
    XLOCK();
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(_xwin.display, _xwin.window, DefaultRootWindow(_xwin.display), 0, 0, &x,
                          &y, &child);
    top = _xwin.fs_window;
    XUNLOCK();
    picture = {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(SCREEN_W),
               static_cast<unsigned short>(SCREEN_H)};
    return true;
}
