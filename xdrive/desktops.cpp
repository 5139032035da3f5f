// desktops as people run them: a window manager, its compositor or bar, or a
// whole session, and ordinary windows of the kinds a switch treats each in its
// own way
#include "internal.h"
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace xdrive_internal;

namespace
{

// the user a desktop session runs as, with a home of its own, as a person's
// session has: script/test makes one for each case that may run at a time,
// and CTest hands each case its own
std::string desktop_user_name()
{
    const char *given = std::getenv("CTEST_RESOURCE_GROUP_0_DESKTOP_USERS");
    const std::string id =
        given ? std::string(given).substr(3, std::string(given).find(',') - 3) : "1";
    return "cubesaver-desktop" + id;
}

// the windows a person left on the desktop, each of a kind a switch to
// 640x480 treats in its own way
struct client_window {
    int x, y, width, height;
    // an X border, as Xt programs (xterm, xeyes) have before a window manager
    // frames them
    int border;
    bool maximised;
};
const client_window client_windows[] = {
    {100, 100, 300, 200, 1, false},
    // beyond the 640 columns, pulled in
    {700, 200, 300, 200, 0, false},
    // larger than 640x480, made smaller
    {0, 0, 900, 620, 0, false},
    {200, 300, 300, 200, 0, true},
    // on the second monitor, where the 640x480 screen clamps it
    {1200, 300, 400, 300, 1, false},
};

Atom atom(Display *display, const char *name)
{
    return XInternAtom(display, name, False);
}

bool selection_owned(Display *display, const char *name)
{
    return XGetSelectionOwner(display, XInternAtom(display, name, False)) != None;
}

// until the condition holds, or the deadline passes and the desktop fails to start
void wait_for_start(const std::function<bool()> &ready, const std::string &what)
{
    if (!wait_until(ready, 30))
        throw std::runtime_error(what + " did not start");
}

std::string write_i3_config(const std::string &dir)
{
    const std::string path = dir + "/i3.config";
    std::ofstream config(path);
    config
        << "font pango:monospace 8\n"
        << "bar {\n    position bottom\n    status_command while :; do echo up; sleep 5; done\n}\n";
    return path;
}

// whether a window of the given _NET_WM_WINDOW_TYPE_ is among the managed ones
bool window_of_type(Display *display, const std::string &type)
{
    const Atom wanted = XInternAtom(display, ("_NET_WM_WINDOW_TYPE_" + type).c_str(), False);
    for (unsigned long client :
         property_items(display, DefaultRootWindow(display), atom(display, "_NET_CLIENT_LIST"),
                        XA_WINDOW, 4096)) {
        const auto types =
            property_items(display, client, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 4096);
        if (!types.empty() && types[0] == wanted)
            return true;
    }
    return false;
}

// the autostart entries of another desktop's that a desktop's own user has
// not: each name below starts in every session but its own desktop's
struct foreign_entry {
    const char *name;
    window_manager own;
};
const foreign_entry foreign_entries[] = {{"light-locker", window_manager::xfce},
                                         {"xfce4-power-manager", window_manager::xfce},
                                         {"xscreensaver", window_manager::none}};

} // namespace

namespace xdrive_internal
{

std::string lock_settings(const server_setup &setup)
{
    const std::string seconds = std::to_string(setup.lock_after);
    const std::string minutes = std::to_string(std::max(1, setup.lock_after / 60));
    switch (setup.wm) {
    case window_manager::mate:
        return "gsettings set org.mate.session idle-delay " + minutes + "\n";
    case window_manager::cinnamon:
        return "gsettings set org.cinnamon.desktop.session idle-delay " + seconds + "\n";
    case window_manager::lxqt:
        // xscreensaver's own file, as its settings write it
        return "printf 'timeout: 0:" + minutes +
               ":00\\nlock: True\\nlockTimeout: 0:00:00\\nmode: blank\\n' >~/.xscreensaver\n";
    case window_manager::plasma:
        return "mkdir -p ~/.config && printf '[Daemon]\\nAutolock=true\\nLockGrace=0\\nTimeout=" +
               minutes + "\\n' >~/.config/kscreenlockerrc\n";
    case window_manager::xfce: {
        // its power manager blanks through the x server's screen saver, at
        // whose start light-locker locks
        const std::string dir = "~/.config/xfce4/xfconf/xfce-perchannel-xml";
        return "mkdir -p " + dir +
               " && printf '<?xml version=\"1.0\"?>\\n<channel name=\"xfce4-power-manager\" "
               "version=\"1.0\"><property name=\"xfce4-power-manager\" type=\"empty\">"
               "<property name=\"blank-on-ac\" type=\"int\" value=\"" +
               minutes +
               "\"/><property name=\"dpms-enabled\" type=\"bool\" value=\"false\"/>"
               "</property></channel>\\n' >" +
               dir + "/xfce4-power-manager.xml\n";
    }
    default:
        return "";
    }
}

} // namespace xdrive_internal

namespace
{

// the session itself, as its display manager starts it
std::string session_lines(window_manager wm)
{
    switch (wm) {
    case window_manager::mate:
        return "exec mate-session\n";
    case window_manager::lxqt:
        // openbox as its window manager, as a person picks it at the first start
        return "mkdir -p ~/.config/lxqt\nprintf '[General]\\nwindow_manager=openbox\\n' "
               ">~/.config/lxqt/session.conf\nexec startlxqt\n";
    case window_manager::plasma:
        return "exec startplasma-x11\n";
    case window_manager::xfce:
        return "exec xfce4-session\n";
    default:
        return "exec cinnamon-session-cinnamon\n";
    }
}

// a desktop as a person's login starts it: its session manager under a
// session bus of its own, as the desktop's own user, up once its window
// manager manages, its desktop window shows and its panel, where it is a
// window of its own
void start_session(xserver &server)
{
    const server_setup &setup = server.setup;
    std::string lines = "mkdir -p ~/.config/autostart\n";
    for (const foreign_entry &entry : foreign_entries)
        if (entry.own != setup.wm)
            lines += std::string("printf '[Desktop Entry]\\nType=Application\\nName=") +
                     entry.name + "\\nHidden=true\\n' >~/.config/autostart/" + entry.name +
                     ".desktop\n";
    if (setup.lock_after)
        lines += lock_settings(setup);
    lines += session_lines(setup.wm);
    const std::string script = write_script(server.dir + "/session", lines);
    std::vector<std::string> env;
    if (!server.system_bus.empty())
        env.push_back(server.system_bus);
    // light-locker locks by asking the display manager that started the session
    if (setup.wm == window_manager::xfce && setup.lock_after)
        env.insert(env.end(), {"XDG_SESSION_ID=1", "XDG_SEAT_PATH=" + display_manager_seat,
                               "XDG_SESSION_PATH=" + display_manager_session});
    const std::string log = server.dir + "/session.log";
    launch_as_desktop_user(server, {"dbus-run-session", "--", script}, env, log);
    Display *display = server.display;
    // and its panel has taken its edge of the screen, so that maximised
    // windows have their size
    const auto work_area = [&] {
        return property_items(display, DefaultRootWindow(display), atom(display, "_NET_WORKAREA"),
                              XA_CARDINAL, 4096);
    };
    const auto panel_in_place = [&] {
        const auto area = work_area();
        return area.size() >= 4 && (area[2] < static_cast<unsigned long>(setup.width) ||
                                    area[3] < static_cast<unsigned long>(setup.height));
    };
    const auto up = [&] {
        return has_property(display, DefaultRootWindow(display),
                            atom(display, "_NET_SUPPORTING_WM_CHECK")) &&
               window_of_type(display, "DESKTOP") &&
               (setup.wm == window_manager::cinnamon || window_of_type(display, "DOCK")) &&
               panel_in_place();
    };
    // a whole session beside two busy cores takes its time; one that crashes
    // as it starts (Cinnamon's, now and then) starts again, as the program
    // has not run yet
    for (int tries = 1; !wait_until(up, 60); ++tries) {
        if (tries == 2)
            throw std::runtime_error("the desktop session did not start: " + read_file(log));
        end_desktop_user();
        launch_as_desktop_user(server, {"dbus-run-session", "--", script}, env, log);
    }
    // panels grow in steps (XFCE's to its icons' height); windows placed
    // before the last would be pushed below it later
    auto area = work_area();
    double steady_since = now_seconds();
    wait_until(
        [&] {
            const auto now = work_area();
            if (now != area) {
                area = now;
                steady_since = now_seconds();
            }
            return now_seconds() - steady_since >= 2;
        },
        20, 0.1);
}

void start_window_manager(xserver &server)
{
    const std::vector<std::string> env{"DISPLAY=" + server.name, "HOME=" + server.dir,
                                       "XDG_CONFIG_HOME=" + server.dir,
                                       "XDG_RUNTIME_DIR=" + server.dir};
    const auto start = [&](const std::vector<std::string> &argv) {
        server.pids.push_back(launch(argv, env, -1, server.dir + "/" + argv[0] + ".log"));
    };
    Display *display = server.display;
    const Window root = DefaultRootWindow(display);
    const auto managing = [&] {
        return has_property(display, root, atom(display, "_NET_SUPPORTING_WM_CHECK"));
    };
    switch (server.setup.wm) {
    case window_manager::none:
        return;
    case window_manager::xfwm4:
        start({"dbus-run-session", "--", "xfwm4", "--compositor=on", "--sm-client-disable"});
        wait_for_start([&] { return managing() && selection_owned(display, "_NET_WM_CM_S0"); },
                       "xfwm4 with its compositor");
        break;
    case window_manager::openbox:
        start({"openbox", "--sm-disable"});
        wait_for_start(managing, "openbox");
        start({"picom", "--backend", "xrender", "--config", "/dev/null"});
        wait_for_start([&] { return selection_owned(display, "_NET_WM_CM_S0"); }, "picom");
        break;
    case window_manager::i3:
        start({"i3", "-c", write_i3_config(server.dir)});
        wait_for_start(managing, "i3");
        break;
    case window_manager::mutter:
        start({"dbus-run-session", "--", "mutter", "--x11", "--replace", "--sm-disable"});
        wait_for_start(managing, "mutter");
        break;
    case window_manager::kwin:
        start({"dbus-run-session", "--", "kwin_x11", "--replace"});
        wait_for_start(managing, "kwin_x11");
        break;
    case window_manager::mate:
    case window_manager::lxqt:
    case window_manager::cinnamon:
    case window_manager::plasma:
    case window_manager::xfce:
        start_session(server);
        break;
    }
}

// whether the window manager says the window is maximised both ways
bool maximised(Display *display, Window window)
{
    const auto states =
        property_items(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM, 4096);
    const auto has = [&](const char *state) {
        return std::find(states.begin(), states.end(), XInternAtom(display, state, False)) !=
               states.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

// a window as an ordinary program maps it, asking for its own place
Window map_client(Display *display, const client_window &at, int index)
{
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), at.x, at.y, at.width, at.height,
                            at.border, 0, WhitePixel(display, DefaultScreen(display)));
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = at.x, hints.y = at.y, hints.width = at.width, hints.height = at.height;
    XSetWMNormalHints(display, window, &hints);
    const std::string name = "client " + std::to_string(index);
    XStoreName(display, window, name.c_str());
    XClassHint class_hint{const_cast<char *>("client"), const_cast<char *>("Client")};
    XSetClassHint(display, window, &class_hint);
    if (at.maximised) {
        const Atom states[] = {XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False),
                               XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)};
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char *>(states), 2);
    }
    XMapWindow(display, window);
    return window;
}

// a killed session manager leaves its ICE socket, named by its pid, and a
// later one given that pid cannot listen where another user's socket lies
void remove_dead_ice_sockets()
{
    const std::string dir = "/tmp/.ICE-unix/";
    DIR *sockets = opendir(dir.c_str());
    while (const dirent *entry = sockets ? readdir(sockets) : nullptr) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") == std::string::npos &&
            access(("/proc/" + pid).c_str(), F_OK) != 0)
            unlink((dir + pid).c_str());
    }
    if (sockets)
        closedir(sockets);
}

} // namespace

namespace xdrive_internal
{

const passwd *desktop_user()
{
    return getpwnam(desktop_user_name().c_str());
}

void launch_as_desktop_user(xserver &server, const std::vector<std::string> &argv,
                            const std::vector<std::string> &env, const std::string &log)
{
    const passwd *user = desktop_user();
    if (!user)
        throw std::runtime_error("there is no user " + desktop_user_name());
    // a home and a runtime folder of the user's own, as a login gives
    const std::string home = server.dir + "/home", runtime = server.dir + "/user-runtime";
    chmod(server.dir.c_str(), 0711);
    for (const std::string &dir : {home, runtime}) {
        mkdir(dir.c_str(), 0700);
        if (chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("cannot give " + dir + " to " + desktop_user_name());
    }
    std::vector<std::string> all{"setpriv",
                                 "--reuid=" + std::to_string(user->pw_uid),
                                 "--regid=" + std::to_string(user->pw_gid),
                                 "--init-groups",
                                 "env",
                                 "-i",
                                 "HOME=" + home,
                                 "USER=" + desktop_user_name(),
                                 "LOGNAME=" + desktop_user_name(),
                                 "PATH=/usr/local/bin:/usr/bin:/bin",
                                 "LANG=C.UTF-8",
                                 "XDG_RUNTIME_DIR=" + runtime,
                                 "DISPLAY=" + server.name};
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), argv.begin(), argv.end());
    remove_dead_ice_sockets();
    server.pids.push_back(launch(all, {}, -1, log));
    server.desktop_user = true;
}

void end_desktop_user()
{
    const std::string kill = "pkill -KILL -u " + desktop_user_name();
    // until none was left to kill
    wait_until([&] { return std::system(kill.c_str()) != 0; }, 10);
}

std::string cannot_run_as_desktop_user()
{
    if (geteuid() != 0)
        return "a desktop runs as a user of its own, which needs root";
    if (!desktop_user())
        return "there is no user " + desktop_user_name() +
               " to run a desktop as (script/test makes it)";
    if (!std::getenv("CUBESAVER_DESKTOP_PASSWORD"))
        return "the desktop user's password is not in CUBESAVER_DESKTOP_PASSWORD, which "
               "script/test sets";
    return "";
}

std::string cannot_run_desktop(window_manager wm)
{
    static const std::vector<std::string> needs[] = {
        {},
        {"xfwm4", "dbus-run-session"},
        {"openbox", "picom"},
        {"i3", "i3bar"},
        {"mutter", "dbus-run-session"},
        {"kwin_x11", "dbus-run-session"},
        {"mate-session", "marco", "mate-panel", "caja"},
        {"startlxqt", "openbox", "lxqt-panel", "pcmanfm-qt"},
        {"cinnamon-session-cinnamon", "cinnamon", "nemo-desktop"},
        {"startplasma-x11", "kwin_x11", "plasmashell"},
        {"xfce4-session", "xfwm4", "xfce4-panel", "xfdesktop"}};
    for (const std::string &program : needs[static_cast<int>(wm)])
        if (!not_installed({program}).empty())
            return not_installed({program});
    return is_desktop_session(wm) ? cannot_run_as_desktop_user() : "";
}

void start_desktop(xserver &server)
{
    if (server.setup.wm == window_manager::none)
        return;
    server.clients = open_display(server.name);
    Display *display = server.clients;
    const auto map_windows = [&] {
        int index = 0;
        for (const client_window &at : client_windows)
            if (at.x + at.width <= server.setup.width && at.y + at.height <= server.setup.height)
                server.windows.push_back(map_client(display, at, index++));
        XSync(display, False);
    };
    // a window manager alone takes over windows already there, as when it is
    // restarted (openbox, started moments before, now and then leaves a
    // window that asks to be mapped unmapped); a session's windows open after
    // login, where its window manager keeps them clear of its panels
    const bool session = is_desktop_session(server.setup.wm);
    if (!session)
        map_windows();
    start_window_manager(server);
    if (session)
        map_windows();
    // managed once the window manager has framed and shown them
    wait_for_start(
        [&] {
            for (unsigned long window : server.windows)
                if (!has_property(display, window, atom(display, "WM_STATE")))
                    return false;
            return true;
        },
        "managing the desktop's windows");
    // and settled where it puts them
    std::vector<std::string> last;
    wait_until(
        [&] {
            const auto now = window_places(server);
            const bool settled = now == last;
            last = now;
            return settled;
        },
        10, 0.3);
}

} // namespace xdrive_internal

bool is_desktop_session(window_manager wm)
{
    return wm == window_manager::mate || wm == window_manager::lxqt ||
           wm == window_manager::cinnamon || wm == window_manager::plasma ||
           wm == window_manager::xfce;
}

std::vector<std::string> window_places(const xserver &server)
{
    std::vector<std::string> places;
    if (!server.clients)
        return places;
    Display *display = server.clients;
    XSync(display, False);
    for (unsigned long window : server.windows) {
        Window root, child;
        int x, y;
        unsigned width, height, border, depth;
        if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) ||
            !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
            places.push_back("gone");
            continue;
        }
        places.push_back(std::to_string(width) + "x" + std::to_string(height) + "+" +
                         std::to_string(x) + "+" + std::to_string(y) +
                         (maximised(display, window) ? " maximised" : ""));
    }
    return places;
}

std::vector<std::string> wait_for_window_places(const xserver &server,
                                                const std::vector<std::string> &wanted,
                                                double seconds)
{
    std::vector<std::string> places;
    wait_until([&] { return (places = window_places(server)) == wanted; }, seconds);
    return places;
}
