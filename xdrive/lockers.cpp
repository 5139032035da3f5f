// the session's lock as people have it: a system bus of its own with a
// stand-in for logind on it, xss-lock with i3lock or slock, or a desktop's
// own locker daemon run as a user; and the idle time and screen saver that
// idle watchers read
#include "internal.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace xdrive_internal;

namespace
{

// a copy of slock, as the installed file carries a capability a process here
// may not take; its path
std::string copy_slock(const xserver &server)
{
    const std::string copy = server.dir + "/slock";
    if (std::system(("cp /usr/bin/slock " + copy).c_str()) != 0)
        throw std::runtime_error("cannot copy slock");
    return copy;
}

// the server's screen saver, as xset s TIMEOUT CYCLE sets it
void set_screen_saver(Display *display, int timeout, int cycle)
{
    XSetScreenSaver(display, timeout, cycle, DefaultBlanking, DefaultExposures);
    XSync(display, False);
}

// xautolock with locker (a shell line) as its locker, told to lock now until
// the program's picture shows, as it ignores that for a few seconds after it
// starts. Throws where nothing shows
process start_xautolock(const xserver &server, const std::string &locker)
{
    process watcher =
        spawn("/usr/bin/xautolock", server.name, {"-time", "1", "-nocloseerr", "-locker", locker});
    int times = 0;
    bool shown = false;
    while (!shown && times < 10) {
        process ask = spawn("/usr/bin/xautolock", server.name, {"-locknow"});
        wait_exit(ask, 5);
        kill_process(ask);
        ++times;
        shown = wait_for_picture(server.display, 2);
    }
    if (!shown) {
        kill_process(watcher);
        throw std::runtime_error("xautolock -locknow did not start it, asked " +
                                 std::to_string(times) + " times");
    }
    return watcher;
}

constexpr char accounts_daemon[] = "/usr/libexec/accounts-daemon";

// a bus like the system's that every user may use, for a desktop's daemons
// run as the desktop user
std::string write_bus_config(const std::string &dir)
{
    const std::string path = dir + "/system-bus.conf";
    std::ofstream(path) << R"(<busconfig>
  <type>system</type>
  <listen>unix:dir=)" << dir
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    return path;
}

// a locker's program, as xss-lock or a key binding starts it
std::string locker_program(const xserver &server, locker with)
{
    if (with == locker::i3lock)
        return "/usr/bin/i3lock --nofork";
    if (with == locker::xsecurelock)
        return "/usr/bin/xsecurelock";
    return copy_slock(server);
}

// a locker through a script that notes its process
std::string locker_command(const xserver &server, locker with)
{
    return write_script(server.dir + "/locker", "echo $$ >>" + server.dir + "/lockers\nexec " +
                                                    locker_program(server, with));
}

const std::string logind_path = "/org/freedesktop/login1";
const std::string own_session = logind_path + "/session/1";
const std::string other_session = logind_path + "/session/2";
const std::string session_interface = "org.freedesktop.login1.Session";

void call_logind(const xserver &server, const std::vector<std::string> &call)
{
    call_bus(server.system_bus, "org.freedesktop.login1", call);
}

// a method of the desktop's own screen saver service, which locks its screen
std::string call_screen_saver(const xserver &server, const std::string &method)
{
    if (server.setup.kind == server_kind::gnome_shell)
        return call_bus(server.session_bus, "org.gnome.ScreenSaver",
                        {"/org/gnome/ScreenSaver", "org.gnome.ScreenSaver." + method});
    return call_bus(server.session_bus, "org.freedesktop.ScreenSaver",
                    {"/ScreenSaver", "org.freedesktop.ScreenSaver." + method}, desktop_user());
}

// the manager's signal, sent through the mock
std::vector<std::string> preparing_for_sleep(bool going)
{
    return {logind_path,
            "org.freedesktop.DBus.Mock.EmitSignal",
            "org.freedesktop.login1.Manager",
            "PrepareForSleep",
            "b",
            going ? "[<true>]" : "[<false>]"};
}
} // namespace

void wait_for_logind_call(const xserver &server, const std::string &call, const std::string &who)
{
    const std::string log = server.dir + "/system_bus.log";
    if (!wait_until([&] { return read_file(log).find(call) != std::string::npos; }, 20))
        throw std::runtime_error(who + " did not ask logind for " + call + ": " + read_file(log));
}

namespace xdrive_internal
{

std::string write_script(const std::string &path, const std::string &lines)
{
    std::ofstream(path) << "#!/bin/sh\n" << lines << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

std::string cannot_start_system_bus()
{
    return not_installed({"dbus-daemon", "gdbus", "/usr/lib/python3/dist-packages/dbusmock"});
}

// a method of a service on the bus that bus (DBUS_..._ADDRESS=...) names,
// called as gdbus takes it: the object, the method and its arguments; what
// it returned
std::string call_bus(const std::string &bus, const std::string &service,
                     const std::vector<std::string> &call, const passwd *user)
{
    std::vector<std::string> args{
        "call",          bus.rfind("DBUS_SYSTEM", 0) == 0 ? "--system" : "--session",
        "--dest",        service,
        "--object-path", call[0],
        "--method",      call[1]};
    args.insert(args.end(), call.begin() + 2, call.end());
    // a session bus admits only its own user
    if (user)
        args.insert(args.begin(), {"--reuid=" + std::to_string(user->pw_uid),
                                   "--regid=" + std::to_string(user->pw_gid), "--clear-groups",
                                   "/usr/bin/gdbus"});
    process gdbus =
        spawn(user ? "/usr/bin/setpriv" : "/usr/bin/gdbus", "", args, stderr_mode::file, {bus});
    const int status = wait_exit(gdbus, 10);
    const std::string out = read_file(gdbus.out_path), err = read_file(gdbus.err_path);
    kill_process(gdbus);
    if (status != 0)
        throw std::runtime_error(service + " did not take " + call[1] + ": " + err);
    return out;
}

} // namespace xdrive_internal

std::string cannot_lock(locker with)
{
    const std::string no_bus = cannot_start_system_bus();
    if (!no_bus.empty())
        return no_bus;
    switch (with) {
    case locker::i3lock:
        return not_installed({"xss-lock", "i3lock"});
    case locker::slock:
        return not_installed({"xss-lock", "slock"});
    case locker::xsecurelock:
        return not_installed({"xsecurelock"});
    case locker::xscreensaver: {
        // it locks for no root and no nobody
        const std::string missing = not_installed({"xscreensaver"});
        return missing.empty() ? cannot_run_as_desktop_user() : missing;
    }
    case locker::cinnamon_screensaver:
        return not_installed({accounts_daemon});
    default:
        // each comes with its desktop, whose case is skipped where it is missing
        return "";
    }
}

bool asks_for_password(locker with)
{
    return with == locker::xscreensaver || with == locker::kscreenlocker ||
           with == locker::mate_screensaver || with == locker::cinnamon_screensaver;
}

void start_system_bus(xserver &server)
{
    const std::string log = server.dir + "/dbus-daemon.log";
    const std::string address = line_from_started(
        server, {"dbus-daemon", "--config-file=" + write_bus_config(server.dir), "--nofork"},
        [](int fd) { return std::vector<std::string>{"--print-address=" + std::to_string(fd)}; },
        {}, log);
    if (address.empty())
        throw std::runtime_error("dbus-daemon did not start: " + read_file(log));
    server.system_bus = "DBUS_SYSTEM_BUS_ADDRESS=" + address;
    const passwd *user = desktop_user();
    const std::string ready = server.dir + "/system_bus.ready";
    const std::string parameters = std::string("{\"user\": \"") + (user ? user->pw_name : "root") +
                                   "\", \"uid\": " + std::to_string(user ? user->pw_uid : 0) +
                                   ", \"ready\": \"" + ready + "\"}";
    server.pids.push_back(launch({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t",
                                  XDRIVE_SOURCE_DIR "/system_bus.py", "-l",
                                  server.dir + "/system_bus.log", "-p", parameters},
                                 {server.system_bus}, -1, server.dir + "/dbusmock.log"));
    if (!wait_until([&] { return !read_file(ready).empty(); }, 20))
        throw std::runtime_error("the stand-ins on the system bus did not start: " +
                                 read_file(server.dir + "/dbusmock.log"));
    // the user's account as the desktops' lockers show it: without it
    // cinnamon-screensaver cannot make its unlock dialog and gives up locking
    if (access(accounts_daemon, X_OK) == 0)
        server.pids.push_back(launch({accounts_daemon}, {server.system_bus}, -1,
                                     server.dir + "/accounts-daemon.log"));
}

void start_lock_watch(xserver &server, lock_trigger trigger, locker with)
{
    if (trigger == lock_trigger::idle ||
        (trigger == lock_trigger::direct && with != locker::xscreensaver))
        return;
    if (with == locker::xscreensaver) {
        // its own helper hears logind's lock and sleep and locks
        launch_as_desktop_user(server, {"dbus-run-session", "--", "xscreensaver", "-no-splash"},
                               {server.system_bus}, server.dir + "/xscreensaver.log");
        wait_for_logind_call(server, "\"xscreensaver\"", "xscreensaver");
        return;
    }
    const std::vector<std::string> env{"DISPLAY=" + server.name, server.system_bus};
    std::vector<std::string> argv{"xss-lock"};
    // i3's own line hands i3lock the lock that holds sleep back until it shows
    if (with == locker::i3lock)
        argv.push_back("--transfer-sleep-lock");
    argv.insert(argv.end(), {"--", locker_command(server, with)});
    server.pids.push_back(launch(argv, env, -1, server.dir + "/xss-lock.log"));
    wait_for_logind_call(server, "GetSessionByPID", "xss-lock");
}

void pull_trigger(xserver &server, lock_trigger trigger, locker with)
{
    switch (trigger) {
    case lock_trigger::direct:
        if (with == locker::xscreensaver) {
            process ask = spawn("/usr/bin/xscreensaver-command", server.name, {"-lock"});
            const int status = wait_exit(ask, 10);
            kill_process(ask);
            if (status != 0)
                throw std::runtime_error("xscreensaver-command -lock failed");
            return;
        }
        server.pids.push_back(launch({locker_command(server, with)}, {"DISPLAY=" + server.name}, -1,
                                     server.dir + "/locker.log"));
        return;
    case lock_trigger::idle:
        // the desktop's own time comes
        return;
    case lock_trigger::session_lock:
        return tell_logind(server, logind_news::lock);
    case lock_trigger::sleep:
        return tell_logind(server, logind_news::sleep);
    case lock_trigger::screen_saver:
        // as xset s activate does
        XForceScreenSaver(server.display, ScreenSaverActive);
        XSync(server.display, False);
        return;
    }
}

void tell_logind(xserver &server, logind_news news)
{
    const std::string lock = session_interface + ".Lock";
    const std::string hint = session_interface + ".SetLockedHint";
    switch (news) {
    case logind_news::lock:
        return call_logind(server, {own_session, lock});
    case logind_news::locked_hint:
        return call_logind(server, {own_session, hint, "true"});
    case logind_news::other_lock:
        return call_logind(server, {other_session, lock});
    case logind_news::other_locked_hint:
        return call_logind(server, {other_session, hint, "true"});
    case logind_news::sleep:
        return call_logind(server, preparing_for_sleep(true));
    case logind_news::wake:
        return call_logind(server, preparing_for_sleep(false));
    }
}

void type_password(const xserver &server)
{
    std::vector<std::string> keys;
    // letters only, each typed by its keysym
    for (char c : std::string(std::getenv("CUBESAVER_DESKTOP_PASSWORD")))
        keys.push_back(std::string(1, c));
    keys.push_back("Return");
    hold_keys(server, keys);
}

process start_recipe(xserver &server, recipe which, const std::string &program, double &due)
{
    const std::vector<std::string> env{"DISPLAY=" + server.name, server.system_bus};
    due = 0;
    switch (which) {
    case recipe::xautolock:
        set_screen_saver(server.display, 0, 0);
        return start_xautolock(server, program + "; " + copy_slock(server));
    case recipe::xss_lock:
        // its timeout starts it; the server's saver neither blanks nor tiles
        // the screen, which would hide the cubes
        XSetScreenSaver(server.display, 4, 0, DontPreferBlanking, DontAllowExposures);
        XSync(server.display, False);
        server.pids.push_back(
            launch({"xss-lock", "--", "sh", "-c", program + "; " + copy_slock(server)}, env, -1,
                   server.dir + "/xss-lock.log"));
        wait_for_logind_call(server, "GetSessionByPID", "xss-lock");
        due = 4;
        return {};
    case recipe::i3:
        set_screen_saver(server.display, 0, 0);
        server.pids.push_back(
            launch({"xss-lock", "--transfer-sleep-lock", "--", "i3lock", "--nofork"}, env, -1,
                   server.dir + "/xss-lock.log"));
        wait_for_logind_call(server, "GetSessionByPID", "xss-lock");
        return start_xautolock(server, program + "; i3lock --nofork");
    }
    return {};
}

void lock_now(const xserver &server)
{
    call_screen_saver(server, "Lock");
}

bool lock_screen_shown(const xserver &server)
{
    return call_screen_saver(server, "GetActive") == "(true,)\n";
}

int lockers_started(const xserver &server)
{
    int count = 0;
    std::istringstream in(read_file(server.dir + "/lockers"));
    for (pid_t pid; in >> pid;)
        ++count;
    return count;
}

idle_state idle_now(Display *display)
{
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(display, DefaultRootWindow(display), &info);
    return {info.idle / 1000.0, info.state == ScreenSaverOn};
}
