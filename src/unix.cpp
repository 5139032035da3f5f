// the platform's part on posix systems with an x server: the hooks that take
// more than one of the files beside it, and the failure line; each of those
// files answers its own hooks itself (the stop signals, the library's x
// connection, device motion, the stacking, the look at our connections)
#include "grab_requests.h"
#include "guardian.h"
#include "i3_workspaces.h"
#include "library_x11.h"
#include "monitor_layout.h"
#include "platform.h"
#include "session_lock.h"
#include "single_copy.h"
#include "stacking.h"
#include "stop_signals.h"
#include "window_places.h"

#include <cstdio>

namespace
{

// what the switch may change, on connections of its own to the display
void record_monitors_and_windows(const char *display)
{
    record_layout(XOpenDisplay(display));
    Display *windows = XOpenDisplay(display);
    record_i3_workspaces(windows);
    record_window_places(windows);
}

// what differs put back, i3's workspaces before the windows on them; whether
// the monitors are back
bool put_monitors_and_windows_back()
{
    watch_window_moves();
    const bool back = restore_layout();
    restore_i3_workspaces();
    restore_window_places();
    return back;
}

} // namespace

void before_library_start()
{
    open_standard_streams();
    // while the process is still one thread: the library starts its own
    start_guardian(record_monitors_and_windows, put_monitors_and_windows_back);
    hold_stop_signals();
}

void after_library_start()
{
    catch_stop_signals();
    watch_x_connection();
    note_pointer_acceleration();
}

bool claim_display()
{
    Display *claim = open_own_connection();
    if (!take_display(claim))
        return false;
    watch_session_lock(open_own_connection());
    // the recording lives as long as the claim, on the same connection
    watch_grab_requests(claim, open_own_connection(), library_window());
    return true;
}

// the guardian records the same in its own process, side by side with ours
void record_display()
{
    const char *display = library_display();
    if (!display)
        return;
    guardian_records(display, pointer_acceleration());
    record_monitors_and_windows(display);
    wait_for_guardian();
}

// the driver's own switch moves the pointer, which the server counts as a
// person's input: an idle watcher would start counting again
void switch_mode_quietly(int width, int height)
{
    switch_monitors(width, height);
}

void after_mode_set()
{
    free_screen_image_with_process();
    Window top;
    XRectangle picture;
    if (program_window(top, picture))
        watch_stacking(open_own_connection(), top, picture);
}

void before_library_exit()
{
    release_input();
    grow_screen_back();
}

void restore_display()
{
    if (!put_monitors_and_windows_back())
        show_failure("cannot give the monitors back",
                     "the server keeps another layout; xrandr puts it back by hand");
    release_display();
    dismiss_guardian();
}

bool session_locking()
{
    return session_locks() || grab_requested();
}

void show_failure(const char *what, const char *why)
{
    if (why)
        std::fprintf(stderr, "cubesaver: %s: %s\n", what, why);
    else
        std::fprintf(stderr, "cubesaver: %s\n", what);
}
