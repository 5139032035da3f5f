// cubesaver run for real on X servers of every kind people use: its picture,
// how it ends, how it stops on a signal and how it fails. Cases instantiated
// as quick need no desktop session and no Wayland compositor
#include "xdrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

// gtest names a parameter by the printer beside its type
void PrintTo(logind_news news, std::ostream *out)
{
    *out << name_of(news);
}

namespace
{

const std::string cubesaver_path = CUBESAVER_PATH;
constexpr double stamps_per_second = 120;

const char second_copy_line[] = "cubesaver: already running on this display\n";
const char lost_connection_line[] =
    "cubesaver: lost its connection to the X server: another client closed it\n";

// a server and what a case does to it first
struct screen_case {
    known_server server;
    // where the pointer is before the program starts, on the input screen
    int pointer_x = -1;
    int pointer_y = -1;
    // another client shrinks the screen to the switched monitors while it
    // runs, as a window manager with a monitor configuration of its own does
    bool screen_shrunk = false;
    // another client's window over or beside the picture
    intruder who = intruder::none;
};

constexpr bool shrunk_while_it_runs = true;

void PrintTo(const screen_case &c, std::ostream *out)
{
    *out << describe(c.server.setup);
    if (c.pointer_x >= 0)
        *out << "_from_" << c.pointer_x << "_" << c.pointer_y;
    if (c.screen_shrunk)
        *out << "_screen_shrunk";
    if (c.who != intruder::none)
        *out << "_with_" << name_of(c.who);
}

// a case on a server that tries one thing, named after both
template <typename thing> struct trying {
    screen_case where;
    thing what;
};

template <typename thing> void PrintTo(const trying<thing> &c, std::ostream *out)
{
    PrintTo(c.where, out);
    *out << "_";
    PrintTo(c.what, out);
}

const server_setup &server_of(const screen_case &c)
{
    return c.server.setup;
}

template <typename thing> const server_setup &server_of(const trying<thing> &c)
{
    return c.where.server.setup;
}

// a case is skipped, saying why, where its server cannot run
template <typename param> class on_server : public testing::TestWithParam<param>
{
  protected:
    void SetUp() override
    {
        const std::string why = cannot_run(server_of(this->GetParam()));
        if (!why.empty())
            GTEST_SKIP() << why;
    }
};

// what the program must give back: the mode, every monitor's place, the
// pointer acceleration and every window's place
struct desktop {
    mode size{};
    std::string layout;
    std::vector<int> acceleration;
    std::vector<std::string> windows;
};

desktop desktop_now(const xserver &server)
{
    Display *display = server.display;
    return {current_mode(display), monitor_layout(display), pointer_control(display),
            window_places(server)};
}

// the desktop before a start, with an unusual acceleration, which the library
// changes while it runs
desktop prepare_desktop(const xserver &server)
{
    set_pointer_control(server.display, 7, 2, 4);
    return desktop_now(server);
}

// the monitors within 2 s, as the guardian puts them back after the end, and
// the window gone, which the server may close a moment after the process
void expect_desktop(const xserver &server, const known_server &kind, const desktop &before)
{
    desktop now;
    bool shown = true;
    wait_until(
        [&] {
            now = desktop_now(server);
            shown = program_window_shown(server.display);
            return now.size.width == before.size.width && now.size.height == before.size.height &&
                   now.layout == before.layout && now.acceleration == before.acceleration && !shown;
        },
        2);
    EXPECT_EQ(now.size.width, before.size.width);
    EXPECT_EQ(now.size.height, before.size.height);
    EXPECT_EQ(now.layout, before.layout);
    EXPECT_EQ(now.acceleration, before.acceleration);
    EXPECT_FALSE(shown) << "its window is still shown";
    if (!(kind.quirks & places_late)) {
        EXPECT_EQ(wait_for_window_places(server, before.windows, 5), before.windows);
    }
}

// nothing of it outlives it: the server lets go of the screen image's shared
// memory a moment after the process ends
void expect_no_shared_memory_left(pid_t program)
{
    EXPECT_TRUE(wait_until([&] { return shared_memory_left(program) == 0; }, 2))
        << "its shared memory is left";
}

// the program on a server, past set-up, with the desktop as it was before
struct running : session {
    known_server kind;
    desktop before;
    explicit running(const screen_case &c, const std::vector<std::string> &args = {})
        : session(c.server.setup), kind(c.server)
    {
        if (c.pointer_x >= 0)
            move_pointer_to(server.input, c.pointer_x, c.pointer_y);
        before = prepare_desktop(server);
        child = start_stamping(server, cubesaver_path, args);
    }
    // the display as the program found it, and silence
    void expect_display_given_back()
    {
        expect_desktop(server, kind, before);
        EXPECT_EQ(read_file(child.out_path), "");
        EXPECT_EQ(read_file(child.err_path), "");
    }
};

// "cubesaver: <what failed>: <why>", one line, what failed starting so
testing::Matcher<std::string> failure_line(const std::string &what)
{
    return testing::AllOf(testing::StartsWith("cubesaver: " + what),
                          testing::MatchesRegex("cubesaver: [^:\n]+: [^\n]+\n"));
}

class picture : public on_server<screen_case>
{
};

// another client's window comes over the picture or beside it: the program
// raises its own over what a window manager stacks, seldom however often
// that comes back, never over another client's override-redirect window,
// and not at all while nothing covers the picture
void expect_stacking_with(const xserver &server, intruder who, const screenshot &shot)
{
    const bool beside = who == intruder::window_beside;
    process other;
    const auto show = [&] {
        other = start_intruder(server.name, who, beside ? shot.left - 60 : shot.left + 200,
                               beside ? shot.top - 50 : shot.top + 100);
    };
    const bool settles = who == intruder::window || who == intruder::window_beside;
    const int raises = count_raises(server.name, settles ? 1 : 3, show);
    testing::Test::RecordProperty("raises", raises);
    switch (who) {
    case intruder::window:
        EXPECT_EQ(wait_for_nothing_over_picture(server.display, 2), "") << "left under it";
        break;
    case intruder::popup:
    case intruder::raising_popup:
        EXPECT_LE(raises, 2) << "it fights another client's override-redirect window";
        EXPECT_NE(window_over_picture(server.display).find("\"intruder\""), std::string::npos)
            << "the other client's window is not left on top";
        break;
    case intruder::raising_window:
        EXPECT_GE(raises, 1) << "left under a window that raises itself";
        EXPECT_LE(raises, 16) << "raised more than five times a second";
        break;
    case intruder::window_beside:
        EXPECT_EQ(raises, 0) << "raised with nothing over the picture";
        break;
    case intruder::none:
        break;
    }
    kill_process(other);
}

// where the picture shows, as the server's case says
void expect_picture_place(running &run, const screenshot &shot)
{
    Display *display = run.server.display;
    const known_server &c = run.kind;
    const bool undone = (c.quirks & switch_undone) && monitor_layout(display) == run.before.layout;
    testing::Test::RecordProperty("switch_undone", undone);
    switch (c.picture) {
    case shown::switched:
        if (!undone) {
            EXPECT_EQ(current_mode(display).width, picture_width);
            EXPECT_EQ(current_mode(display).height, picture_height);
            // the driver carried the switch out on every monitor
            const auto lit = lit_monitors(display);
            EXPECT_EQ(lit.size(), c.setup.layout == monitors::one ? 1u : 2u);
            for (const std::string &monitor : lit)
                EXPECT_EQ(monitor, "640x480+0+0");
        }
        EXPECT_EQ(shot.left, 0);
        EXPECT_EQ(shot.top, 0);
        break;
    case shown::centred:
        EXPECT_EQ(shot.left, (c.setup.width - picture_width) / 2) << "not centred";
        EXPECT_EQ(shot.top, (c.setup.height - picture_height) / 2) << "not centred";
        break;
    case shown::anywhere:
        break;
    }
}

TEST_P(picture, equals_the_model_and_every_tick_becomes_a_stamp)
{
    running run(GetParam(), {"--help", "-q", "x y"});
    Display *display = run.server.display;
    const screenshot shot = read_picture(display);
    expect_picture_place(run, shot);

    // a bar or window a window manager puts above it after the switch goes
    // back under at once
    EXPECT_EQ(wait_for_nothing_over_picture(display, 2), "") << "stacked over the picture";

    const auto positions = glibc_positions(20 * 240);
    double t1, t2;
    const int k1 = least_lagging_stamps(display, positions, t1, stamps_per_second);
    // stopped, it misses ticks, which the timer then delivers at once
    kill(run.child.pid, SIGSTOP);
    sleep_seconds(1);
    kill(run.child.pid, SIGCONT);
    sleep_seconds(2);
    const int k2 = least_lagging_stamps(display, positions, t2, stamps_per_second);
    ASSERT_GE(k1, 0) << "the first pictures match no number of stamps";
    ASSERT_GT(k2, 0) << "the second pictures match no number of stamps";
    const double rate = (k2 - k1) / (t2 - t1);
    RecordProperty("stamps_per_second", std::to_string(rate));
    // a clock 5 % off, or ticks lost in the stop, fall well outside
    EXPECT_NEAR(rate, stamps_per_second, stamps_per_second * 0.02);

    // the match covers blocks cut off at both far edges
    bool right = false, bottom = false;
    for (int i = 0; i < k2; ++i) {
        right = right || positions[i].column > picture_width - 30;
        bottom = bottom || positions[i].row > picture_height - 30;
    }
    EXPECT_TRUE(right && bottom);

    if (GetParam().who != intruder::none)
        expect_stacking_with(run.server, GetParam().who, shot);
}

INSTANTIATE_TEST_SUITE_P(
    quick, picture,
    testing::Values(screen_case{xvfb_640}, screen_case{xvfb_larger}, screen_case{xorg_16},
                    screen_case{xorg_24}, screen_case{xorg_two},
                    screen_case{xvfb_larger, -1, -1, false, intruder::window},
                    screen_case{xvfb_larger, -1, -1, false, intruder::window_beside},
                    screen_case{xvfb_larger, -1, -1, false, intruder::raising_window},
                    screen_case{xvfb_larger, -1, -1, false, intruder::raising_popup}),
    testing::PrintToStringParamName());

INSTANTIATE_TEST_SUITE_P(
    more, picture,
    testing::Values(screen_case{xorg_offset}, screen_case{xorg_portrait}, screen_case{xorg_scaled},
                    screen_case{xorg_portrait_and_scaled}, screen_case{xorg_no_640},
                    screen_case{xwayland}, screen_case{xwayland_seat},
                    screen_case{xwayland_rootful}, screen_case{sway}, screen_case{kwin},
                    screen_case{gnome}, screen_case{gnome_shell}, screen_case{plasma_wayland},
                    screen_case{xvfb_openbox}, screen_case{xvfb_i3}, screen_case{xorg_xfwm4},
                    screen_case{xorg_openbox}, screen_case{xorg_two_openbox}, screen_case{xorg_i3},
                    screen_case{xorg_two_i3}, screen_case{xorg_two_mutter}, screen_case{xorg_kwin},
                    screen_case{xorg_mate}, screen_case{xorg_two_mate}, screen_case{xorg_lxqt},
                    screen_case{xorg_two_lxqt}, screen_case{xorg_cinnamon},
                    screen_case{xorg_two_cinnamon},
                    screen_case{xvfb_openbox, -1, -1, false, intruder::window},
                    screen_case{xorg_openbox, -1, -1, false, intruder::popup},
                    screen_case{xorg_two_openbox, -1, -1, false, intruder::raising_popup}),
    testing::PrintToStringParamName());

// a one-pixel move, one way
struct move {
    int dx;
    int dy;
    const char *name;
};
constexpr move moves[] = {{1, 0, "right"}, {-1, 0, "left"}, {0, 1, "down"}, {0, -1, "up"}};

void PrintTo(const move &m, std::ostream *out)
{
    *out << "moved_" << m.name;
}

class ending : public on_server<trying<move>>
{
};

TEST_P(ending, only_a_move_ends_it_one_pixel_any_way)
{
    const screen_case &c = GetParam().where;
    const move &by = GetParam().what;
    running run(c);
    if (c.screen_shrunk)
        set_screen_size(run.server.display, picture_width, picture_height);
    // another window makes a compositor repaint and hand over its pointer, a
    // move of the server's own
    flash_window(run.server.display);
    ASSERT_EQ(wait_exit(run.child, 0.5), -1) << "ended with no move";

    const pid_t program = run.child.pid;
    nudge_pointer(run.server, by.dx, by.dy);
    const int status = wait_exit(run.child, 5);
    ASSERT_NE(status, -1) << "still running after the move";
    EXPECT_PRED1(testing::ExitedWithCode(0), status);
    run.expect_display_given_back();
    expect_no_shared_memory_left(program);
}

// where the pointer may start, on each server
const std::vector<screen_case> quick_servers{screen_case{xvfb_larger, 799, 599},
                                             screen_case{xorg_24, 0, 0},
                                             screen_case{xvfb_640},
                                             screen_case{xorg_24, 1023, 767},
                                             screen_case{xorg_16, 1023, 0},
                                             screen_case{xorg_16, 0, 767},
                                             screen_case{xorg_two, 2047, 767},
                                             screen_case{xorg_two, 2047, 767, shrunk_while_it_runs},
                                             screen_case{xorg_24, 1023, 767, shrunk_while_it_runs}};

// GNOME Shell is not among them: a move through mutter's RemoteDesktop there
// reaches the shell's own stage, not the program's window
const std::vector<screen_case> more_servers{screen_case{xorg_offset, 1500, 800},
                                            screen_case{xorg_portrait, 1791, 1023},
                                            screen_case{xorg_scaled, 2559, 767},
                                            screen_case{xorg_portrait_and_scaled, 0, 1151},
                                            screen_case{xorg_portrait_first, 100, 900},
                                            screen_case{xorg_no_640, 1023, 767},
                                            screen_case{xwayland},
                                            screen_case{xwayland_seat, 1000, 700},
                                            screen_case{xwayland_rootful},
                                            screen_case{sway, 1000, 700},
                                            screen_case{kwin, 1000, 700},
                                            screen_case{gnome},
                                            screen_case{plasma_wayland, 1000, 700},
                                            screen_case{xvfb_openbox, 900, 700},
                                            screen_case{xorg_xfwm4, 1023, 767},
                                            screen_case{xorg_openbox, 800, 300},
                                            screen_case{xorg_two_openbox, 2047, 0},
                                            screen_case{xorg_i3, 1000, 700},
                                            screen_case{xorg_two_mutter, 1023, 700},
                                            screen_case{xorg_kwin, 1000, 700},
                                            screen_case{xorg_mate, 1000, 700},
                                            screen_case{xorg_two_mate, 1500, 300},
                                            screen_case{xorg_lxqt, 1000, 700},
                                            screen_case{xorg_two_lxqt, 1500, 300},
                                            screen_case{xorg_cinnamon, 1000, 700},
                                            screen_case{xorg_two_cinnamon, 1500, 300}};

// each start moves one way, the ways taken in turn, so that every way is
// tried on every kind of server and outward at an edge (from a right, left
// and lower edge on the switched Xorg, a right one on Xvfb), and down from
// the middle of Xvfb's screen, where the library knows the pointer's place
std::vector<trying<move>> moved_in_turn(const std::vector<screen_case> &servers)
{
    std::vector<trying<move>> cases;
    for (size_t i = 0; i < servers.size(); ++i)
        cases.push_back({servers[i], moves[i % std::size(moves)]});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(quick, ending, testing::ValuesIn(moved_in_turn(quick_servers)),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(more, ending, testing::ValuesIn(moved_in_turn(more_servers)),
                         testing::PrintToStringParamName());

class pressing : public on_server<screen_case>
{
};

// only where a person's presses reach the X server while it runs can this
// fail; weston and KWin keep the keys, sway the buttons. One server serves
// both kinds, a start each, the desktop back as it was between them
TEST_P(pressing, keys_and_buttons_do_nothing)
{
    running run(GetParam());
    int reached_any = 0;
    for (const bool keys : {true, false}) {
        SCOPED_TRACE(keys ? "keys" : "buttons");
        if (!keys) {
            kill_process(run.child);
            run.child = start_stamping(run.server, cubesaver_path);
        }
        const presses seen = count_presses(
            run.server.name,
            [&] {
                if (keys)
                    hold_keys(run.server, {"Escape", "q", "space", "Return"});
                else
                    hold_buttons(run.server, {1, 2, 3});
            },
            keys ? 4 : 3);
        const int reached = keys ? seen.keys : seen.buttons;
        RecordProperty(keys ? "keys_reached" : "buttons_reached", reached);
        reached_any += reached;
        EXPECT_EQ(wait_exit(run.child, 0.5), -1) << "ended on a press";
        kill(run.child.pid, SIGTERM);
        EXPECT_PRED1(testing::KilledBySignal(SIGTERM), wait_exit(run.child, 5));
        expect_desktop(run.server, run.kind, run.before);
    }
    if (reached_any == 0)
        GTEST_SKIP() << "no key or button pressed here reaches the X server while it runs, so "
                        "presses cannot be tested here";
}

INSTANTIATE_TEST_SUITE_P(quick, pressing, testing::ValuesIn(quick_servers),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(more, pressing, testing::ValuesIn(more_servers),
                         testing::PrintToStringParamName());

// how the pointer came where it is before the start: a person's hand inside
// the picture's area or outside it, or another client's warp inside it, after
// which the server moves the pointer with an event on every mode switch; and
// the README's recipe that starts it
enum class pointer_way { hand_inside, hand_outside, warped_inside };

struct recipe_way {
    pointer_way way;
    recipe which;
};

void PrintTo(const recipe_way &r, std::ostream *out)
{
    const char *ways[] = {"moved_inside", "moved_outside", "warped_inside"};
    *out << "pointer_" << ways[static_cast<int>(r.way)] << "_" << name_of(r.which);
}

class starting : public on_server<trying<recipe_way>>
{
};

// as a session sets it up, a README recipe with its locker: starting it is no
// input wherever the server lets it, a second copy fails cleanly and leaves the
// first drawing, and however the start counts, whatever ends the cubes meets
// the locker, which an idle trigger then leaves alone
TEST_P(starting, is_no_input_in_the_picture_and_the_recipe_locks_on_time)
{
    const known_server &kind = GetParam().where.server;
    const recipe_way &r = GetParam().what;
    session run(kind.setup);
    xserver &server = run.server;
    Display *display = server.display;
    start_system_bus(server);
    const desktop before = prepare_desktop(server);
    const bool inside = r.way != pointer_way::hand_outside;
    // the far corner lies outside the picture on every server
    const int x = inside ? 100 : server.setup.width - 10,
              y = inside ? 100 : server.setup.height - 10;
    if (r.way == pointer_way::warped_inside)
        warp_pointer(display, x, y);
    else
        move_pointer_to(display, x, y);
    const double last_input = now_seconds();
    const std::string err = server.dir + "/stderr", status = server.dir + "/status";
    double due;
    run.child =
        start_recipe(server, r.which, cubesaver_path + " 2>" + err + "; echo $? >" + status, due);
    ASSERT_TRUE(wait_for_picture(display, due + 10)) << "the cubes did not come";

    process second = spawn(cubesaver_path, server.name);
    EXPECT_PRED1(testing::ExitedWithCode(1), wait_exit(second, 20));
    EXPECT_EQ(read_file(second.err_path), second_copy_line);
    kill_process(second);
    const auto positions = glibc_positions(20 * 240);
    double t1, t2;
    const int k1 = stamps_on_screen(display, positions, t1);
    int k2 = k1;
    wait_until([&] { return (k2 = stamps_on_screen(display, positions, t2)) > k1; }, 5, 0);
    EXPECT_GT(k2, k1) << "the first stopped stamping";

    // a person comes back a second after the lock was due
    const double back = std::max(last_input + due, now_seconds()) + 1;
    bool kept = true;
    while (now_seconds() < back) {
        kept = kept && idle_now(display).seconds >= now_seconds() - last_input - 0.2;
        sleep_seconds(0.05);
    }
    RecordProperty("idle_kept", kept);
    if (inside) {
        EXPECT_TRUE(kept) << "starting it counted as input";
    }
    // by then the cubes run, and a move ends them, or whatever ended them
    // (the screen saver's next turn, where the start counted) started the locker
    if (program_window_shown(display))
        nudge_pointer(server.input, 1, 0);
    EXPECT_TRUE(wait_until([&] { return read_file(status) == "0\n"; }, 5))
        << "they did not end with status 0: " << read_file(status);
    // seldom, since each look is a grab of our own that the locker may meet
    ASSERT_TRUE(wait_until([&] { return keyboard_held_elsewhere(display); }, 10, 0.3))
        << "no locker holds the keyboard after the move";
    EXPECT_EQ(read_file(err), "");
    expect_desktop(server, kind, before);
    if (r.which == recipe::xss_lock)
        return;
    process ask = spawn("/usr/bin/xautolock", server.name, {"-locknow"});
    wait_exit(ask, 5);
    kill_process(ask);
    EXPECT_FALSE(wait_for_picture(display, 2)) << "it ran again under the locker";
    EXPECT_TRUE(keyboard_held_elsewhere(display)) << "the locker let go";
}

// each recipe meets each way the pointer came, once on each server
std::vector<trying<recipe_way>> recipe_cases(const std::vector<known_server> &servers)
{
    const recipe recipes[] = {recipe::xautolock, recipe::xss_lock, recipe::i3};
    std::vector<trying<recipe_way>> cases;
    for (size_t s = 0; s < servers.size(); ++s)
        for (int w = 0; w < 3; ++w)
            cases.push_back({{servers[s]}, {pointer_way(w), recipes[(s + w) % 3]}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(quick, starting,
                         testing::ValuesIn(recipe_cases({xvfb_larger, xorg_24, xorg_two})),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(more, starting, testing::ValuesIn(recipe_cases({xorg_openbox})),
                         testing::PrintToStringParamName());

// how the session locks, and its locker
struct lock_way {
    lock_trigger trigger;
    locker with;
};

void PrintTo(const lock_way &l, std::ostream *out)
{
    *out << name_of(l.trigger) << "_" << name_of(l.with);
}

class locking : public on_server<trying<lock_way>>
{
  protected:
    void SetUp() override
    {
        on_server::SetUp();
        const std::string why = cannot_lock(GetParam().what.with);
        if (!IsSkipped() && !why.empty())
            GTEST_SKIP() << why;
    }
};

// a locker gives up when another client holds the keyboard: i3lock after 2.5
// s, slock after 0.6 s; one still there after this long holds it
constexpr double locker_gives_up = 3;
// a desktop's own locker comes this long after its idle time at most
constexpr double desktop_lock_slack = 60;

// the session starts its locker, or a person or a key binding starts one, or
// the desktop's own locker comes at its idle time: the program lets go of the
// keyboard and pointer at once and ends as after a move, and the locker holds
// them over the desktop as it was; starting it was no input, so the idle
// watchers were not reset
TEST_P(locking, the_locker_started_then_holds_over_the_desktop_as_it_was)
{
    const screen_case &c = GetParam().where;
    const lock_way &l = GetParam().what;
    session run(c.server.setup);
    xserver &server = run.server;
    Display *display = server.display;
    if (server.system_bus.empty())
        start_system_bus(server);
    // where a monitor stays under it: a switch that takes the monitor away
    // from under the pointer makes the server move it, which counts as input
    if (c.pointer_x >= 0)
        move_pointer_to(display, c.pointer_x, c.pointer_y);
    const desktop before = prepare_desktop(server);
    const bool at_idle = l.trigger == lock_trigger::idle;
    start_lock_watch(server, l.trigger, l.with);
    // so that a reset of the idle time shows
    if (!at_idle)
        sleep_seconds(1);
    const idle_state idle_before = idle_now(display);
    const double started = now_seconds();
    run.child = start_stamping(server, cubesaver_path, {}, stderr_mode::file, {server.system_bus});
    const screenshot shot = read_picture(display);
    const idle_state idle_after = idle_now(display);
    RecordProperty("idle_before", std::to_string(idle_before.seconds));
    RecordProperty("idle_after", std::to_string(idle_after.seconds));
    if (!(c.server.quirks & switch_is_input)) {
        EXPECT_GE(idle_after.seconds, idle_before.seconds) << "starting it counted as input";
    }
    EXPECT_FALSE(idle_after.saver_on) << "the screen saver came on as it started";

    const double pulled = now_seconds();
    pull_trigger(server, l.trigger, l.with);
    const double due = server.setup.lock_after - idle_after.seconds;
    const int status = wait_exit(run.child, at_idle ? due + desktop_lock_slack : 5);
    ASSERT_NE(status, -1) << "still running after the lock";
    EXPECT_PRED1(testing::ExitedWithCode(0), status);
    RecordProperty("seconds_to_exit", std::to_string(now_seconds() - pulled));
    // the cubes ran until the lock came due, not ended by the session's start
    if (at_idle) {
        EXPECT_GE(now_seconds() - started, due - 5) << "ended before the lock came due";
    }
    EXPECT_EQ(read_file(run.child.err_path), "");

    // one locker was started
    if (!at_idle && l.with != locker::xscreensaver) {
        int lockers = 0;
        wait_until([&] { return (lockers = lockers_started(server)) > 0; }, 10);
        EXPECT_EQ(lockers, 1) << "no locker started, or more than one";
    }
    // a desktop's locker takes its grabs in its own time, each look a try of
    // our own that it may meet, so the looks are seldom
    const auto held = [&] {
        return keyboard_held_elsewhere(display) && pointer_held_elsewhere(display);
    };
    EXPECT_TRUE(wait_until(held, 20, 0.3)) << "no locker holds the keyboard and the pointer";
    // and holds them past the time in which one that met another's grab gives up
    sleep_seconds(locker_gives_up);
    EXPECT_TRUE(keyboard_held_elsewhere(display)) << "the locker let go of the keyboard";
    EXPECT_TRUE(pointer_held_elsewhere(display)) << "the locker let go of the pointer";
    // the screen saver hides every window until the person comes back
    if (idle_now(display).saver_on)
        nudge_pointer(server.input, 1, 0);
    // mate-screensaver fades the screen out first, and shows its window then
    EXPECT_TRUE(wait_until([&] { return locker_on_top(display, shot.left, shot.top); }, 20))
        << "the locker is not on top";
    expect_desktop(server, c.server, before);
    if (asks_for_password(l.with)) {
        // the person comes back: the first move shows the prompt
        nudge_pointer(server.input, 1, 0);
        sleep_seconds(1);
        type_password(server);
        EXPECT_TRUE(wait_until([&] { return !keyboard_held_elsewhere(display); }, 20, 0.3))
            << "the password typed did not unlock it";
    }
}

// whole sessions whose own lockers lock after a minute of idle time, the
// least their settings offer
constexpr int a_minute = 60;

std::vector<trying<lock_way>> lock_cases()
{
    std::vector<trying<lock_way>> cases{
        {{xvfb_640}, {lock_trigger::session_lock, locker::i3lock}},
        {{xvfb_640}, {lock_trigger::sleep, locker::slock}},
        {{xvfb_640}, {lock_trigger::screen_saver, locker::i3lock}},
        // the pointer outside the centred picture, where nothing may pull it in
        {{xvfb_larger, 10, 10}, {lock_trigger::session_lock, locker::slock}},
        {{xorg_24}, {lock_trigger::session_lock, locker::slock}},
        {{xorg_24}, {lock_trigger::sleep, locker::i3lock}},
        {{xorg_24}, {lock_trigger::screen_saver, locker::slock}},
        {{xorg_24}, {lock_trigger::session_lock, locker::xscreensaver}},
        {{xorg_two, 300, 300}, {lock_trigger::session_lock, locker::i3lock}},
        {{xorg_two, 300, 300}, {lock_trigger::screen_saver, locker::i3lock}},
        {{xorg_two, 300, 300}, {lock_trigger::sleep, locker::xscreensaver}},
        {{xorg_openbox}, {lock_trigger::session_lock, locker::i3lock}},
        // the desktops' own lockers at their own idle time
        {{with(xorg_lxqt, window_manager::lxqt, a_minute)},
         {lock_trigger::idle, locker::xscreensaver}},
        {{with(xorg_plasma, window_manager::plasma, a_minute)},
         {lock_trigger::idle, locker::kscreenlocker}},
        {{with(xorg_mate, window_manager::mate, a_minute)},
         {lock_trigger::idle, locker::mate_screensaver}},
        {{with(xorg_xfce, window_manager::xfce, a_minute)},
         {lock_trigger::idle, locker::light_locker}},
        {{with(xorg_cinnamon, window_manager::cinnamon, a_minute)},
         {lock_trigger::idle, locker::cinnamon_screensaver}}};
    // the lockers that a person or a key binding starts, where the program runs
    for (const screen_case &where : {screen_case{xvfb_640}, screen_case{xorg_24},
                                     screen_case{xorg_two, 300, 300}, screen_case{xorg_openbox}})
        for (locker with :
             {locker::i3lock, locker::slock, locker::xsecurelock, locker::xscreensaver})
            cases.push_back({where, {lock_trigger::direct, with}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(more, locking, testing::ValuesIn(lock_cases()),
                         testing::PrintToStringParamName());

// how a Wayland desktop's own lock comes: at its idle time, set short through
// its own settings, or by its lock call
enum class lock_by { idle_time, call };

void PrintTo(lock_by by, std::ostream *out)
{
    *out << (by == lock_by::call ? "lock_call" : "idle_time");
}

class compositor_locking : public on_server<trying<lock_by>>
{
};

// the desktop's lock screen, which the compositor draws over every client,
// ends it once logind hears of the lock: it is then what the person sees, over
// the desktop as it was, and Plasma's takes the password back to the desktop,
// not to the cubes. GNOME Shell's unlock dialog asks GDM to check the
// password, which cannot run here; nor can its screen be looked at
TEST_P(compositor_locking, the_lock_screen_ends_it_and_shows_over_the_desktop_as_it_was)
{
    const known_server &kind = GetParam().where.server;
    const double began = now_seconds();
    session run(kind.setup);
    xserver &server = run.server;
    const desktop before = desktop_now(server);
    run.child = start_stamping(server, cubesaver_path, {}, stderr_mode::file, {server.system_bus});
    wait_for_logind_call(server, "GetSessionByPID", "cubesaver");
    if (GetParam().what == lock_by::call)
        lock_now(server);
    const int status = wait_exit(run.child, server.setup.lock_after + desktop_lock_slack);
    ASSERT_NE(status, -1) << "still running under the lock";
    EXPECT_PRED1(testing::ExitedWithCode(0), status);
    RecordProperty("seconds_to_exit", std::to_string(now_seconds() - began));
    if (GetParam().what == lock_by::idle_time) {
        EXPECT_GE(now_seconds() - began, server.setup.lock_after - 5)
            << "ended before the lock came due";
    }
    EXPECT_EQ(read_file(run.child.err_path), "");
    EXPECT_TRUE(wait_until([&] { return lock_screen_shown(server); }, 10)) << "no lock screen";
    expect_desktop(server, kind, before);
    if (server.setup.kind != server_kind::plasma_wayland)
        return;
    const auto seen = [&] {
        return look_at_desktop(server.input, server.setup.width, server.setup.height);
    };
    // drawn over all of it, and no cube red
    EXPECT_TRUE(wait_until(
        [&] { return !seen().red_shown && seen().black_extent.width < server.setup.width; }, 10))
        << "the lock screen is not what shows";
    // the person comes back, the pointer onto the compositor's window from
    // beside it, which shows the prompt and takes the keys
    nudge_pointer(server, -100, 0);
    sleep_seconds(1);
    type_password(server);
    EXPECT_TRUE(wait_until([&] { return !lock_screen_shown(server); }, 20))
        << "the password typed did not unlock it";
    EXPECT_FALSE(seen().red_shown) << "it unlocked to the cubes";
}

INSTANTIATE_TEST_SUITE_P(
    more, compositor_locking,
    testing::Values(trying<lock_by>{{gnome_shell}, lock_by::call},
                    trying<lock_by>{{with(gnome_shell, window_manager::none, 30)},
                                    lock_by::idle_time},
                    trying<lock_by>{{plasma_wayland}, lock_by::call},
                    trying<lock_by>{{with(plasma_wayland, window_manager::none, a_minute)},
                                    lock_by::idle_time}),
    testing::PrintToStringParamName());

class asking : public on_server<screen_case>
{
};

// a hurried locker, or one that tries but twice, has the keyboard and pointer
// at its second try, 50 ms after the first
TEST_P(asking, for_the_keyboard_and_pointer_twice_50_ms_apart_gets_them)
{
    running run(GetParam());
    Display *other = open_connection(run.server.name);
    const bool at_once = grab_keyboard_and_pointer(other);
    sleep_seconds(0.05);
    const bool second = at_once || grab_keyboard_and_pointer(other);
    close_display(other);
    EXPECT_FALSE(at_once) << "the keyboard and pointer were free while it ran";
    EXPECT_TRUE(second) << "not free 50 ms after the first try";
    const int status = wait_exit(run.child, 5);
    ASSERT_NE(status, -1) << "still running after another client asked";
    EXPECT_PRED1(testing::ExitedWithCode(0), status);
    run.expect_display_given_back();
}

INSTANTIATE_TEST_SUITE_P(quick, asking,
                         testing::Values(screen_case{xvfb_640}, screen_case{xorg_24},
                                         screen_case{xorg_two}),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(more, asking, testing::Values(screen_case{xorg_openbox}),
                         testing::PrintToStringParamName());

class hearing_logind : public testing::TestWithParam<logind_news>
{
};

// its own session locked, by Session.Lock or by the hint a desktop's lock
// screen sets, and the machine going to sleep, end it as a move does;
// another session's lock or hint, and the machine waking, leave it drawing
// until a move ends it
TEST_P(hearing_logind, only_its_own_sessions_lock_or_sleep_ends_it)
{
    if (!cannot_lock(locker::i3lock).empty())
        GTEST_SKIP() << cannot_lock(locker::i3lock);
    const logind_news news = GetParam();
    const bool ends =
        news == logind_news::lock || news == logind_news::locked_hint || news == logind_news::sleep;
    session run(xvfb_640.setup);
    start_system_bus(run.server);
    run.child =
        start_stamping(run.server, cubesaver_path, {}, stderr_mode::file, {run.server.system_bus});
    // it has asked logind for its session, so news of its own would end it
    wait_for_logind_call(run.server, "GetSessionByPID", "cubesaver");
    tell_logind(run.server, news);
    if (!ends) {
        const auto positions = glibc_positions(20 * 240);
        double t1, t2;
        const int k1 = stamps_on_screen(run.server.display, positions, t1);
        EXPECT_EQ(wait_exit(run.child, 1), -1) << "it ended";
        const int k2 = stamps_on_screen(run.server.display, positions, t2);
        EXPECT_GT(k2, k1) << "it stopped drawing";
        nudge_pointer(run.server, 1, 0);
    }
    EXPECT_PRED1(testing::ExitedWithCode(0), wait_exit(run.child, 5));
}

INSTANTIATE_TEST_SUITE_P(quick, hearing_logind,
                         testing::Values(logind_news::lock, logind_news::locked_hint,
                                         logind_news::other_lock, logind_news::other_locked_hint,
                                         logind_news::sleep, logind_news::wake),
                         testing::PrintToStringParamName());

// what stops it from outside: a signal, another client destroying its window,
// or another client killing its connection, as xkill and a force-quit do
struct stop_cause {
    int signal; // or 0 for one of the others
    bool window_destroyed = false;
};
constexpr stop_cause window_destroyed{0, true};
constexpr stop_cause connection_killed{0, false};

void PrintTo(const stop_cause &c, std::ostream *out)
{
    *out << (c.signal             ? sigabbrev_np(c.signal)
             : c.window_destroyed ? "window_destroyed"
                                  : "connection_killed");
}

// what kills it without a word of its own, where its guardian gives the
// display back: sigkill, a crash, its connection killed
bool guardian_gives_back(const stop_cause &c)
{
    return c.signal == SIGKILL || c.signal == SIGSEGV || c.signal == SIGBUS ||
           (!c.signal && !c.window_destroyed);
}

class stopping : public on_server<trying<stop_cause>>
{
};

// a signal kills it with that same signal, however it falls against the
// library's lock; a window destroyed under it, or its connection killed, is
// a failure: status 1 and one line. the display comes back either way, by
// its own hand where it can (its guardian killed first to show it) and else
// by its guardian's, and no process or shared memory of it is left. one
// server serves every try, as the display must be back as it was between them
TEST_P(stopping, gives_the_display_back_and_ends_as_the_cause_says)
{
    const stop_cause &cause = GetParam().what;
    const known_server &kind = GetParam().where.server;
    const bool by_guardian = guardian_gives_back(cause);
    // a whole desktop session takes seconds to start, and what it adds is not
    // in the signal's timing
    const int attempts = cause.window_destroyed ? 10 : is_desktop_session(kind.setup.wm) ? 2 : 5;
    session run(kind.setup);
    const desktop before = prepare_desktop(run.server);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        SCOPED_TRACE(testing::Message() << "attempt " << attempt);
        // with cores allowed, as a user's shell may allow them, a quit must
        // still leave none
        run.child = start_stamping(
            run.server, "prlimit",
            {"--core=" + std::string(by_guardian ? "0" : "unlimited"), "--", cubesaver_path});
        std::vector<pid_t> guardians = program_processes(cubesaver_path, run.server.name);
        guardians.erase(std::remove(guardians.begin(), guardians.end(), run.child.pid),
                        guardians.end());
        ASSERT_EQ(guardians.size(), 1u) << "no guardian beside it";
        if (!by_guardian)
            kill(guardians[0], SIGKILL);
        const pid_t program = run.child.pid;
        sleep_seconds(0.05 * (attempt % 5));
        if (cause.window_destroyed)
            destroy_program_window(run.server.display);
        else if (!cause.signal)
            kill_program_client(run.server.display);
        else
            kill(run.child.pid, cause.signal);
        const int status = wait_exit(run.child, 10);
        ASSERT_NE(status, -1) << "still running";
        const std::string err = read_file(run.child.err_path);
        if (!cause.signal) {
            EXPECT_PRED1(testing::ExitedWithCode(1), status);
            EXPECT_THAT(err, cause.window_destroyed ? failure_line("lost its window")
                                                    : testing::Eq(lost_connection_line));
        } else {
            EXPECT_PRED1(testing::KilledBySignal(cause.signal), status);
            // a crash leaves its core, where the limits allow one
            if (!by_guardian) {
                EXPECT_FALSE(WCOREDUMP(status)) << "it dumped core";
            }
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(read_file(run.child.out_path), "");
        expect_desktop(run.server, kind, before);
        EXPECT_TRUE(wait_until(
            [&] { return program_processes(cubesaver_path, run.server.name).empty(); }, 2))
            << "a process of it is left";
        expect_no_shared_memory_left(program);
        kill_process(run.child);
    }
}

// the stop signals and the other causes the program meets itself, and those
// its guardian meets for it, on one monitor, two, a portrait and a scaled one,
// and under a window manager that the switch makes move windows
std::vector<trying<stop_cause>> stop_cases(const std::vector<trying<stop_cause>> &own,
                                           const std::vector<known_server> &for_guardian)
{
    std::vector<trying<stop_cause>> cases = own;
    for (const known_server &server : for_guardian)
        for (const stop_cause &cause : {stop_cause{SIGKILL}, stop_cause{SIGSEGV},
                                        stop_cause{SIGBUS}, stop_cause{SIGUSR1}, connection_killed})
            cases.push_back({{server}, cause});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(quick, stopping,
                         testing::ValuesIn(stop_cases({{{xorg_24}, {SIGTERM}},
                                                       {{xorg_24}, {SIGINT}},
                                                       {{xorg_16}, {SIGQUIT}},
                                                       {{xorg_16}, {SIGHUP}},
                                                       {{xorg_two}, {SIGTERM}},
                                                       {{xorg_two}, {SIGHUP}},
                                                       {{xvfb_640}, {SIGTERM}},
                                                       {{xvfb_640}, {SIGHUP}},
                                                       {{xvfb_640}, {SIGKILL}},
                                                       {{xvfb_640}, {SIGSEGV}},
                                                       {{xvfb_640}, connection_killed},
                                                       {{xvfb_larger}, window_destroyed},
                                                       {{xorg_24}, window_destroyed},
                                                       {{xorg_two}, window_destroyed}},
                                                      {xorg_24, xorg_two})),
                         testing::PrintToStringParamName());

INSTANTIATE_TEST_SUITE_P(more, stopping,
                         testing::ValuesIn(stop_cases({{{xorg_offset}, {SIGTERM}},
                                                       {{xorg_offset}, {SIGHUP}},
                                                       {{xorg_portrait}, {SIGTERM}},
                                                       {{xorg_scaled}, {SIGHUP}},
                                                       {{xorg_portrait_and_scaled}, {SIGTERM}},
                                                       {{xorg_portrait_first}, {SIGINT}},
                                                       {{sway}, {SIGTERM}},
                                                       {{kwin}, {SIGTERM}},
                                                       {{gnome}, {SIGTERM}},
                                                       {{xorg_xfwm4}, {SIGTERM}},
                                                       {{xorg_two_openbox}, {SIGHUP}},
                                                       {{xorg_i3}, {SIGTERM}},
                                                       {{xorg_two_mutter}, {SIGTERM}},
                                                       {{xorg_kwin}, {SIGHUP}},
                                                       {{xorg_mate}, {SIGTERM}},
                                                       {{xorg_two_mate}, {SIGHUP}},
                                                       {{xorg_lxqt}, {SIGTERM}},
                                                       {{xorg_two_lxqt}, {SIGHUP}},
                                                       {{xorg_cinnamon}, {SIGTERM}},
                                                       {{xorg_two_cinnamon}, {SIGTERM}}},
                                                      {xorg_portrait, xorg_scaled,
                                                       xorg_two_openbox})),
                         testing::PrintToStringParamName());

// a display daemon takes the user's own mode away from a monitor while it
// runs: the monitor cannot come back, and it says so
TEST(quick_giving_back, says_so_where_a_monitor_cannot_come_back)
{
    if (!cannot_run(xorg_24.setup).empty())
        GTEST_SKIP() << cannot_run(xorg_24.setup);
    session run(xorg_24.setup);
    run_xrandr(run.server, {"--newmode", "users", "56", "1000", "1048", "1184", "1344", "700",
                            "703", "709", "735"});
    run_xrandr(run.server, {"--addmode", "DUMMY0", "users"});
    run_xrandr(run.server, {"--output", "DUMMY0", "--mode", "users"});
    run.child = start_stamping(run.server, cubesaver_path);
    run_xrandr(run.server, {"--delmode", "DUMMY0", "users"});
    nudge_pointer(run.server, 1, 0);
    EXPECT_PRED1(testing::ExitedWithCode(0), wait_exit(run.child, 5));
    EXPECT_EQ(read_file(run.child.err_path),
              "cubesaver: cannot give the monitors back: the server keeps another layout; xrandr "
              "puts it back by hand\n");
}

// a program that keeps its window's place moves it away again once it is
// back: the window manager is asked again
TEST(more_giving_back, asks_again_for_a_window_moved_away_after_the_first_ask)
{
    if (!cannot_run(xorg_openbox.setup).empty())
        GTEST_SKIP() << cannot_run(xorg_openbox.setup);
    session run(xorg_openbox.setup);
    const desktop before = prepare_desktop(run.server);
    run.child = start_stamping(run.server, cubesaver_path);
    // beyond the picture's columns, where the switch pulls it in
    int x, y;
    ASSERT_EQ(std::sscanf(before.windows[1].c_str(), "300x200+%d+%d", &x, &y), 2);
    process mover = move_away_once_back(run.server.name, run.server.windows[1], x, y, 40, 40);
    nudge_pointer(run.server, 1, 0);
    EXPECT_PRED1(testing::ExitedWithCode(0), wait_exit(run.child, 5));
    expect_desktop(run.server, xorg_openbox, before);
    kill_process(mover);
}

TEST(quick_lost_server, ends_it_promptly_with_status_1_and_its_one_line)
{
    running run({xvfb_640});
    const std::string line =
        "cubesaver: lost the X server: the connection to " + run.server.name + " broke\n";
    stop_xserver(run.server);
    const int status = wait_exit(run.child, 5);
    ASSERT_NE(status, -1) << "still running without its server";
    EXPECT_PRED1(testing::ExitedWithCode(1), status);
    EXPECT_EQ(read_file(run.child.err_path), line);
}

// what makes set-up fail, and how standard error is
enum class cause { no_display, unreachable_display, small_screen, keyboard_grabbed, no_system };

struct failure_case {
    cause why;
    stderr_mode err;
    const char *line; // what failed, at the start of the one line it writes
};

void PrintTo(const failure_case &c, std::ostream *out)
{
    const char *causes[] = {"no_display", "unreachable_display", "small_screen", "keyboard_grabbed",
                            "no_system"};
    const char *modes[] = {"", "_stderr_closed", "_stderr_broken_pipe"};
    *out << causes[static_cast<int>(c.why)] << modes[static_cast<int>(c.err)];
}

class failure : public testing::TestWithParam<failure_case>
{
};

// a failing set-up exits 1 within seconds, however stderr is, and leaves no window
TEST_P(failure, exits_1_with_one_line_and_leaves_no_window)
{
    const failure_case &c = GetParam();
    session run(c.why == cause::small_screen ? server_setup{server_kind::xvfb, 320, 240, 16}
                                             : xvfb_640.setup);
    std::string display = run.server.name;
    std::vector<std::string> env;
    Display *grab = nullptr;
    if (c.why == cause::no_display)
        display = "";
    if (c.why == cause::unreachable_display)
        display = ":65000";
    if (c.why == cause::keyboard_grabbed)
        grab = grab_keyboard(run.server.name);
    if (c.why == cause::no_system) {
        // the library's own configuration asks for no system driver
        const std::string home = run.server.dir + "/home";
        mkdir(home.c_str(), 0700);
        std::ofstream(home + "/allegro.cfg") << "[system]\nsystem = NONE\n";
        env.push_back("HOME=" + home);
    }
    run.child = spawn(cubesaver_path, display, {}, c.err, env);
    const int status = wait_exit(run.child, 20);
    if (grab)
        close_display(grab);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_PRED1(testing::ExitedWithCode(1), status);
    EXPECT_TRUE(wait_until([&] { return !program_window_shown(run.server.display); }, 2))
        << "its window is still shown";
    EXPECT_EQ(read_file(run.child.out_path), "");
    if (c.err == stderr_mode::file) {
        EXPECT_THAT(read_file(run.child.err_path), failure_line(c.line));
    }
}

INSTANTIATE_TEST_SUITE_P(
    quick, failure,
    testing::Values(
        failure_case{cause::no_display, stderr_mode::file,
                     "cannot start the allegro library: no system driver could"},
        failure_case{cause::unreachable_display, stderr_mode::file, "cannot start "},
        failure_case{cause::small_screen, stderr_mode::file,
                     "cannot set the 640x480 16-bit full-screen mode: the screen is only 320x240"},
        failure_case{cause::keyboard_grabbed, stderr_mode::file,
                     "cannot set the 640x480 16-bit full-screen mode: Can not grab keyboard"},
        failure_case{cause::no_system, stderr_mode::file, "cannot install the keyboard driver"},
        failure_case{cause::small_screen, stderr_mode::closed, ""},
        failure_case{cause::keyboard_grabbed, stderr_mode::closed, ""},
        failure_case{cause::small_screen, stderr_mode::broken_pipe, ""},
        failure_case{cause::keyboard_grabbed, stderr_mode::broken_pipe, ""}),
    testing::PrintToStringParamName());

} // namespace
