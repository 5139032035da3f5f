// drives cubesaver from outside: X servers of several kinds, the process, its
// picture, the pointer and the keys
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Xlib's macros clash with GoogleTest, so the tests see only this
typedef struct _XDisplay Display;

constexpr int picture_width = 640;
constexpr int picture_height = 480;

enum class server_kind {
    xvfb,             // never switches modes; a larger screen shows the picture centred
    xorg,             // the dummy video driver, rebuilt to switch modes as real drivers do
    xorg_no_640,      // Debian's dummy driver with only its desktop mode: centred
    xwayland,         // rootless under weston's headless backend, no seat
    xwayland_seat,    // rootless under weston nested on an Xvfb, whose pointer it gets
    xwayland_rootful, // rootful under weston's headless backend
    sway,             // rootless under sway nested on an Xvfb, whose pointer and keys it gets
    kwin,             // rootless under KWin nested on an Xvfb, the same
    gnome,            // rootless under mutter's headless native backend, as GNOME runs it
    gnome_shell,      // the same under GNOME Shell from gnome-session, with its lock screen
    plasma_wayland,   // KWin as kwin but with Plasma's lock screen, as the desktop's user
};

// Xorg's monitors: one, or two 1024x768 outputs across the screen's width,
// the second beside the first or lower by 128, or rotated left (portrait)
// beside it, or beside a first one scaled by 1.5, or both; or the first
// rotated left at 0,0, where a switch leaves only its rotation changed
enum class monitors {
    one,
    side_by_side,
    offset,
    portrait,
    scaled,
    portrait_and_scaled,
    portrait_first
};

// what runs on an Xvfb or Xorg desktop, each with ordinary windows of several
// kinds: xfwm4 with its compositor, openbox with picom, i3 with its bar, mutter
// and KWin as X11 window managers; and whole desktop sessions, with their
// panels and desktop windows, as a user of their own: MATE (marco), LXQt
// (openbox), Cinnamon (muffin), Plasma on X11 (KWin) and XFCE (xfwm4)
enum class window_manager {
    none,
    xfwm4,
    openbox,
    i3,
    mutter,
    kwin,
    mate,
    lxqt,
    cinnamon,
    plasma,
    xfce
};
// whether it is a whole desktop session, not a window manager alone
bool is_desktop_session(window_manager wm);

struct server_setup {
    server_kind kind;
    int width; // the screen's
    int height;
    int depth;
    monitors layout = monitors::one;
    window_manager wm = window_manager::none;
    // a desktop session's own locker locks after this many seconds of idle
    // time, set through the desktop's own settings, with a system bus of the
    // server's own for it; 0 keeps the desktop's defaults
    int lock_after = 0;
};
// a name for cases: "xorg_2048x768x24_two_side_by_side"
std::string describe(const server_setup &setup);

// where a server shows the picture while it runs: on monitors switched to
// 640x480 at 0,0; in the middle of a larger screen that never switches; or
// wherever a compositor puts the window
enum class shown { switched, centred, anywhere };

// what a desktop does besides, each a bit
enum quirk : unsigned {
    // it moves the pointer on the switch, which the server counts as input:
    // KWin as a whole session's window manager
    switch_is_input = 1,
    // muffin draws with llvmpipe here, on the CPU the program keeps busy, and
    // then takes the requests for places seconds late or not at all; it also
    // leaves a maximised window as high as a work area without its panel
    places_late = 2,
    // muffin at times takes the switch for a new monitor and puts its own
    // layout back at once; the picture then stays in the corner
    switch_undone = 4,
};

// a server and desktop as the tests, the benchmark and script/servers run
// them, with where it shows the picture and what it does besides
struct known_server {
    server_setup setup;
    shown picture;
    unsigned quirks = 0;
};

constexpr known_server with(known_server server, window_manager wm, int lock_after = 0)
{
    server.setup.wm = wm;
    server.setup.lock_after = lock_after;
    return server;
}

constexpr known_server xvfb_640{{server_kind::xvfb, 640, 480, 16}, shown::centred};
constexpr known_server xvfb_larger{{server_kind::xvfb, 800, 600, 24}, shown::centred};
constexpr known_server xvfb_1024{{server_kind::xvfb, 1024, 768, 24}, shown::centred};
constexpr known_server xorg_16{{server_kind::xorg, 1024, 768, 16}, shown::switched};
constexpr known_server xorg_24{{server_kind::xorg, 1024, 768, 24}, shown::switched};
// real drivers switch every monitor to 640x480 at 0,0; both must come back
constexpr known_server xorg_two{{server_kind::xorg, 2048, 768, 24, monitors::side_by_side},
                                shown::switched};
constexpr known_server xorg_offset{{server_kind::xorg, 2048, 896, 24, monitors::offset},
                                   shown::switched};
// switched, a monitor is unrotated and unscaled; both must come back
constexpr known_server xorg_portrait{{server_kind::xorg, 1792, 1024, 24, monitors::portrait},
                                     shown::switched};
constexpr known_server xorg_scaled{{server_kind::xorg, 2560, 1152, 16, monitors::scaled},
                                   shown::switched};
constexpr known_server xorg_portrait_and_scaled{
    {server_kind::xorg, 2304, 1152, 24, monitors::portrait_and_scaled}, shown::switched};
// at 0,0 only its rotation tells it from the switch's
constexpr known_server xorg_portrait_first{
    {server_kind::xorg, 1792, 1024, 24, monitors::portrait_first}, shown::switched};
constexpr known_server xorg_no_640{{server_kind::xorg_no_640, 1024, 768, 24}, shown::centred};
constexpr known_server xwayland{{server_kind::xwayland, 1024, 768, 24}, shown::anywhere};
constexpr known_server xwayland_seat{{server_kind::xwayland_seat, 1024, 768, 24}, shown::anywhere};
constexpr known_server xwayland_rootful{{server_kind::xwayland_rootful, 1024, 768, 24},
                                        shown::centred};
constexpr known_server sway{{server_kind::sway, 1024, 768, 24}, shown::anywhere};
constexpr known_server kwin{{server_kind::kwin, 1024, 768, 24}, shown::anywhere};
constexpr known_server gnome{{server_kind::gnome, 1024, 768, 24}, shown::anywhere};
constexpr known_server gnome_shell{{server_kind::gnome_shell, 1024, 768, 24}, shown::anywhere};
constexpr known_server plasma_wayland{{server_kind::plasma_wayland, 1024, 768, 24},
                                      shown::anywhere};
// desktops as people run them; a switch makes their window managers pull
// windows into 640x480 and re-create bars
constexpr known_server xvfb_openbox = with(xvfb_1024, window_manager::openbox);
constexpr known_server xvfb_i3 = with(xvfb_1024, window_manager::i3);
constexpr known_server xorg_xfwm4 = with(xorg_24, window_manager::xfwm4);
constexpr known_server xorg_openbox = with(xorg_16, window_manager::openbox);
constexpr known_server xorg_two_openbox = with(xorg_two, window_manager::openbox);
constexpr known_server xorg_i3 = with(xorg_24, window_manager::i3);
constexpr known_server xorg_two_i3 = with(xorg_two, window_manager::i3);
constexpr known_server xorg_two_mutter = with(xorg_two, window_manager::mutter);
constexpr known_server xorg_kwin = with(xorg_24, window_manager::kwin);
// whole desktop sessions, as a user of their own
constexpr known_server xorg_mate = with(xorg_24, window_manager::mate);
constexpr known_server xorg_two_mate = with(xorg_two, window_manager::mate);
constexpr known_server xorg_lxqt = with(xorg_24, window_manager::lxqt);
constexpr known_server xorg_two_lxqt = with(xorg_two, window_manager::lxqt);
constexpr unsigned muffin = places_late | switch_undone;
constexpr known_server xorg_cinnamon{with(xorg_24, window_manager::cinnamon).setup, shown::switched,
                                     muffin};
constexpr known_server xorg_two_cinnamon{with(xorg_two, window_manager::cinnamon).setup,
                                         shown::switched, muffin};
constexpr known_server xorg_plasma{with(xorg_24, window_manager::plasma).setup, shown::switched,
                                   switch_is_input};
constexpr known_server xorg_xfce = with(xorg_24, window_manager::xfce);
// every kind of server and desktop once, as docs/servers.md lists them
const std::vector<known_server> &known_servers();

// a helper process that takes one request a line and answers "ok"
struct helper {
    int in = -1;
    int out = -1;
};

struct xserver {
    server_setup setup{};
    std::vector<pid_t> pids; // ended last first
    std::string dir;         // its config, log and runtime files
    std::string name;        // the display the program is given
    Display *display = nullptr;
    // where a person's input arrives: the outer Xvfb for a nested compositor
    Display *input = nullptr;
    // the desktop's ordinary windows and the client that owns them
    Display *clients = nullptr;
    std::vector<unsigned long> windows;
    // GNOME: the process that holds mutter's RemoteDesktop session
    helper hand;
    // a compositor's session bus, as DBUS_SESSION_BUS_ADDRESS=..., or ""
    std::string session_bus;
    // whether processes of the desktop's own user run on it
    bool desktop_user = false;
    // a system bus of its own, as DBUS_SYSTEM_BUS_ADDRESS=..., with stand-ins
    // for logind and the display managers on it, or ""
    std::string system_bus;
};

// why this machine cannot run such a server and desktop, or ""
std::string cannot_run(const server_setup &setup);
xserver start_xserver(const server_setup &setup);
void stop_xserver(xserver &server);

struct process {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

enum class stderr_mode { file, closed, broken_pipe };

// runs a program on the named display, or with no DISPLAY at all when it is empty
process spawn(const std::string &path, const std::string &display,
              const std::vector<std::string> &args = {}, stderr_mode err = stderr_mode::file,
              const std::vector<std::string> &env = {});
// runs a windows .exe under wine in a wine session of its own; CUBESAVER_WINE
// names the wine, /usr/bin/wine when it is not set
process spawn_wine(const std::string &exe, const std::string &display,
                   const std::vector<std::string> &env = {});
// the program started as spawn starts it, once its first stamp shows (of any
// colour: a stamp of the wrong colour fails on the model) and, under a nested
// compositor, once the compositor shows it, which hands its pointer over
// then; throws where it does not show within the seconds
process start_stamping(const xserver &server, const std::string &path,
                       const std::vector<std::string> &args = {},
                       stderr_mode err = stderr_mode::file,
                       const std::vector<std::string> &env = {}, double seconds = 20);
// the wait status, or -1 if it is still running after the given seconds
int wait_exit(process &child, double seconds);
// the live processes of the program at path on the named display, the
// program's own and any it started
std::vector<pid_t> program_processes(const std::string &path, const std::string &display);
// the shared-memory segments that the process made and that are still there
int shared_memory_left(pid_t creator);
void kill_process(process &child);
std::string read_file(const std::string &path);

// an X server and, once spawned, a program on it; both end with it, even
// when a failed assertion returns early
struct session {
    xserver server;
    process child;
    explicit session(const server_setup &setup) : server(start_xserver(setup))
    {
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session()
    {
        kill_process(child);
        stop_xserver(server);
    }
};

// the session's lock as people have it, on a server: a locker waits for what
// sets it off, as xss-lock does for i3lock and slock, xscreensaver's own
// daemon for itself, and a desktop's own locker for its idle time; or it is
// started directly, as a key binding or a script starts it
enum class locker {
    i3lock,
    slock,
    xsecurelock,
    xscreensaver,
    kscreenlocker,
    mate_screensaver,
    light_locker,
    cinnamon_screensaver
};
// logind's Session.Lock, logind's PrepareForSleep(true), the screen saver
// turned on (xset s activate), the locker started directly
// (xscreensaver-command -lock for xscreensaver), or the desktop's own idle time
enum class lock_trigger { session_lock, sleep, screen_saver, direct, idle };
// why this machine cannot run the locker, or ""
std::string cannot_lock(locker with);
// whether the locker asks for the password itself, not through a display
// manager's greeter
bool asks_for_password(locker with);
// a system bus of the server's own, as DBUS_SYSTEM_BUS_ADDRESS in
// server.system_bus, with stand-ins for logind and a display manager on it,
// and AccountsService's own daemon where it is installed
void start_system_bus(xserver &server);
// the locker waiting for what sets it off, as xss-lock waits for logind and the
// screen saver; a locker started directly needs nothing to wait but
// xscreensaver its daemon, and a desktop's own runs with its session
void start_lock_watch(xserver &server, lock_trigger trigger, locker with);
void pull_trigger(xserver &server, lock_trigger trigger, locker with = locker::i3lock);
// what the stand-in for logind says: Session.Lock, or the LockedHint turned
// true as a desktop's own lock screen sets it, of the program's session or
// another's; or PrepareForSleep as the machine goes to sleep or wakes
enum class logind_news { lock, locked_hint, other_lock, other_locked_hint, sleep, wake };
void tell_logind(xserver &server, logind_news news);
// until the stand-in for logind has been called so, by the program or a
// locker that who names, as a locker asks for its session before it listens
void wait_for_logind_call(const xserver &server, const std::string &call, const std::string &who);
// how many lockers xss-lock, or a direct start, has started so far
int lockers_started(const xserver &server);
// the README's ways to start it when the session is idle, each with a locker
// after it in the same line, so that whatever ends it locks: xautolock's
// locker, xss-lock's locker at the screen saver's timeout, and i3's lines
// (xss-lock's i3lock for logind's lock, xautolock's for the idle time)
enum class recipe { xautolock, xss_lock, i3 };
// starts the recipe's watchers with program (a shell line) before its
// locker, its idle time as short as the watcher allows; due is the seconds
// after the last input at which the program comes, or 0 where it has come
// already, as xautolock is told to start it now. Returns xautolock's process
process start_recipe(xserver &server, recipe which, const std::string &program, double &due);
// a Wayland desktop's own lock screen (GNOME Shell's, Plasma's), locked by
// its lock call, and whether it is shown, as the desktop itself says
void lock_now(const xserver &server);
bool lock_screen_shown(const xserver &server);
// a person types the desktop user's password into the locker, as at its
// prompt, and Return
void type_password(const xserver &server);
// the time since a person's last input, and whether the screen saver is on
struct idle_state {
    double seconds = 0;
    bool saver_on = false;
};
idle_state idle_now(Display *display);

double now_seconds();
void sleep_seconds(double seconds);
// whether the condition holds within the seconds, looked at so often
bool wait_until(const std::function<bool()> &holds, double seconds, double every = 0.05);

// a size: the server's video mode, as XF86VidMode reports it, or a box on the screen
struct mode {
    int width = 0;
    int height = 0;
};

// a compositor's own desktop, in the given top-left part of the screen:
// whether anything cube red shows, and the box around the picture's black
struct desktop_view {
    bool red_shown = false;
    mode black_extent;
};
desktop_view look_at_desktop(Display *display, int width, int height);
// whether a nested compositor shows cube red on its desktop (outer) within
// seconds; after two it has another client of the inner server map a window,
// as weston 10 may show an override-redirect window only once its window
// manager handles another, and says so in flashed
bool wait_for_compositor_picture(Display *outer, Display *inner, int width, int height,
                                 bool &flashed);

// the program's 640x480 window, a byte a pixel: black, cube red, anything else
enum pixel_class : uint8_t { black_pixel, red_pixel, other_pixel };
struct screenshot {
    std::vector<uint8_t> pixels;
    int left = -1; // where the window lies on the screen, -1 when none could be read
    int top = -1;
};
screenshot read_picture(Display *display);
bool wait_for_red(Display *display, double seconds);
// whether the program's window shows anything but black within the given
// seconds: its first stamp, whatever its colour
bool wait_for_picture(Display *display, double seconds);
// each of the desktop's ordinary windows as WIDTHxHEIGHT+X+Y, with " maximised"
// where it is, or "gone"
std::vector<std::string> window_places(const xserver &server);
// the places once they equal the wanted ones, or as they are after the seconds,
// as window managers put windows back in their own time
std::vector<std::string> wait_for_window_places(const xserver &server,
                                                const std::vector<std::string> &wanted,
                                                double seconds);
// a shown window stacked above the program's and over its picture, described,
// or "" where there is none
std::string window_over_picture(Display *display);
// the same once there is none, or as it is after the seconds
std::string wait_for_nothing_over_picture(Display *display, double seconds);
// whether, with the program's window gone, the topmost window over the
// picture's place (its top-left corner given) is an override-redirect window
// that covers it whole, as a locker's does
bool locker_on_top(Display *display, int left, int top);
// another client maps a small window for a moment, which makes a compositor repaint
void flash_window(Display *display);
// another client destroys the program's window, as any client may
void destroy_program_window(Display *display);
// another client kills the program's connection, as xkill and a window
// manager's force-quit do
void kill_program_client(Display *display);
// whether any window of the program's size is still on the screen
bool program_window_shown(Display *display);

// the screen's size, whatever mode its monitors show
mode screen_size(Display *display);
mode current_mode(Display *display);
// the RandR layout: the screen's size and every CRTC's mode, place, rotation,
// current transform and outputs (but unused ones), as one line to compare and print
std::string monitor_layout(Display *display);
// xrandr with the arguments on the server, as a user runs it; throws where it fails
void run_xrandr(const xserver &server, const std::vector<std::string> &args);
// another client resizes the screen, as a desktop's display daemon may
void set_screen_size(Display *display, int width, int height);
// each lit monitor as WIDTHxHEIGHT+X+Y, followed by " rotated" or
// " transformed" where it is
std::vector<std::string> lit_monitors(Display *display);
// the pointer acceleration, as numerator, denominator and threshold
std::vector<int> pointer_control(Display *display);
void set_pointer_control(Display *display, int numerator, int denominator, int threshold);

// the pointer through XTest, as a person's hand moves it
void move_pointer_to(Display *display, int x, int y);
void nudge_pointer(Display *display, int dx, int dy);
// another client moves the pointer, as xdotool or a window manager does
void warp_pointer(Display *display, int x, int y);
// presses each key (by keysym name) or button, holds it a moment and lets go
void hold_keys(Display *display, const std::vector<std::string> &keys);
void hold_buttons(Display *display, const std::vector<unsigned> &buttons);
// the same where a person's input arrives on the server: its input display,
// or mutter's RemoteDesktop
void nudge_pointer(const xserver &server, int dx, int dy);
void hold_keys(const xserver &server, const std::vector<std::string> &keys);
void hold_buttons(const xserver &server, const std::vector<unsigned> &buttons);
// the presses of keys and buttons that reached the named X server from any
// device while a person did the given things, whoever had the focus or a grab
struct presses {
    int keys = 0;
    int buttons = 0;
};
// waiting up to a deadline for the expected number
presses count_presses(const std::string &name, const std::function<void()> &act, int expected);
// another client's window, over the picture or beside it: a plain window, an
// override-redirect popup, and either raising itself again on every change
// of the stacking, as a locker, another saver or an on-screen keyboard does
enum class intruder { none, window, popup, raising_window, raising_popup, window_beside };
// the intruder's process, once its window's corner is shown at x, y
process start_intruder(const std::string &name, intruder who, int x, int y);
// another client moves the window by dx, dy once, as soon as it is back at
// x, y, as a program that keeps its own place does; its process
process move_away_once_back(const std::string &name, unsigned long window, int x, int y, int dx,
                            int dy);
// how often the program's window is restacked while another client acts and
// for the seconds after
int count_raises(const std::string &name, double seconds, const std::function<void()> &act);
// another client holds a keyboard grab until the returned connection closes
Display *grab_keyboard(const std::string &name);
// one try at both grabs, as a locker makes it; they stay held where it works
bool grab_keyboard_and_pointer(Display *display);
// whether another client holds the keyboard, or the pointer, as a lock screen
// does; each look is a grab of its own, which a program running would hear
bool keyboard_held_elsewhere(Display *display);
bool pointer_held_elsewhere(Display *display);
// a connection of another client's to the named display
Display *open_connection(const std::string &name);
void close_display(Display *display);

// where the stamps land: rows and columns from a rand()-like source, row first
struct position {
    int row;
    int column;
};
std::vector<position> glibc_positions(int count);
// rand() of the windows c runtime, which also starts as if seeded with 1
std::vector<position> msvcrt_positions(int count);
// what is stamped: the program's cube, or the benchmark floor's outlined square
enum class stamp_shape { cube, square };
// the same for the screen, retried as a screenshot can catch it mid-update;
// when is the time of the screenshot that matched
int stamps_on_screen(Display *display, const std::vector<position> &positions, double &when,
                     stamp_shape shape = stamp_shape::cube);
// the count that lags the clock least among a burst of pictures, as a
// picture read while the program waits for a CPU shows fewer stamps than
// ticks have passed; rate is the nominal stamps a second, and when is the
// time just after the read that showed it
int least_lagging_stamps(Display *display, const std::vector<position> &positions, double &when,
                         double rate);

// the names cases and tables are called by; "" for the plain one of a kind
const char *name_of(server_kind kind);
const char *name_of(monitors layout);
const char *name_of(window_manager wm);
const char *name_of(intruder who);
const char *name_of(locker with);
const char *name_of(lock_trigger trigger);
const char *name_of(logind_news news);
const char *name_of(recipe which);
