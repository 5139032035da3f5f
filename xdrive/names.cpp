// the names that cases and tables are called by: a table an enum, each value
// beside its name, so that no value can take another's name
#include "xdrive.h"

#include <stdexcept>
#include <utility>

namespace
{

template <typename value, size_t count>
const char *name_in(const std::pair<value, const char *> (&names)[count], value v)
{
    for (const auto &[known, name] : names)
        if (known == v)
            return name;
    throw std::logic_error("a value without a name");
}

constexpr std::pair<server_kind, const char *> server_kinds[] = {
    {server_kind::xvfb, "xvfb"},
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

constexpr std::pair<monitors, const char *> layouts[] = {
    {monitors::one, ""},
    {monitors::side_by_side, "two_side_by_side"},
    {monitors::offset, "two_offset"},
    {monitors::portrait, "portrait"},
    {monitors::scaled, "scaled"},
    {monitors::portrait_and_scaled, "portrait_and_scaled"},
    {monitors::portrait_first, "portrait_first"}};

constexpr std::pair<window_manager, const char *> window_managers[] = {
    {window_manager::none, ""},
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

constexpr std::pair<intruder, const char *> intruders[] = {
    {intruder::none, ""},
    {intruder::window, "window"},
    {intruder::popup, "popup"},
    {intruder::raising_window, "raising_window"},
    {intruder::raising_popup, "raising_popup"},
    {intruder::window_beside, "window_beside"}};

constexpr std::pair<locker, const char *> lockers[] = {
    {locker::i3lock, "i3lock"},
    {locker::slock, "slock"},
    {locker::xsecurelock, "xsecurelock"},
    {locker::xscreensaver, "xscreensaver"},
    {locker::kscreenlocker, "kscreenlocker"},
    {locker::mate_screensaver, "mate_screensaver"},
    {locker::light_locker, "light_locker"},
    {locker::cinnamon_screensaver, "cinnamon_screensaver"}};

constexpr std::pair<lock_trigger, const char *> triggers[] = {
    {lock_trigger::session_lock, "session_lock"},
    {lock_trigger::sleep, "sleep"},
    {lock_trigger::screen_saver, "screen_saver"},
    {lock_trigger::notifier, "as_notifier"},
    {lock_trigger::direct, "direct"},
    {lock_trigger::idle, "idle"}};

constexpr std::pair<logind_news, const char *> logind_news_names[] = {
    {logind_news::lock, "lock"},
    {logind_news::locked_hint, "locked_hint"},
    {logind_news::other_lock, "another_sessions_lock"},
    {logind_news::other_locked_hint, "another_sessions_locked_hint"},
    {logind_news::sleep, "sleep"},
    {logind_news::wake, "wake_up"}};

constexpr std::pair<recipe, const char *> recipes[] = {
    {recipe::xautolock, "xautolock"}, {recipe::xss_lock, "xss_lock"}, {recipe::i3, "i3"}};

} // namespace

const char *name_of(server_kind kind)
{
    return name_in(server_kinds, kind);
}

const char *name_of(monitors layout)
{
    return name_in(layouts, layout);
}

const char *name_of(window_manager wm)
{
    return name_in(window_managers, wm);
}

const char *name_of(intruder who)
{
    return name_in(intruders, who);
}

const char *name_of(locker with)
{
    return name_in(lockers, with);
}

const char *name_of(lock_trigger trigger)
{
    return name_in(triggers, trigger);
}

const char *name_of(logind_news news)
{
    return name_in(logind_news_names, news);
}

const char *name_of(recipe which)
{
    return name_in(recipes, which);
}

std::string describe(const server_setup &setup)
{
    const auto part = [](const char *name) {
        return *name ? std::string("_") + name : std::string();
    };
    return std::string(name_of(setup.kind)) + "_" + std::to_string(setup.width) + "x" +
           std::to_string(setup.height) + "x" + std::to_string(setup.depth) +
           part(name_of(setup.layout)) + part(name_of(setup.wm)) +
           (setup.lock_after ? "_locking_after_" + std::to_string(setup.lock_after) + "s" : "");
}
