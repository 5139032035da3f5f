// the session's lock wins: when the session is to be locked or the machine
// to sleep, a locker starts at that moment and must take the keyboard and
// pointer, so the run ends at once. logind says so on the system bus, as does
// the hint that a desktop's own lock screen (gnome shell's, plasma's) sets
// there when it has locked, on wayland as on x11; and an idle watcher's timer
// (xss-lock's) starts its locker when the x server's screen saver turns on
#include "session_lock.h"
#include "connections.h"

#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace
{

constexpr char logind[] = "org.freedesktop.login1";
constexpr char manager_path[] = "/org/freedesktop/login1";
constexpr char manager[] = "org.freedesktop.login1.Manager";
constexpr char session_interface[] = "org.freedesktop.login1.Session";

struct {
    bool locking;
    sd_bus *bus;
    int bus_index;
    // our session's object path, once logind has told it
    std::string session;
    Display *dpy;
    int saver_index;
    int saver_event;
    // on when it started: an idle watcher started it as its notifier or
    // locker, and it ends then only when the watcher says so
    bool saver_on;
} watch;

int heard_lock(sd_bus_message *message, void *, sd_bus_error *)
{
    const char *path = sd_bus_message_get_path(message);
    if (path && path == watch.session)
        watch.locking = true;
    return 0;
}

// the session's properties changed: whether LockedHint turned true
int heard_properties(sd_bus_message *message, void *, sd_bus_error *)
{
    const char *path = sd_bus_message_get_path(message);
    const char *interface = nullptr;
    if (!path || path != watch.session || sd_bus_message_read(message, "s", &interface) < 0 ||
        std::strcmp(interface, session_interface) != 0 ||
        sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char *name = nullptr;
        int locked = 0;
        if (sd_bus_message_read(message, "s", &name) < 0)
            return 0;
        if (std::strcmp(name, "LockedHint") == 0) {
            if (sd_bus_message_read(message, "v", "b", &locked) >= 0 && locked)
                watch.locking = true;
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return 0;
        }
        sd_bus_message_exit_container(message);
    }
    return 0;
}

int heard_sleep(sd_bus_message *message, void *, sd_bus_error *)
{
    int going = 0;
    if (sd_bus_message_read(message, "b", &going) >= 0 && going)
        watch.locking = true;
    return 0;
}

int heard_session(sd_bus_message *reply, void *, sd_bus_error *)
{
    const char *path = nullptr;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_read(reply, "o", &path) >= 0 && path)
        watch.session = path;
    return 0;
}

// what the bus waits for: to read, and to write while it has something to
int bus_events()
{
    return sd_bus_get_events(watch.bus);
}

// whether the bus has something to work off: bytes the look found, or
// messages it read already, when it waits for no more
bool bus_ready()
{
    const int events = sd_bus_get_events(watch.bus);
    return descriptor_ready(watch.bus_index) || (events >= 0 && !(events & POLLIN));
}

// nothing here waits for the bus: its answers come in as the run goes on
void watch_logind()
{
    if (sd_bus_open_system(&watch.bus) < 0) {
        watch.bus = nullptr;
        return;
    }
    sd_bus_match_signal_async(watch.bus, nullptr, logind, nullptr, session_interface, "Lock",
                              heard_lock, nullptr, nullptr);
    sd_bus_match_signal_async(watch.bus, nullptr, logind, manager_path, manager, "PrepareForSleep",
                              heard_sleep, nullptr, nullptr);
    sd_bus_match_signal_async(watch.bus, nullptr, logind, nullptr,
                              "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              heard_properties, nullptr, nullptr);
    // the session we run in, as xss-lock finds its own
    sd_bus_call_method_async(watch.bus, nullptr, logind, manager_path, manager, "GetSessionByPID",
                             heard_session, nullptr, "u", static_cast<uint32_t>(getpid()));
    watch.bus_index = watch_descriptor(sd_bus_get_fd(watch.bus), bus_events);
}

void watch_screen_saver(Display *dpy)
{
    int error;
    XScreenSaverInfo info{};
    if (!XScreenSaverQueryExtension(dpy, &watch.saver_event, &error) ||
        !XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), &info)) {
        XCloseDisplay(dpy);
        return;
    }
    watch.saver_on = info.state == ScreenSaverOn;
    XScreenSaverSelectInput(dpy, DefaultRootWindow(dpy), ScreenSaverNotifyMask);
    XFlush(dpy);
    watch.dpy = dpy;
    watch.saver_index = watch_descriptor(ConnectionNumber(dpy));
}

void hear_screen_saver()
{
    while (connection_ready(watch.dpy, watch.saver_index) && XPending(watch.dpy)) {
        XEvent event;
        XNextEvent(watch.dpy, &event);
        if (event.type != watch.saver_event + ScreenSaverNotify)
            continue;
        const auto &notify = reinterpret_cast<const XScreenSaverNotifyEvent &>(event);
        if (notify.state == ScreenSaverOn && !watch.saver_on)
            watch.locking = true;
        watch.saver_on = notify.state != ScreenSaverOff;
    }
}

} // namespace

void watch_session_lock(Display *dpy)
{
    watch_logind();
    if (dpy)
        watch_screen_saver(dpy);
}

bool session_locks()
{
    if (watch.bus && bus_ready())
        while (sd_bus_process(watch.bus, nullptr) > 0)
            ;
    if (watch.dpy)
        hear_screen_saver();
    return watch.locking;
}
