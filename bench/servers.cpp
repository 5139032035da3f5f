// runs cubesaver once on each kind of X server and desktop and prints what a
// user sees there: docs/servers.md, which script/servers writes
// usage: servers [--exe cubesaver.exe | --no-wine WHY]   (the .exe runs under Wine as well)
#include "xdrive.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace
{

// Fixed at build time; every row that is not a Wine row starts this binary.
const std::string program = CUBESAVER_PATH;

// One table line: its label, the server and desktop to start, and whether the exe is run under
// Wine instead of the program.
struct row {
    std::string label;
    server_setup server;
    bool wine;
};

// a server and desktop in the words docs/servers.md shows
std::string label(const server_setup &setup)
{
    // Each part comes from a fixed map, and at() throws std::out_of_range for a kind, layout or
    // desktop that is not listed.
    static const std::map<server_kind, const char *> kinds{
        {server_kind::xvfb, "Xvfb"},
        {server_kind::xorg, "Xorg (switching dummy driver)"},
        {server_kind::xorg_no_640, "Xorg with no 640x480 mode"},
        {server_kind::xwayland, "Xwayland rootless, weston headless (no seat)"},
        {server_kind::xwayland_seat, "Xwayland rootless, weston on X11 (a real seat)"},
        {server_kind::xwayland_rootful, "Xwayland rootful, weston headless"},
        {server_kind::sway, "Xwayland rootless, sway on X11 (a real seat)"},
        {server_kind::kwin, "Xwayland rootless, KWin on X11 (a real seat)"},
        {server_kind::gnome,
         "GNOME: Xwayland rootless, mutter's headless native backend (pointer by RemoteDesktop)"},
        {server_kind::gnome_shell, "GNOME Shell from gnome-session, headless, with its lock "
                                   "screen (pointer by RemoteDesktop)"},
        {server_kind::plasma_wayland,
         "Plasma's lock screen on KWin (Wayland) on X11, as the desktop's user (a real seat)"}};
    static const std::map<monitors, const char *> layouts{
        {monitors::one, ""},
        {monitors::side_by_side, ", two 1024x768 monitors side by side"},
        {monitors::offset, ", two 1024x768 monitors, the second lower by 128"},
        {monitors::portrait, ", 1024x768 and a portrait monitor (rotated left) beside it"},
        {monitors::scaled, ", 1024x768 scaled by 1.5 and a plain monitor beside it"},
        {monitors::portrait_and_scaled,
         ", 1024x768 scaled by 1.5 and a portrait monitor beside it"},
        {monitors::portrait_first, ", a portrait monitor at 0,0 and one beside it"}};
    static const std::map<window_manager, const char *> desktops{
        {window_manager::none, ""},
        {window_manager::xfwm4, ", xfwm4 with its compositor, its windows"},
        {window_manager::openbox, ", openbox with picom, its windows"},
        {window_manager::i3, ", i3 with its bar, its windows"},
        {window_manager::mutter, ", mutter as X11 window manager, its windows"},
        {window_manager::kwin, ", KWin X11, its windows"},
        {window_manager::mate, ", MATE (marco) as a user's session"},
        {window_manager::lxqt, ", LXQt (openbox) as a user's session"},
        {window_manager::cinnamon, ", Cinnamon (muffin) as a user's session"},
        {window_manager::plasma, ", Plasma (KWin) as a user's session"},
        {window_manager::xfce, ", XFCE (xfwm4) as a user's session"}};
    // Kind, layout, size, depth and desktop in that order; e.g. an Xvfb with one monitor, 640x480,
    // 16 bits and no window manager gives 'Xvfb, 640x480 at 16 bits', as the empty layout and
    // desktop texts add nothing.
    return kinds.at(setup.kind) + std::string(layouts.at(setup.layout)) + ", " +
           std::to_string(setup.width) + "x" + std::to_string(setup.height) + " at " +
           std::to_string(setup.depth) + " bits" + desktops.at(setup.wm);
}

// every known kind of server and desktop, and the shipped .exe under Wine
std::vector<row> rows()
{
    // One row per known_servers entry, labelled from its setup, then the two Wine rows last with
    // fixed labels, reusing the setups of xvfb_640 and xorg_16.
    std::vector<row> all;
    for (const known_server &known : known_servers())
        all.push_back({label(known.setup), known.setup, false});
    all.push_back({"Wine on Xvfb, 640x480 at 16 bits", xvfb_640.setup, true});
    all.push_back(
        {"Wine on Xorg (switching dummy driver), 1024x768 at 16 bits", xorg_16.setup, true});
    return all;
}

std::string size(const mode &m)
{
    return std::to_string(m.width) + "x" + std::to_string(m.height);
}

// what the user sees, from the mode, where the window lies and, under a
// compositor with a desktop of its own, how large the cubes are spread there
std::string seen(const row &r, const mode &desktop, const mode &during, const screenshot &shot,
                 const std::string &compositor, size_t monitors_lit)
{
    // The first matching case wins, so the order matters: no picture when the screenshot found
    // none (left below 0), then any compositor description, then the Xwayland and GNOME kinds,
    // whose X screen has no output; only after those are modes compared.
    const server_kind kind = r.server.kind;
    if (shot.left < 0)
        return "no picture";
    if (!compositor.empty())
        return compositor;
    if (kind == server_kind::xwayland || kind == server_kind::xwayland_rootful ||
        kind == server_kind::gnome || kind == server_kind::gnome_shell)
        return "the window at " + std::to_string(shot.left) + "," + std::to_string(shot.top) +
               " of the X screen (no output to look at)";
    // On the switching Xorg, a mode other than the picture's size while the program runs means the
    // switch was undone.
    if (kind == server_kind::xorg &&
        (during.width != picture_width || during.height != picture_height))
        return "the switch undone at once by the window manager, picture at " +
               std::to_string(shot.left) + "," + std::to_string(shot.top) +
               " of the first monitor, black around it";
    // Otherwise a mode different from the desktop's is a switch; e.g. a 1024x768 desktop running
    // at 640x480 on two lit monitors gives 'every monitor switched to 640x480, picture at'
    // followed by the screenshot's corner.
    if (during.width != desktop.width || during.height != desktop.height)
        return std::string(monitors_lit > 1 ? "every monitor " : "") + "switched to " +
               size(during) + ", picture at " + std::to_string(shot.left) + "," +
               std::to_string(shot.top);
    // With the mode unchanged, a desktop already of the picture's size is filled and any other
    // shows the picture centred.
    if (desktop.width == picture_width && desktop.height == picture_height)
        return "the whole screen";
    return "centred at " + std::to_string(shot.left) + "," + std::to_string(shot.top) +
           ", black around it";
}

// how the compositor shows the picture on its own desktop
std::string on_compositor(Display *outer, Display *inner, const server_setup &setup)
{
    // flashed, set by the wait, selects the leading note in the result.
    bool flashed;
    if (!wait_for_compositor_picture(outer, inner, setup.width, setup.height, flashed))
        return "not shown on the compositor's desktop";
    const desktop_view view = look_at_desktop(outer, setup.width, setup.height);
    const std::string note = flashed ? "shown only once another client maps a window; then " : "";
    // The black extent counts as scaled only when it is more than 30 pixels wider than the
    // picture, so a narrow border does not.
    return note + (view.black_extent.width > picture_width + 30 ? "scaled" : "not scaled") +
           ", the picture fills " + size(view.black_extent) + " of the compositor's desktop";
}

// the program started, once its first stamp shows
bool start(session &run)
{
    // Only a runtime_error from start_stamping turns into false, which run_row prints as no cube;
    // other exceptions reach main and stop the table.
    try {
        run.child = start_stamping(run.server, program);
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

void run_row(const row &r, const std::string &exe, const std::string &no_wine)
{
    const std::string &label = r.label;
    // A Wine row with no exe is printed as not run when --no-wine gave a reason, and left out of
    // the table otherwise.
    if (r.wine && exe.empty()) {
        if (!no_wine.empty())
            std::printf("| %s | not run: %s | | | | |\n", label.c_str(), no_wine.c_str());
        return;
    }
    // A non-empty reason from cannot_run skips the row before any session is started.
    const std::string why = cannot_run(r.server);
    if (!why.empty()) {
        std::printf("| %s | not run: %s | | | | |\n", label.c_str(), why.c_str());
        return;
    }
    session run(r.server);
    Display *display = run.server.display;
    // Desktop size, monitor layout and window places are read before the program starts, so the
    // last column can compare the desktop after it ends with them.
    const mode desktop = screen_size(display);
    const std::string layout = monitor_layout(display);
    const std::vector<std::string> windows = window_places(run.server);
    // a person's hand is on the compositor's window before it starts
    if (run.server.input != display)
        move_pointer_to(run.server.input, r.server.width - 24, r.server.height - 68);
    // wine may show its window white before the first cube
    if (r.wine)
        run.child = spawn_wine(exe, run.server.name);
    // Wine rows were spawned just above and count as started once red shows, waiting up to 120;
    // other rows go through start, and either failure prints the desktop size and no cube.
    if (r.wine ? !wait_for_red(display, 120) : !start(run)) {
        std::printf("| %s | %s | no cube on the screen | | | |\n", label.c_str(),
                    size(desktop).c_str());
        return;
    }
    // These are read while the program runs: the mode, the lit monitors, the picture's place,
    // whatever covers it after up to 2, and, with a compositor, how it shows the picture.
    const mode during = current_mode(display);
    const size_t monitors_lit = lit_monitors(display).size();
    const screenshot shot = read_picture(display);
    const std::string over = wait_for_nothing_over_picture(display, 2);
    const std::string compositor = run.server.input != display
                                       ? on_compositor(run.server.input, display, r.server)
                                       : std::string();
    // Wine rows match against the msvcrt_positions sequence and the rest against glibc_positions,
    // each asking for 4800 positions; any count of 0 or more means the screen equals the model.
    const auto positions = r.wine ? msvcrt_positions(20 * 240) : glibc_positions(20 * 240);
    double when;
    const bool equal = stamps_on_screen(display, positions, when) >= 0;
    // a real seat may take the first move as the compositor's hand-over
    int moves = 0, status = -1;
    // Up to three one-pixel nudges, each followed by a wait of up to 20 under Wine or 5 otherwise;
    // moves keeps how many were made, and status stays -1 if none ended the program.
    while (status == -1 && moves < 3) {
        nudge_pointer(run.server, 1, 0);
        ++moves;
        status = wait_exit(run.child, r.wine ? 20 : 5);
    }
    const mode after = screen_size(display);
    // An unchanged layout adds text only when more than one monitor was lit; any change is
    // reported.
    const std::string monitors_after =
        monitor_layout(display) == layout ? (monitors_lit > 1 ? ", every monitor in its place" : "")
                                          : ", monitors not as they were";
    const std::vector<std::string> windows_after = wait_for_window_places(run.server, windows, 5);
    // Window places are compared only when there were any before the start, after waiting up to 5
    // for them to return.
    const std::string windows_seen = windows.empty()            ? ""
                                     : windows_after == windows ? ", every window in its place"
                                                                : ", windows moved";
    // Clean means a normal exit with status 0; a status of -1 or an end by a signal both count as
    // not ending it.
    const bool clean = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // One Markdown row: the covered-by note is appended to what the user sees, and the last column
    // joins the size after the run with the monitor and window notes.
    std::printf("| %s | %s | %s | %s | %s | %s |\n", label.c_str(), size(desktop).c_str(),
                (seen(r, desktop, during, shot, compositor, monitors_lit) +
                 (over.empty() ? "" : "; covered by " + over))
                    .c_str(),
                equal ? "equals the model" : "differs",
                clean ? (moves == 1 ? "ends it, status 0" : "the second ends it, status 0")
                      : "does not end it",
                (size(after) + monitors_after + windows_seen).c_str());
}

// Printed once before the table header; its trailing blank line separates the text from the table.
const char intro[] = R"(# What a user sees on each server

cubesaver needs an X display that can show 640×480: a screen of 16 or 24 bits of at least that
size. `script/servers` wrote this page from one run of the program on each kind of server and
desktop the test suite runs, each a private server of its own; the Windows .exe runs under Wine.
Xorg's dummy driver is rebuilt to switch modes as real drivers do.

)";

// Printed after the last row, and only when no exception stopped the table.
const char notes[] = R"(
A move is any motion a device reports on the pointer's axes (XInput2 raw events), even where the
pointer can go no further, at an edge or a corner, so a one-pixel move ends it wherever the pointer
was when it started. A change of place that no device reported is the server's (a compositor
handing its pointer over) and only moves the snapshot. Under Xwayland with a real seat, one case
cannot be told apart with Allegro 4: when the first move of the mouse is also what brings the
compositor's pointer to the program's window, Xwayland puts the X pointer where the compositor's
is and sends no device motion. sway, KWin and GNOME's mutter hand the pointer over only on the
first move after the window appears, so there the second move ends it. Under GNOME Shell the
moves this page makes through RemoteDesktop reach the shell and never the X window; there, by
hand, the second to fourth move ended it.

With a window manager, the switch to 640×480 makes it do what it does for any smaller screen: i3
re-creates its bar at the bottom of the 640×480; openbox, xfwm4, mutter and KWin pull windows into
it, some stacked above everything. The program keeps its picture whole: whenever a window that a
window manager stacks (a managed window, a dock or bar, i3's frames) comes over the picture, it
raises its own window again, at most five times a second, taking no focus. It never raises over
another client's own override-redirect window, such as a locker, a menu or an on-screen keyboard.
When it ends it puts the monitors back, waits until the window manager has done moving windows
(150 ms with no window or panel changing, 800 ms at most), and then asks it, as a pager does
(`_NET_MOVERESIZE_WINDOW`, for the frame's corner where the window manager says its frame), to
put back each window still away from its place. Cinnamon's muffin now and then undoes the switch
at once, and i3 over two monitors keeps the second monitor's workspace on the first (the README's
"What some desktops do besides").
)";

} // namespace

int main(int argc, char **argv)
{
    std::string exe, no_wine;
    // Either flag takes exactly one value and no other arguments; with no arguments the Wine rows
    // are left out silently, and anything else prints usage and returns 2.
    if (argc == 3 && std::strcmp(argv[1], "--exe") == 0)
        exe = argv[2];
    else if (argc == 3 && std::strcmp(argv[1], "--no-wine") == 0)
        no_wine = argv[2];
    else if (argc != 1) {
        std::fprintf(stderr, "usage: servers [--exe cubesaver.exe | --no-wine WHY]\n");
        return 2;
    }
    std::printf("%s| server | desktop | what the user sees | picture | a 1-pixel move | "
                "desktop after |\n|---|---|---|---|---|---|\n",
                intro);
    // rows() is built once; the first exception from any row ends the whole table, printing the
    // reason and returning 1.
    try {
        for (const row &r : rows())
            run_row(r, exe, no_wine);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "servers: %s\n", e.what());
        return 1;
    }
    std::printf("%s", notes);
}
