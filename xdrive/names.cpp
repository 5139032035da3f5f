// the names that cases and tables are called by: a table an enum, each value
// beside its name, so that no value can take another's name; and every kind of
// server and desktop once
#include "xdrive.h"

#include <stdexcept>

namespace
{

// A value paired with the text it is known by; every table below is an array of these, and entry
// matches on known.
template <typename value> struct named {
    value known;
    const char *name;
};

// Finds v by a linear scan in table order, so if a value were listed twice the first pair would
// win; the array size comes from the template, so no table needs a separate count.
template <typename value, size_t count>
const named<value> &entry(const named<value> (&table)[count], value v)
{
    for (const named<value> &e : table)
        if (e.known == v)
            return e;
    // A value missing from its table is a programming mistake, not a runtime condition, so no
    // name_of ever returns null for an unlisted value; it throws std::logic_error instead.
    throw std::logic_error("a value without a name");
}

// These strings become the leading part of every name describe builds, so changing one renames
// every setup of that kind.
constexpr named<server_kind> server_kinds[] = {{server_kind::xvfb, "xvfb"},
                                               {server_kind::xorg, "xorg"},
                                               {server_kind::xorg_no_640, "xorg_no_640"},
                                               {server_kind::xwayland, "xwayland"},
                                               {server_kind::xwayland_seat, "xwayland_seat"},
                                               {server_kind::xwayland_rootful, "xwayland_rootful"},
                                               {server_kind::sway, "sway"},
                                               {server_kind::kwin, "kwin"},
                                               {server_kind::gnome, "gnome"},
                                               {server_kind::gnome_shell, "gnome_shell"},
                                               {server_kind::plasma_wayland, "plasma_wayland"}};

// monitors::one maps to the empty string, so describe leaves the layout out for a single monitor
// instead of adding a bare underscore.
constexpr named<monitors> layouts[] = {{monitors::one, ""},
                                       {monitors::side_by_side, "two_side_by_side"},
                                       {monitors::offset, "two_offset"},
                                       {monitors::portrait, "portrait"},
                                       {monitors::scaled, "scaled"},
                                       {monitors::portrait_and_scaled, "portrait_and_scaled"},
                                       {monitors::portrait_first, "portrait_first"}};

// window_manager::none is empty for the same reason; several names differ from their enumerators
// (openbox is "openbox_picom", kwin is "kwin_x11"), so text must come from here, not from the
// enum's spelling.
constexpr named<window_manager> window_managers[] = {{window_manager::none, ""},
                                                     {window_manager::xfwm4, "xfwm4"},
                                                     {window_manager::openbox, "openbox_picom"},
                                                     {window_manager::i3, "i3"},
                                                     {window_manager::mutter, "mutter"},
                                                     {window_manager::kwin, "kwin_x11"},
                                                     {window_manager::mate, "mate"},
                                                     {window_manager::lxqt, "lxqt"},
                                                     {window_manager::cinnamon, "cinnamon"},
                                                     {window_manager::plasma, "plasma"},
                                                     {window_manager::xfce, "xfce"}};

// intruder::none is also empty, so a caller joining names gets nothing for it.
constexpr named<intruder> intruders[] = {{intruder::none, ""},
                                         {intruder::window, "window"},
                                         {intruder::popup, "popup"},
                                         {intruder::raising_window, "raising_window"},
                                         {intruder::raising_popup, "raising_popup"},
                                         {intruder::window_beside, "window_beside"}};

constexpr named<locker> lockers[] = {{locker::i3lock, "i3lock"},
                                     {locker::slock, "slock"},
                                     {locker::xsecurelock, "xsecurelock"},
                                     {locker::xscreensaver, "xscreensaver"},
                                     {locker::kscreenlocker, "kscreenlocker"},
                                     {locker::mate_screensaver, "mate_screensaver"},
                                     {locker::light_locker, "light_locker"},
                                     {locker::cinnamon_screensaver, "cinnamon_screensaver"}};

constexpr named<lock_trigger> triggers[] = {{lock_trigger::session_lock, "session_lock"},
                                            {lock_trigger::sleep, "sleep"},
                                            {lock_trigger::screen_saver, "screen_saver"},
                                            {lock_trigger::direct, "direct"},
                                            {lock_trigger::idle, "idle"}};

// These names differ from their enumerators too: other_lock is "another_sessions_lock" and wake is
// "wake_up".
constexpr named<logind_news> logind_news_names[] = {
    {logind_news::lock, "lock"},
    {logind_news::locked_hint, "locked_hint"},
    {logind_news::other_lock, "another_sessions_lock"},
    {logind_news::other_locked_hint, "another_sessions_locked_hint"},
    {logind_news::sleep, "sleep"},
    {logind_news::wake, "wake_up"}};

constexpr named<recipe> recipes[] = {
    {recipe::xautolock, "xautolock"}, {recipe::xss_lock, "xss_lock"}, {recipe::i3, "i3"}};

} // namespace

// Each name_of overload passes its own table to entry and returns the stored pointer, which points
// to a string literal and so stays valid for the whole run.
const char *name_of(server_kind kind)
{
    return entry(server_kinds, kind).name;
}

const char *name_of(monitors layout)
{
    return entry(layouts, layout).name;
}

const char *name_of(window_manager wm)
{
    return entry(window_managers, wm).name;
}

const char *name_of(intruder who)
{
    return entry(intruders, who).name;
}

const char *name_of(locker with)
{
    return entry(lockers, with).name;
}

const char *name_of(lock_trigger trigger)
{
    return entry(triggers, trigger).name;
}

const char *name_of(logind_news news)
{
    return entry(logind_news_names, news).name;
}

const char *name_of(recipe which)
{
    return entry(recipes, which).name;
}

// Joins kind, size and depth, then any non-empty layout and window manager, then the lock delay;
// for example xorg at 1024x768x24 with two_side_by_side, no window manager and lock_after 0 gives
// "xorg_1024x768x24_two_side_by_side", and lock_after 5 would add "_locking_after_5s".
std::string describe(const server_setup &setup)
{
    const auto part = [](const char *name) {
        // An empty name (one monitor, no window manager) adds nothing at all, not even the
        // separator.
        return *name ? std::string("_") + name : std::string();
    };
    // lock_after is tested as a number, so zero leaves the locking part out entirely.
    return std::string(name_of(setup.kind)) + "_" + std::to_string(setup.width) + "x" +
           std::to_string(setup.height) + "x" + std::to_string(setup.depth) +
           part(name_of(setup.layout)) + part(name_of(setup.wm)) +
           (setup.lock_after ? "_locking_after_" + std::to_string(setup.lock_after) + "s" : "");
}

// The list is built once, on the first call (a function-local static), and every call returns a
// reference to that same vector.
const std::vector<known_server> &known_servers()
{
    static const std::vector<known_server> all{
        xvfb_640,      xvfb_1024,     xorg_24,         xorg_two,      xorg_portrait,
        xorg_scaled,   xorg_no_640,   xwayland,        xwayland_seat, xwayland_rootful,
        sway,          kwin,          gnome,           gnome_shell,   plasma_wayland,
        xvfb_openbox,  xvfb_i3,       xorg_xfwm4,      xorg_openbox,  xorg_two_openbox,
        xorg_i3,       xorg_two_i3,   xorg_two_mutter, xorg_kwin,     xorg_two_mate,
        xorg_two_lxqt, xorg_cinnamon, xorg_plasma,     xorg_xfce};
    return all;
}
