// GNOME on Wayland: mutter's native backend, headless, with a virtual monitor
// and its own Xwayland; or GNOME Shell on it, as gnome-session starts it, with
// its lock screen, which it makes only where GDM answers on the system bus;
// a person's hand comes through mutter's RemoteDesktop, as a seat's would
#include "internal.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

using namespace xdrive_internal;

namespace
{

std::string authority_file(const std::string &runtime)
{
    std::string path;
    const auto written = [&] {
        glob_t found{};
        if (glob((runtime + "/.mutter-Xwaylandauth.*").c_str(), 0, nullptr, &found) != 0)
            return false;
        path = found.gl_pathv[0];
        globfree(&found);
        return true;
    };
    if (!wait_until(written, 20))
        throw std::runtime_error("mutter's Xwayland wrote no authority file");
    return path;
}

} // namespace

namespace xdrive_internal
{

std::string cannot_run_gnome(server_kind kind)
{
    if (geteuid() != 0)
        return "mutter's Xwayland is kept off the machine's displays in a mount namespace of "
               "its own, which needs root";
    const std::string why =
        not_installed({"mutter", "dbus-run-session", "/usr/lib/python3/dist-packages/gi"});
    if (kind != server_kind::gnome_shell || !why.empty())
        return why;
    const std::string shell = not_installed({"gnome-shell", "gnome-session", "gjs"});
    return shell.empty() ? cannot_start_system_bus() : shell;
}

namespace
{

// a session of GNOME Shell alone, headless, with its own settings for its
// idle lock; the files gnome-session reads, in the server's folder
std::string shell_session(const xserver &server)
{
    const std::string share = server.dir + "/share";
    mkdir(share.c_str(), 0755);
    for (const char *dir : {"/gnome-session", "/gnome-session/sessions", "/applications"})
        mkdir((share + dir).c_str(), 0755);
    std::ofstream(share + "/gnome-session/sessions/cubesaver.session")
        << "[GNOME Session]\nName=cubesaver\nRequiredComponents=org.gnome.Shell;\n";
    std::ofstream(share + "/applications/org.gnome.Shell.desktop")
        << "[Desktop Entry]\nType=Application\nName=GNOME Shell\n"
        << "Exec=gnome-shell --headless --wayland --virtual-monitor " << server.setup.width << "x"
        << server.setup.height << "\nX-GNOME-Autostart-Phase=DisplayServer\n"
        << "X-GNOME-Provides=panel;windowmanager;\nX-GNOME-Autostart-Notify=true\n";
    std::string lines = "export XDG_DATA_DIRS=" + share + ":/usr/share XDG_SESSION_TYPE=wayland";
    if (server.setup.lock_after)
        lines += " && gsettings set org.gnome.desktop.session idle-delay " +
                 std::to_string(server.setup.lock_after) +
                 " && gsettings set org.gnome.desktop.screensaver lock-delay 0";
    return lines + " && exec gnome-session --builtin --session=cubesaver";
}

} // namespace

void start_gnome(xserver &server)
{
    const std::string runtime = server.dir + "/runtime", bus = server.dir + "/bus";
    const std::string log = server.dir + "/mutter.log";
    mkdir(runtime.c_str(), 0700);
    mkdir((server.dir + "/home").c_str(), 0700);
    mkdir("/tmp/.X11-unix", 01777);
    const bool shell = server.setup.kind == server_kind::gnome_shell;
    if (shell)
        start_system_bus(server);
    const std::string size =
        std::to_string(server.setup.width) + "x" + std::to_string(server.setup.height);
    const std::string start = shell ? shell_session(server)
                                    : "exec mutter --headless --wayland --virtual-monitor " + size;
    // its Xwayland takes the lowest free display at once; an empty socket
    // folder of its own keeps it off the machine's, whose lock files it sees
    const std::string session = "echo $DBUS_SESSION_BUS_ADDRESS >" + bus + ".new && mv " + bus +
                                ".new " + bus + " && " + start;
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime, "HOME=" + server.dir + "/home"};
    if (shell)
        env.push_back(server.system_bus);
    server.pids.push_back(launch(
        {"unshare", "--mount", "sh", "-c",
         "mount -t tmpfs tmpfs /tmp/.X11-unix && exec dbus-run-session -- sh -c '" + session + "'"},
        env, -1, log));
    server.name = wait_for_line(log, "Using public X11 display ", 60, "mutter did not start", log);
    // every client of it, the program too, needs its authority
    setenv("XAUTHORITY", authority_file(runtime).c_str(), 1);
    const std::string address = read_file(bus);
    server.session_bus = "DBUS_SESSION_BUS_ADDRESS=" + address.substr(0, address.find('\n'));
    // the hand: a process that holds a RemoteDesktop session for the server's life
    server.hand = start_helper(server, "remote_desktop.py", {server.session_bus});
    // the shell opens on its overview, which a person has long left
    const auto overview_left = [&] {
        try {
            call_bus(server.session_bus, "org.gnome.Shell",
                     {"/org/gnome/Shell", "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                      "OverviewActive", "<false>"});
            return true;
        } catch (const std::runtime_error &) {
            return false;
        }
    };
    if (shell && !wait_until(overview_left, 30, 0.2))
        throw std::runtime_error("GNOME Shell did not leave its overview: " + read_file(log));
    // mutter makes the hand's device at its first use, with the pointer in the
    // top-left corner, where GNOME Shell's top bar and hot corner are; a
    // person's session has long moved it, so it goes to the middle
    nudge_pointer(server, server.setup.width / 2, server.setup.height / 2);
}

} // namespace xdrive_internal
