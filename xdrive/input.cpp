// a person's hand: the pointer, keys and buttons through XTest, and other clients
#include "internal.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <stdexcept>

using namespace xdrive_internal;

// Reads the server's pointer acceleration as numerator, denominator and threshold, in the order
// set_pointer_control takes them back.
std::vector<int> pointer_control(Display *display)
{
    int numerator, denominator, threshold;
    XGetPointerControl(display, &numerator, &denominator, &threshold);
    return {numerator, denominator, threshold};
}

void set_pointer_control(Display *display, int numerator, int denominator, int threshold)
{
    // Both flags are True, so the acceleration and the threshold change together; XSync makes sure
    // the server has them before the caller moves the pointer.
    XChangePointerControl(display, True, True, numerator, denominator, threshold);
    XSync(display, False);
}

void move_pointer_to(Display *display, int x, int y)
{
    // XTest motion to an absolute place on the default screen, as the device itself would send it;
    // the sync makes it land before return.
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XSync(display, False);
}

void nudge_pointer(Display *display, int dx, int dy)
{
    // Moves by dx, dy from wherever the pointer is, so the result depends on the server's
    // acceleration settings.
    XTestFakeRelativeMotionEvent(display, dx, dy, CurrentTime);
    XSync(display, False);
}

void warp_pointer(Display *display, int x, int y)
{
    // A client's warp to x, y on the root window, whatever window the pointer is in, rather than
    // motion from a device through XTest.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
    XSync(display, False);
}

namespace
{

// presses, holds a moment as a person does, and lets go
void hold(Display *display, const std::function<void(Bool)> &press)
{
    // The press is called with True for down and False for up; syncing after each makes the server
    // see the 0.1 second hold between them.
    press(True);
    XSync(display, False);
    sleep_seconds(0.1);
    press(False);
    XSync(display, False);
}

} // namespace

void hold_keys(Display *display, const std::vector<std::string> &keys)
{
    for (const auto &key : keys) {
        // Each key is pressed and released before the next, so a list such as {"a", "Return"}
        // types in order rather than as a chord.
        const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
        hold(display, [&](Bool down) { XTestFakeKeyEvent(display, code, down, CurrentTime); });
    }
}

void hold_buttons(Display *display, const std::vector<unsigned> &buttons)
{
    // X button numbers, held one after another.
    for (unsigned button : buttons)
        hold(display, [&](Bool down) { XTestFakeButtonEvent(display, button, down, CurrentTime); });
}

presses count_presses(const std::string &name, const std::function<void()> &act, int expected)
{
    Display *display = open_display(name);
    // The client asks for 2.2 before it selects events; a server without the extension or without
    // a version answer throws.
    int opcode, event, error, major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        XCloseDisplay(display);
        throw std::runtime_error(name + " has no XInput 2.2");
    }
    // raw events reach a client of 2.1 or later even while another holds a grab
    unsigned char bits[XIMaskLen(XI_RawButtonPress)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask = {XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Discarding the queue drops any events from before act, so only presses caused by act count.
    XSync(display, True);
    act();
    // a nested compositor passes them on in its own time, or never
    presses seen;
    const auto all_seen = [&] {
        XSync(display, False);
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode)
                continue;
            // For example, expected 2 with hold_keys({"a", "Return"}) stops once two raw key
            // presses have arrived.
            seen.keys += e.xcookie.evtype == XI_RawKeyPress;
            seen.buttons += e.xcookie.evtype == XI_RawButtonPress;
        }
        return seen.keys + seen.buttons >= expected;
    };
    // The counts are returned whether or not all arrived within 2 seconds; comparing them is left
    // to the caller.
    wait_until(all_seen, 2, 0.01);
    XCloseDisplay(display);
    return seen;
}

namespace
{

// the intruder's own loop, in a child process of its own; it writes to shown
// once its window is on the screen
[[noreturn]] void run_intruder(const std::string &name, intruder who, int x, int y, int shown)
{
    Display *display = XOpenDisplay(name.c_str());
    // Exiting before writing closes the pipe, so the parent's read gets no byte and throws.
    if (!display)
        _exit(1);
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    // Popups are override-redirect, so no window manager frames or places them; the other kinds
    // are managed windows.
    attributes.override_redirect = who == intruder::popup || who == intruder::raising_popup;
    attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
    // window_beside is 40 by 40, every other kind 200 by 200.
    const int size = who == intruder::window_beside ? 40 : 200;
    const Window window =
        XCreateWindow(display, root, x, y, size, size, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XStoreName(display, window, "intruder");
    const bool raising = who == intruder::raising_window || who == intruder::raising_popup;
    // Only the raising kinds watch the root. The others get no events, so their loop blocks in
    // XNextEvent and keeps the window up until the process is ended.
    if (raising)
        XSelectInput(display, root, SubstructureNotifyMask);
    XMapRaised(display, window);
    XSync(display, False);
    if (write(shown, "", 1) != 1)
        _exit(1);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        // back on top on every change of the stacking but its own
        if (event.type == ConfigureNotify && event.xconfigure.window != window) {
            XRaiseWindow(display, window);
            XFlush(display);
        }
    }
}

} // namespace

process start_intruder(const std::string &name, intruder who, int x, int y)
{
    int shown[2];
    if (pipe(shown) != 0)
        throw std::runtime_error("pipe failed");
    process child;
    child.pid = fork();
    if (child.pid == 0)
        run_intruder(name, who, x, y, shown[1]);
    // With its own write end closed, the parent's read returns 0 if the child dies without
    // writing, rather than blocking.
    close(shown[1]);
    char byte;
    const bool mapped = read(shown[0], &byte, 1) == 1;
    close(shown[0]);
    if (!mapped)
        throw std::runtime_error("the other client could not show its window");
    // The child keeps running; ending it is the caller's part.
    return child;
}

process move_away_once_back(const std::string &name, unsigned long window, int x, int y, int dx,
                            int dy)
{
    process child;
    child.pid = fork();
    // The parent gets the pid at once; everything below runs only in the child.
    if (child.pid != 0)
        return child;
    Display *display = XOpenDisplay(name.c_str());
    // Polls every 5 ms and exits once it has moved the window; if the display does not open, it
    // exits at once.
    for (bool back = false; display && !back;) {
        Window root, under;
        int left, top;
        unsigned width, height, border, depth;
        // XGetGeometry's left and top are relative to the parent, which may be a frame, so
        // XTranslateCoordinates overwrites them with root coordinates. For example, x 100, y 100,
        // dx 50, dy 0: once the window is back at (100, 100), it goes to (150, 100).
        back =
            XGetGeometry(display, window, &root, &left, &top, &width, &height, &border, &depth) &&
            XTranslateCoordinates(display, window, root, 0, 0, &left, &top, &under) && left == x &&
            top == y;
        if (back)
            XMoveWindow(display, window, x + dx, y + dy);
        XSync(display, False);
        usleep(5000);
    }
    _exit(0);
}

int count_raises(const std::string &name, double seconds, const std::function<void()> &act)
{
    Display *display = open_display(name);
    const Window own = program_top_level(display);
    // Selected before act runs, so every change that act causes is reported.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    act();
    int raises = 0;
    // Polls every 5 ms rather than blocking in XNextEvent, so the time limit holds even when no
    // event comes.
    for (const double end = now_seconds() + seconds; now_seconds() < end;) {
        if (!XPending(display)) {
            sleep_seconds(0.005);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        // Each ConfigureNotify of the program's window counts: a move or a resize as well as a
        // restack.
        raises += event.type == ConfigureNotify && event.xconfigure.window == own;
    }
    XCloseDisplay(display);
    return raises;
}

// The grab lasts as long as the returned connection does; close_display ends both.
Display *grab_keyboard(const std::string &name)
{
    Display *display = open_display(name);
    if (XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                      CurrentTime) != GrabSuccess)
        throw std::runtime_error("cannot grab the keyboard of " + name);
    XSync(display, False);
    return display;
}

// Both grabs or neither: when the pointer grab fails, the keyboard grab is released and false
// returned.
bool grab_keyboard_and_pointer(Display *display)
{
    const Window root = DefaultRootWindow(display);
    if (XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) !=
        GrabSuccess)
        return false;
    // An event mask of 0 holds the pointer without reporting any of its events.
    if (XGrabPointer(display, root, False, 0, GrabModeAsync, GrabModeAsync, None, None,
                     CurrentTime) == GrabSuccess)
        return true;
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return false;
}

bool keyboard_held_elsewhere(Display *display)
{
    // A probe: a grab that succeeds is released at once. Only AlreadyGrabbed or GrabFrozen count
    // as held elsewhere; GrabNotViewable, for example, gives false.
    const int result = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
    if (result == GrabSuccess)
        XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return result == AlreadyGrabbed || result == GrabFrozen;
}

bool pointer_held_elsewhere(Display *display)
{
    const int result = XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime);
    if (result == GrabSuccess)
        XUngrabPointer(display, CurrentTime);
    XSync(display, False);
    return result == AlreadyGrabbed || result == GrabFrozen;
}

Display *open_connection(const std::string &name)
{
    return open_display(name);
}

void close_display(Display *display)
{
    XCloseDisplay(display);
}

namespace
{

// a button's evdev code, as RemoteDesktop takes it
int evdev_button(unsigned button)
{
    constexpr int left = 0x110, right = 0x111, middle = 0x112;
    // Any button other than 1 or 2 is sent as right; for example, 3 gives 0x111, and so do 4 and
    // 5.
    return button == 1 ? left : button == 2 ? middle : right;
}

void tell_hand(const xserver &server, const std::string &request)
{
    tell_helper(server.hand, request, "mutter's RemoteDesktop");
}

void hold_by_hand(const xserver &server, const std::string &kind, unsigned long code)
{
    // The same 0.1 second hold as the XTest path: "kind code 1", then "kind code 0".
    tell_hand(server, kind + " " + std::to_string(code) + " 1");
    sleep_seconds(0.1);
    tell_hand(server, kind + " " + std::to_string(code) + " 0");
}

} // namespace

void nudge_pointer(const xserver &server, int dx, int dy)
{
    // A hand with no input descriptor means no RemoteDesktop helper was started, so the XTest
    // connection in server.input is used instead.
    if (server.hand.in < 0)
        return nudge_pointer(server.input, dx, dy);
    tell_hand(server, "motion " + std::to_string(dx) + " " + std::to_string(dy));
}

void hold_keys(const xserver &server, const std::vector<std::string> &keys)
{
    if (server.hand.in < 0)
        return hold_keys(server.input, keys);
    for (const auto &key : keys)
        hold_by_hand(server, "keysym", XStringToKeysym(key.c_str()));
}

void hold_buttons(const xserver &server, const std::vector<unsigned> &buttons)
{
    if (server.hand.in < 0)
        return hold_buttons(server.input, buttons);
    for (unsigned button : buttons)
        hold_by_hand(server, "button", evdev_button(button));
}
