// what the parts of xdrive share among themselves
#pragma once

#include "xdrive.h"

#include <pwd.h>

#include <functional>
#include <string>
#include <vector>

namespace xdrive_internal
{

std::string temp_file();
std::string temp_dir();
// in a child: the extra environment set, every descriptor past the standard
// three closed but the one given, then the program
[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env, int keep_fd = -1);
// the first program or file needed (a name in /usr/bin, or a path) that is
// missing, said, or ""
std::string not_installed(std::initializer_list<std::string> needed);
// a shell script at path that runs the lines; its path
std::string write_script(const std::string &path, const std::string &lines);
// the program's top-level window, or 0 where there is none
unsigned long program_top_level(Display *display);
// starts a server or compositor, in a process group of its own, with its
// output on /dev/null (or the log)
pid_t launch(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
             int keep_fd = -1, const std::string &log = "/dev/null");
// starts a server that writes one line to a descriptor it is given, the
// arguments that name the descriptor made by with_fd, and returns the line,
// or "" where none came
std::string line_from_started(xserver &server, const std::vector<std::string> &argv,
                              const std::function<std::vector<std::string>(int fd)> &with_fd,
                              const std::vector<std::string> &env, const std::string &log);
// what follows prefix in a file up to the end of its line or a comma, once a
// program has written it there; where it has not within the seconds, throws
// what with the program's log
std::string wait_for_line(const std::string &path, const std::string &prefix, double seconds,
                          const std::string &what, const std::string &log);
// a connection to the display, waiting for it to take one
Display *open_display(const std::string &name);
// the setup's window manager and its windows on a started server
void start_desktop(xserver &server);
// where the display manager's stand-in on the system bus has its seat and
// the session it started
const std::string display_manager_seat = "/org/freedesktop/DisplayManager/Seat0";
const std::string display_manager_session = "/org/freedesktop/DisplayManager/Session0";
// the user a desktop runs as, or nullptr where there is none
const passwd *desktop_user();
// ends every process of that user
void end_desktop_user();
// why nothing can run as that user here, or ""
std::string cannot_run_as_desktop_user();
// starts argv as that user, with a home and runtime folder of its own in the
// server's folder, the server's display and the extra environment given;
// every process of the user ends with the server
void launch_as_desktop_user(xserver &server, const std::vector<std::string> &argv,
                            const std::vector<std::string> &env, const std::string &log);
// the shell lines that set the desktop's own locker to lock after the
// setup's idle time, through the desktop's own settings, as its user sets it
std::string lock_settings(const server_setup &setup);
// why the window manager cannot run here, or ""
std::string cannot_run_desktop(window_manager wm);
// a python helper from xdrive/ with the extra environment, in a process group
// of its own that ends with the server, once it has said "ok"
helper start_helper(xserver &server, const std::string &script,
                    const std::vector<std::string> &env);
// the helper's answer to one request; what names it in a failure
void tell_helper(const helper &h, const std::string &request, const std::string &what);
void close_helper(helper &h);
// a method of a service on the bus that bus (DBUS_..._ADDRESS=...) names, as
// gdbus calls it: the object, the method and its arguments, and the user it
// calls as where a session bus admits only its own; what it returned. Throws
// where the call fails
std::string call_bus(const std::string &bus, const std::string &service,
                     const std::vector<std::string> &call, const passwd *user = nullptr);
// why the stand-ins of the system bus cannot start here, or ""
std::string cannot_start_system_bus();
// GNOME's mutter or GNOME Shell: why it cannot run here, or ""; its start
std::string cannot_run_gnome(server_kind kind);
void start_gnome(xserver &server);

} // namespace xdrive_internal
