// cubesaver run for real on X servers of every kind people use: its picture,
// how it ends, how it stops on a signal and how it fails
#include "xdrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

// gtest names a parameter by the printer beside its type
void PrintTo(logind_news news, std::ostream *out)
{
    *out << name_of(news);
}

namespace
{

const std::string cubesaver_path = CUBESAVER_PATH;
constexpr double stamps_per_second = 120;

// where a server shows the picture while it runs: on monitors switched to
// 640x480 at 0,0; at the top left of monitors a window manager put back
// (mutter); in the middle of a larger screen that never switches; or wherever
// a compositor puts the window
enum class shown { switched, corner, centred, anywhere };

// what a desktop does besides, each a bit
enum quirk : unsigned {
    // it moves the pointer on the switch, which the server counts as input:
    // KWin on any change of the screen's size, and Xorg itself on a mode
    // switch once muffin has warped the pointer at its start
    switch_is_input = 1,
    // muffin draws with llvmpipe here, on the CPU the program keeps busy, and
    // then takes the requests for places seconds late or not at all; it also
    // leaves a maximised window as high as a work area without its panel
    places_late = 2,
    // muffin at times takes the switch for a new monitor and puts its own
    // layout back at once; the picture then stays in the corner
    switch_undone = 4,
};

struct server_case {
    server_setup setup;
    shown picture;
    unsigned quirks = 0;
};

constexpr unsigned muffin = switch_is_input | places_late | switch_undone;

constexpr server_case xvfb_640{{server_kind::xvfb, 640, 480, 16}, shown::centred};
constexpr server_case xvfb_larger{{server_kind::xvfb, 800, 600, 24}, shown::centred};
constexpr server_case xorg_16{{server_kind::xorg, 1024, 768, 16}, shown::switched};
constexpr server_case xorg_24{{server_kind::xorg, 1024, 768, 24}, shown::switched};
// real drivers switch every monitor to 640x480 at 0,0; both must come back
constexpr server_case xorg_two{{server_kind::xorg, 2048, 768, 24, monitors::side_by_side},
                               shown::switched};
constexpr server_case xorg_offset{{server_kind::xorg, 2048, 896, 24, monitors::offset},
                                  shown::switched};
// switched, a monitor is unrotated and unscaled; both must come back
constexpr server_case xorg_portrait{{server_kind::xorg, 1792, 1024, 24, monitors::portrait},
                                    shown::switched};
constexpr server_case xorg_scaled{{server_kind::xorg, 2560, 1152, 16, monitors::scaled},
                                  shown::switched};
constexpr server_case xorg_portrait_and_scaled{
    {server_kind::xorg, 2304, 1152, 24, monitors::portrait_and_scaled}, shown::switched};
// at 0,0 only its rotation tells it from the switch's
constexpr server_case xorg_portrait_first{
    {server_kind::xorg, 1792, 1024, 24, monitors::portrait_first}, shown::switched};
constexpr server_case xorg_no_640{{server_kind::xorg_no_640, 1024, 768, 24}, shown::centred};
constexpr server_case xwayland{{server_kind::xwayland, 1024, 768, 24}, shown::anywhere};
constexpr server_case xwayland_seat{{server_kind::xwayland_seat, 1024, 768, 24}, shown::anywhere};
constexpr server_case xwayland_rootful{{server_kind::xwayland_rootful, 1024, 768, 24},
                                       shown::centred};
constexpr server_case sway{{server_kind::sway, 1024, 768, 24}, shown::anywhere};
constexpr server_case kwin{{server_kind::kwin, 1024, 768, 24}, shown::anywhere};
constexpr server_case gnome{{server_kind::gnome, 1024, 768, 24}, shown::anywhere};
constexpr server_case gnome_shell{{server_kind::gnome_shell, 1024, 768, 24}, shown::anywhere};
constexpr server_case plasma_wayland{{server_kind::plasma_wayland, 1024, 768, 24}, shown::anywhere};
// desktops as people run them; a switch makes their window managers pull
// windows into 640x480 and re-create bars
constexpr server_setup one_xorg{server_kind::xorg, 1024, 768, 24};
constexpr server_setup two_xorg{server_kind::xorg, 2048, 768, 24, monitors::side_by_side};
constexpr server_setup with(server_setup setup, window_manager wm, int lock_after = 0)
{
    setup.wm = wm;
    setup.lock_after = lock_after;
    return setup;
}
constexpr server_case xvfb_openbox{
    with({server_kind::xvfb, 1024, 768, 24}, window_manager::openbox), shown::centred};
constexpr server_case xvfb_i3{with({server_kind::xvfb, 1024, 768, 24}, window_manager::i3),
                              shown::centred};
constexpr server_case xorg_xfwm4{with(one_xorg, window_manager::xfwm4), shown::switched};
constexpr server_case xorg_openbox{
    with({server_kind::xorg, 1024, 768, 16}, window_manager::openbox), shown::switched};
constexpr server_case xorg_two_openbox{with(two_xorg, window_manager::openbox), shown::switched};
constexpr server_case xorg_i3{with(one_xorg, window_manager::i3), shown::switched};
constexpr server_case xorg_two_i3{with(two_xorg, window_manager::i3), shown::switched};
constexpr server_case xorg_two_mutter{with(two_xorg, window_manager::mutter), shown::corner};
constexpr server_case xorg_kwin{with(one_xorg, window_manager::kwin), shown::switched};
// whole desktop sessions, as a user of their own
constexpr server_case xorg_mate{with(one_xorg, window_manager::mate), shown::switched};
constexpr server_case xorg_two_mate{with(two_xorg, window_manager::mate), shown::switched};
constexpr server_case xorg_lxqt{with(one_xorg, window_manager::lxqt), shown::switched};
constexpr server_case xorg_two_lxqt{with(two_xorg, window_manager::lxqt), shown::switched};
constexpr server_case xorg_cinnamon{with(one_xorg, window_manager::cinnamon), shown::switched,
                                    muffin};
constexpr server_case xorg_two_cinnamon{with(two_xorg, window_manager::cinnamon), shown::switched,
                                        muffin};
// whole sessions whose own lockers lock after a minute of idle time, the
// least their settings offer
constexpr int a_minute = 60;
constexpr server_case xorg_lxqt_locking{with(one_xorg, window_manager::lxqt, a_minute),
                                        shown::switched};
constexpr server_case xorg_plasma_locking{with(one_xorg, window_manager::plasma, a_minute),
                                          shown::switched, switch_is_input};
constexpr server_case xorg_mate_locking{with(one_xorg, window_manager::mate, a_minute),
                                        shown::switched};
constexpr server_case xorg_xfce_locking{with(one_xorg, window_manager::xfce, a_minute),
                                        shown::switched};
constexpr server_case xorg_cinnamon_locking{with(one_xorg, window_manager::cinnamon, a_minute),
                                            shown::switched, muffin};

struct screen_case {
    server_case server;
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

std::string screen_name(const screen_case &c)
{
    std::string name = describe(c.server.setup);
    if (c.pointer_x >= 0)
        name += "_from_" + std::to_string(c.pointer_x) + "_" + std::to_string(c.pointer_y);
    if (c.screen_shrunk)
        name += "_screen_shrunk";
    if (c.who != intruder::none)
        name += std::string("_with_") + name_of(c.who);
    return name;
}

void PrintTo(const screen_case &c, std::ostream *out)
{
    *out << screen_name(c);
}

// a case's name, as gtest asks for it
template <typename param> std::string name_of_case(const testing::TestParamInfo<param> &info)
{
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
}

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

// the monitors within 2 s, as the guardian puts them back after the end
void expect_desktop(const xserver &server, const server_case &c, const desktop &before)
{
    desktop now;
    wait_until(
        [&] {
            now = desktop_now(server);
            return now.size.width == before.size.width && now.size.height == before.size.height &&
                   now.layout == before.layout && now.acceleration == before.acceleration;
        },
        2);
    EXPECT_EQ(now.size.width, before.size.width);
    EXPECT_EQ(now.size.height, before.size.height);
    EXPECT_EQ(now.layout, before.layout);
    EXPECT_EQ(now.acceleration, before.acceleration);
    EXPECT_FALSE(program_window_shown(server.display));
    if (!(c.quirks & places_late)) {
        EXPECT_EQ(wait_for_window_places(server, before.windows, 5), before.windows);
    }
}

// the program on a server, past set-up, with the desktop as it was before
struct running : session {
    server_case kind;
    desktop before;
    explicit running(const screen_case &c, const std::vector<std::string> &args = {},
                     bool cores_allowed = false)
        : session(c.server.setup), kind(c.server)
    {
        if (c.pointer_x >= 0)
            move_pointer_to(server.input, c.pointer_x, c.pointer_y);
        before = prepare_desktop(server);
        std::vector<std::string> argv{cubesaver_path};
        argv.insert(argv.end(), args.begin(), args.end());
        if (cores_allowed)
            argv.insert(argv.begin(), {"prlimit", "--core=unlimited", "--"});
        child = start_stamping(server, argv[0], {argv.begin() + 1, argv.end()});
    }
};

const server_setup &server_of(const screen_case &c)
{
    return c.server.setup;
}

// a case built on a screen case runs on its server
template <typename built_on_screen> const server_setup &server_of(const built_on_screen &c)
{
    return c.screen.server.setup;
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

// "cubesaver: <what failed>: <why>", with a reason and one newline at the end
bool is_failure_line(const std::string &text, const std::string &start)
{
    const size_t colon = text.find(": ", std::string("cubesaver: ").size());
    return text.rfind(start, 0) == 0 && colon != std::string::npos && colon + 3 < text.size() &&
           text.find('\n') == text.size() - 1;
}

// the display as the program found it, and silence
void expect_display_given_back(running &run)
{
    expect_desktop(run.server, run.kind, run.before);
    EXPECT_EQ(read_file(run.child.out_path), "");
    EXPECT_EQ(read_file(run.child.err_path), "");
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
    const server_case &c = run.kind;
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
        [[fallthrough]];
    case shown::corner:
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
    sleep_seconds(5);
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
    servers, picture,
    testing::Values(screen_case{xvfb_640}, screen_case{xvfb_larger}, screen_case{xorg_16},
                    screen_case{xorg_24}, screen_case{xorg_two}, screen_case{xorg_offset},
                    screen_case{xorg_portrait}, screen_case{xorg_scaled},
                    screen_case{xorg_portrait_and_scaled}, screen_case{xorg_no_640},
                    screen_case{xwayland}, screen_case{xwayland_seat},
                    screen_case{xwayland_rootful}, screen_case{sway}, screen_case{kwin},
                    screen_case{gnome}, screen_case{xvfb_openbox}, screen_case{xvfb_i3},
                    screen_case{xorg_xfwm4}, screen_case{xorg_openbox},
                    screen_case{xorg_two_openbox}, screen_case{xorg_i3}, screen_case{xorg_two_i3},
                    screen_case{xorg_two_mutter}, screen_case{xorg_kwin}, screen_case{xorg_mate},
                    screen_case{xorg_two_mate}, screen_case{xorg_lxqt}, screen_case{xorg_two_lxqt},
                    screen_case{xorg_cinnamon}, screen_case{xorg_two_cinnamon},
                    screen_case{xvfb_larger, -1, -1, false, intruder::window},
                    screen_case{xvfb_larger, -1, -1, false, intruder::window_beside},
                    screen_case{xvfb_larger, -1, -1, false, intruder::raising_window},
                    screen_case{xvfb_larger, -1, -1, false, intruder::raising_popup},
                    screen_case{xvfb_openbox, -1, -1, false, intruder::window},
                    screen_case{xorg_openbox, -1, -1, false, intruder::popup},
                    screen_case{xorg_two_openbox, -1, -1, false, intruder::raising_popup}),
    name_of_case<screen_case>);

// a one-pixel move, one way
struct move {
    int dx;
    int dy;
    const char *name;
};
constexpr move moves[] = {{1, 0, "right"}, {-1, 0, "left"}, {0, 1, "down"}, {0, -1, "up"}};

struct ending_case {
    screen_case screen;
    move by;
};

void PrintTo(const ending_case &c, std::ostream *out)
{
    *out << screen_name(c.screen) << "_moved_" << c.by.name;
}

class ending : public on_server<ending_case>
{
};

TEST_P(ending, only_a_move_ends_it_one_pixel_any_way)
{
    const ending_case &c = GetParam();
    running run(c.screen);
    if (c.screen.screen_shrunk)
        set_screen_size(run.server.display, picture_width, picture_height);
    ASSERT_EQ(wait_exit(run.child, 0.5), -1) << "ended with no move";

    // a compositor may hand its pointer over on the first move after the
    // window appears, which reads as the server's own, as a person sees it
    // first; the count is kept
    const bool compositor = c.screen.server.picture == shown::anywhere;
    const int most_moves = compositor ? 2 : 1;
    int status = -1, moves = 0;
    while (status == -1 && moves < most_moves) {
        nudge_pointer(run.server, c.by.dx, c.by.dy);
        status = wait_exit(run.child, ++moves < most_moves ? 1 : 5);
    }
    RecordProperty("moves_to_end", moves);
    ASSERT_NE(status, -1) << "still running after the move";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    expect_display_given_back(run);
}

// where the pointer may start, on each server
const std::vector<screen_case> ending_servers{
    screen_case{xvfb_larger, 799, 599},
    screen_case{xorg_24, 0, 0},
    screen_case{xvfb_640},
    screen_case{xorg_24, 1023, 767},
    screen_case{xorg_16, 1023, 0},
    screen_case{xorg_16, 0, 767},
    screen_case{xorg_two, 2047, 767},
    screen_case{xorg_two, 2047, 767, shrunk_while_it_runs},
    screen_case{xorg_24, 1023, 767, shrunk_while_it_runs},
    screen_case{xorg_offset, 1500, 800},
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
    screen_case{xorg_kwin, 1000, 700}};

// whole sessions differ from their window managers in what they put back,
// not in the keys and buttons that reach the server
const std::vector<screen_case> session_servers{
    screen_case{xorg_mate, 1000, 700},     screen_case{xorg_two_mate, 1500, 300},
    screen_case{xorg_lxqt, 1000, 700},     screen_case{xorg_two_lxqt, 1500, 300},
    screen_case{xorg_cinnamon, 1000, 700}, screen_case{xorg_two_cinnamon, 1500, 300}};

// each start moves one way, the ways taken in turn, so that every way is
// tried on every kind of server and outward at an edge (from a right, left
// and lower edge on the switched Xorg, a right one on Xvfb), and down from
// the middle of Xvfb's screen, where the library knows the pointer's place
std::vector<ending_case> ending_cases()
{
    std::vector<screen_case> all = ending_servers;
    all.insert(all.end(), session_servers.begin(), session_servers.end());
    std::vector<ending_case> cases;
    for (size_t i = 0; i < all.size(); ++i)
        cases.push_back({all[i], moves[i % std::size(moves)]});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(servers, ending, testing::ValuesIn(ending_cases()),
                         name_of_case<ending_case>);

enum class press { keys, buttons };

void PrintTo(press p, std::ostream *out)
{
    *out << (p == press::keys ? "keys" : "buttons");
}

using press_case = std::tuple<press, screen_case>;

const server_setup &server_of(const press_case &c)
{
    return std::get<1>(c).server.setup;
}

class pressing : public on_server<press_case>
{
};

// only where a person's presses reach the X server while it runs can this
// fail; weston and KWin keep the keys, sway the buttons
TEST_P(pressing, does_nothing)
{
    const bool keys = std::get<0>(GetParam()) == press::keys;
    running run(std::get<1>(GetParam()));
    const std::vector<std::string> key_names{"Escape", "q", "space", "Return"};
    const std::vector<unsigned> buttons{1, 2, 3};
    const int held = static_cast<int>(keys ? key_names.size() : buttons.size());
    const presses seen = count_presses(
        run.server.name,
        [&] {
            if (keys)
                hold_keys(run.server, key_names);
            else
                hold_buttons(run.server, buttons);
        },
        held);
    const int reached = keys ? seen.keys : seen.buttons;
    RecordProperty("presses_reached", reached);
    ASSERT_EQ(wait_exit(run.child, 0.5), -1) << "ended on a press";
    if (reached == 0)
        GTEST_SKIP() << "no " << (keys ? "key" : "button")
                     << " pressed here reaches the X server while it runs, so "
                     << (keys ? "keys" : "buttons") << " cannot be tested here";
}

std::string pressing_name(const testing::TestParamInfo<press_case> &info)
{
    return std::string(std::get<0>(info.param) == press::keys ? "keys_" : "buttons_") +
           screen_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(servers, pressing,
                         testing::Combine(testing::Values(press::keys, press::buttons),
                                          testing::ValuesIn(ending_servers)),
                         pressing_name);

class idle : public on_server<screen_case>
{
};

const char grab_line[] =
    "cubesaver: cannot set the 640x480 16-bit full-screen mode: Can not grab keyboard\n";
const char second_copy_line[] = "cubesaver: already running on this display\n";
const char lost_connection_line[] =
    "cubesaver: lost its connection to the X server: another client closed it\n";

// the program's status as xautolock's locker line writes it to a file
struct locker_status {
    std::string path;
    std::string read() const
    {
        return read_file(path);
    }
    bool written_within(double seconds) const
    {
        return wait_until([&] { return !read().empty(); }, seconds, 0.01);
    }
};

// as a session sets it up: xautolock with the program as its locker, its
// stderr kept; the locker's status goes to a file
TEST_P(idle, xautolock_starts_it_a_second_start_fails_cleanly_and_a_move_ends_it)
{
    if (access("/usr/bin/xautolock", X_OK) != 0)
        GTEST_SKIP() << "xautolock is not installed";
    session run(GetParam().server.setup);
    Display *display = run.server.display;
    const desktop before = prepare_desktop(run.server);
    const locker_status status{run.server.dir + "/status"};
    const std::string err = run.server.dir + "/stderr";
    int asked = 0;
    run.child = start_xautolock(run.server,
                                cubesaver_path + " 2>" + err + "; echo $? >" + status.path, &asked);
    RecordProperty("locknow_asked", asked);

    // an idle trigger while it runs
    process second = spawn(cubesaver_path, run.server.name);
    const int second_status = wait_exit(second, 20);
    EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 1)
        << "wait status " << second_status;
    EXPECT_EQ(read_file(second.err_path), second_copy_line);
    kill_process(second);
    const auto positions = glibc_positions(20 * 240);
    double t1, t2;
    const int k1 = stamps_on_screen(display, positions, t1);
    int k2 = k1;
    wait_until([&] { return (k2 = stamps_on_screen(display, positions, t2)) > k1; }, 5, 0);
    EXPECT_GT(k2, k1) << "the first stopped stamping";
    EXPECT_EQ(status.read(), "") << "the first ended";

    nudge_pointer(run.server, 1, 0);
    status.written_within(5);
    EXPECT_EQ(status.read(), "0\n") << "the move did not end it with status 0";
    EXPECT_EQ(read_file(err), "");
    expect_desktop(run.server, GetParam().server, before);
}

// it does not lock; the recipe that does: a locker after it, so the move
// that ends the cubes meets a lock screen
TEST_P(idle, a_locker_after_it_holds_the_keyboard_once_a_move_ends_it)
{
    if (access("/usr/bin/xautolock", X_OK) != 0 || access("/usr/bin/slock", X_OK) != 0)
        GTEST_SKIP() << "xautolock or slock (suckless-tools) is not installed";
    session run(GetParam().server.setup);
    Display *display = run.server.display;
    const locker_status status{run.server.dir + "/status"};
    run.child = start_xautolock(run.server, cubesaver_path + "; echo $? >" + status.path + "; " +
                                                copy_slock(run.server));

    nudge_pointer(run.server, 1, 0);
    status.written_within(5);
    EXPECT_EQ(status.read(), "0\n") << "the move did not end it with status 0";
    // seldom, since each look is a grab of our own that the locker may meet
    ASSERT_TRUE(wait_until([&] { return keyboard_held_elsewhere(display); }, 10, 0.3))
        << "no locker holds the keyboard after the move";

    // an idle trigger while the locker holds starts nothing
    process ask = spawn("/usr/bin/xautolock", run.server.name, {"-locknow"});
    wait_exit(ask, 5);
    kill_process(ask);
    sleep_seconds(2);
    EXPECT_EQ(status.read(), "0\n") << "it ran again under the locker";
    EXPECT_TRUE(keyboard_held_elsewhere(display)) << "the locker let go";
}

INSTANTIATE_TEST_SUITE_P(servers, idle,
                         testing::Values(screen_case{xvfb_640}, screen_case{xorg_two}),
                         name_of_case<screen_case>);

// how the pointer came where it is before the start: a person's hand inside
// the picture's area or outside it, or another client's warp inside it, after
// which the server moves the pointer with an event on every mode switch
enum class pointer_way { hand_inside, hand_outside, warped_inside };

struct recipe_case {
    server_case server;
    pointer_way way;
    recipe which;
};

void PrintTo(const recipe_case &c, std::ostream *out)
{
    static const std::map<pointer_way, const char *> ways{
        {pointer_way::hand_inside, "moved_inside"},
        {pointer_way::hand_outside, "moved_outside"},
        {pointer_way::warped_inside, "warped_inside"}};
    *out << describe(c.server.setup) << "_pointer_" << ways.at(c.way) << "_" << name_of(c.which);
}

const server_setup &server_of(const recipe_case &c)
{
    return c.server.setup;
}

class starting : public on_server<recipe_case>
{
};

// the idle time keeps counting through the start wherever the server lets
// it, and however the start counts, whatever ends the cubes meets the locker
TEST_P(starting, is_no_input_in_the_picture_and_the_recipe_locks_on_time)
{
    const recipe_case &c = GetParam();
    session run(c.server.setup);
    xserver &server = run.server;
    Display *display = server.display;
    start_system_bus(server);
    const desktop before = prepare_desktop(server);
    const bool inside = c.way != pointer_way::hand_outside;
    // on the last monitor, outside the picture's corner
    const int x = inside ? 100 : server.setup.width - 100, y = inside ? 100 : 700;
    if (c.way == pointer_way::warped_inside)
        warp_pointer(display, x, y);
    else
        move_pointer_to(display, x, y);
    const double last_input = now_seconds();
    const std::string err = server.dir + "/stderr";
    double due;
    run.child = start_recipe(server, c.which, cubesaver_path + " 2>" + err, due);
    ASSERT_TRUE(wait_for_picture(display, due + 10)) << "the cubes did not come";
    // a person comes back a second after the lock was due
    const double back = std::max(last_input + due, now_seconds()) + 1;
    bool kept = true;
    while (now_seconds() < back) {
        const double idle = idle_now(display).seconds;
        kept = kept && idle >= now_seconds() - last_input - 0.2;
        sleep_seconds(0.05);
    }
    RecordProperty("idle_kept", kept);
    if (inside) {
        EXPECT_TRUE(kept) << "starting it counted as input";
    }
    ASSERT_TRUE(program_window_shown(display)) << "the cubes ended before the person came back";
    nudge_pointer(server.input, 1, 0);
    EXPECT_TRUE(wait_until([&] { return !program_window_shown(display); }, 5))
        << "the move did not end them";
    EXPECT_TRUE(wait_until([&] { return keyboard_held_elsewhere(display); }, 10, 0.3))
        << "no locker holds the keyboard after the move";
    EXPECT_EQ(read_file(err), "");
    expect_desktop(server, c.server, before);
}

// each recipe meets each way the pointer came, once on each server
std::vector<recipe_case> recipe_cases()
{
    const pointer_way ways[] = {pointer_way::hand_inside, pointer_way::hand_outside,
                                pointer_way::warped_inside};
    const recipe recipes[] = {recipe::xautolock, recipe::xss_lock, recipe::i3};
    const server_case servers[] = {xorg_24, xorg_two, xorg_openbox};
    std::vector<recipe_case> cases;
    for (int s = 0; s < 3; ++s)
        for (int w = 0; w < 3; ++w)
            cases.push_back({servers[s], ways[w], recipes[(s + w) % 3]});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(servers, starting, testing::ValuesIn(recipe_cases()),
                         name_of_case<recipe_case>);

struct lock_case {
    screen_case screen;
    lock_trigger trigger;
    locker with;
};

void PrintTo(const lock_case &c, std::ostream *out)
{
    *out << screen_name(c.screen) << "_" << name_of(c.trigger) << "_" << name_of(c.with);
}

class locking : public on_server<lock_case>
{
  protected:
    void SetUp() override
    {
        on_server<lock_case>::SetUp();
        const std::string why = cannot_lock(GetParam().with);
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
    const lock_case &c = GetParam();
    session run(c.screen.server.setup);
    xserver &server = run.server;
    Display *display = server.display;
    if (server.system_bus.empty())
        start_system_bus(server);
    // where a monitor stays under it: a switch that takes the monitor away
    // from under the pointer makes the server move it, which counts as input
    if (c.screen.pointer_x >= 0)
        move_pointer_to(display, c.screen.pointer_x, c.screen.pointer_y);
    const desktop before = prepare_desktop(server);
    const bool as_notifier = c.trigger == lock_trigger::notifier;
    const bool at_idle = c.trigger == lock_trigger::idle;
    const std::string err = server.dir + "/stderr";
    // as the README has it: the screen saver's timeout starts it, its cycle the locker
    if (as_notifier)
        set_screen_saver(display, 2, 2);
    start_lock_watch(
        server, c.trigger, c.with,
        as_notifier ? write_script(server.dir + "/notifier", "exec " + cubesaver_path + " 2>" + err)
                    : "");
    // so that a reset of the idle time shows
    if (!at_idle)
        sleep_seconds(1);
    const idle_state idle_before = idle_now(display);
    const double started = now_seconds();
    if (as_notifier)
        ASSERT_TRUE(wait_for_picture(display, 20)) << "nothing drawn on the screen";
    else
        run.child =
            start_stamping(server, cubesaver_path, {}, stderr_mode::file, {server.system_bus});
    const screenshot shot = read_picture(display);
    const idle_state idle_after = idle_now(display);
    RecordProperty("idle_before", std::to_string(idle_before.seconds));
    RecordProperty("idle_after", std::to_string(idle_after.seconds));
    if (!(c.screen.server.quirks & switch_is_input)) {
        EXPECT_GE(idle_after.seconds, idle_before.seconds) << "starting it counted as input";
    }
    EXPECT_EQ(idle_after.saver_on, as_notifier) << "starting it turned the screen saver off";

    const double pulled = now_seconds();
    pull_trigger(server, c.trigger, c.with);
    if (as_notifier) {
        // until the cycle, the saver that started it stays on
        bool stayed_on = true;
        wait_until(
            [&] {
                stayed_on = stayed_on && idle_now(display).saver_on;
                return !program_window_shown(display);
            },
            10, 0.02);
        EXPECT_TRUE(stayed_on) << "the screen saver went off while it ran";
        EXPECT_EQ(read_file(err), "");
    } else {
        const double due = server.setup.lock_after - idle_after.seconds;
        const int status = wait_exit(run.child, at_idle ? due + desktop_lock_slack : 5);
        ASSERT_NE(status, -1) << "still running after the lock";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        RecordProperty("seconds_to_exit", std::to_string(now_seconds() - pulled));
        // the cubes ran until the lock came due, not ended by the session's start
        if (at_idle) {
            EXPECT_GE(now_seconds() - started, due - 5) << "ended before the lock came due";
        }
        EXPECT_EQ(read_file(run.child.err_path), "");
    }

    // the locker that was started took its grabs and stays
    if (c.trigger != lock_trigger::idle && c.with != locker::xscreensaver) {
        std::vector<pid_t> started_lockers;
        wait_until([&] { return !(started_lockers = lockers_started(server)).empty(); }, 10);
        ASSERT_EQ(started_lockers.size(), 1u) << "no locker started, or more than one";
        const pid_t pid = started_lockers[0];
        ASSERT_FALSE(wait_until([&] { return kill(pid, 0) != 0; }, locker_gives_up))
            << "the locker gave up";
    }
    // a desktop's locker takes its grabs in its own time, each look a try of
    // our own that it may meet, so the looks are seldom
    const auto held = [&] {
        return keyboard_held_elsewhere(display) && pointer_held_elsewhere(display);
    };
    EXPECT_TRUE(wait_until(held, 20, 0.3)) << "no locker holds the keyboard and the pointer";
    // and holds them
    sleep_seconds(locker_gives_up);
    EXPECT_TRUE(keyboard_held_elsewhere(display)) << "the locker let go of the keyboard";
    EXPECT_TRUE(pointer_held_elsewhere(display)) << "the locker let go of the pointer";
    // the screen saver hides every window until the person comes back
    if (idle_now(display).saver_on)
        nudge_pointer(server.input, 1, 0);
    // mate-screensaver fades the screen out first, and shows its window then
    EXPECT_TRUE(wait_until([&] { return locker_on_top(display, shot.left, shot.top); }, 20))
        << "the locker is not on top";
    expect_desktop(server, c.screen.server, before);
    if (asks_for_password(c.with)) {
        // the person comes back: the first move shows the prompt
        nudge_pointer(server.input, 1, 0);
        sleep_seconds(1);
        type_password(server);
        EXPECT_TRUE(wait_until([&] { return !keyboard_held_elsewhere(display); }, 20, 0.3))
            << "the password typed did not unlock it";
    }
}

// the lockers that a person or a key binding starts, where the program runs
const locker direct_lockers[] = {locker::i3lock, locker::slock, locker::xsecurelock,
                                 locker::xscreensaver};

std::vector<lock_case> lock_cases()
{
    std::vector<lock_case> cases{
        lock_case{{xvfb_640}, lock_trigger::session_lock, locker::i3lock},
        lock_case{{xvfb_640}, lock_trigger::sleep, locker::slock},
        lock_case{{xvfb_640}, lock_trigger::screen_saver, locker::i3lock},
        lock_case{{xvfb_640}, lock_trigger::notifier, locker::slock},
        // the pointer outside the centred picture, where nothing may pull it in
        lock_case{{xvfb_larger, 10, 10}, lock_trigger::session_lock, locker::slock},
        lock_case{{xvfb_larger, 10, 10}, lock_trigger::notifier, locker::i3lock},
        lock_case{{xorg_24}, lock_trigger::session_lock, locker::slock},
        lock_case{{xorg_24}, lock_trigger::sleep, locker::i3lock},
        lock_case{{xorg_24}, lock_trigger::screen_saver, locker::slock},
        lock_case{{xorg_24}, lock_trigger::notifier, locker::i3lock},
        lock_case{{xorg_24}, lock_trigger::session_lock, locker::xscreensaver},
        lock_case{{xorg_two, 300, 300}, lock_trigger::session_lock, locker::i3lock},
        lock_case{{xorg_two, 300, 300}, lock_trigger::screen_saver, locker::i3lock},
        lock_case{{xorg_two, 300, 300}, lock_trigger::notifier, locker::slock},
        lock_case{{xorg_two, 300, 300}, lock_trigger::sleep, locker::xscreensaver},
        lock_case{{xorg_openbox}, lock_trigger::session_lock, locker::i3lock},
        lock_case{{xorg_openbox}, lock_trigger::notifier, locker::slock},
        // the desktops' own lockers at their own idle time
        lock_case{{xorg_lxqt_locking}, lock_trigger::idle, locker::xscreensaver},
        lock_case{{xorg_plasma_locking}, lock_trigger::idle, locker::kscreenlocker},
        lock_case{{xorg_mate_locking}, lock_trigger::idle, locker::mate_screensaver},
        lock_case{{xorg_xfce_locking}, lock_trigger::idle, locker::light_locker},
        lock_case{{xorg_cinnamon_locking}, lock_trigger::idle, locker::cinnamon_screensaver}};
    for (const screen_case &where : {screen_case{xvfb_640}, screen_case{xorg_24},
                                     screen_case{xorg_two, 300, 300}, screen_case{xorg_openbox}})
        for (locker with : direct_lockers)
            cases.push_back({where, lock_trigger::direct, with});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(servers, locking, testing::ValuesIn(lock_cases()),
                         name_of_case<lock_case>);

// how a Wayland desktop's own lock comes: at its idle time, set short through
// its own settings, or by its lock call
enum class lock_by { idle_time, call };

struct compositor_lock_case {
    server_case server;
    lock_by by;
};

void PrintTo(const compositor_lock_case &c, std::ostream *out)
{
    *out << describe(c.server.setup) << (c.by == lock_by::call ? "_lock_call" : "_idle_time");
}

const server_setup &server_of(const compositor_lock_case &c)
{
    return c.server.setup;
}

class compositor_locking : public on_server<compositor_lock_case>
{
};

// the desktop's lock screen, which the compositor draws over every client,
// ends it once logind hears of the lock: it is then what the person sees, over
// the desktop as it was, and Plasma's takes the password back to the desktop,
// not to the cubes. GNOME Shell's unlock dialog asks GDM to check the
// password, which cannot run here; nor can its screen be looked at
TEST_P(compositor_locking, the_lock_screen_ends_it_and_shows_over_the_desktop_as_it_was)
{
    const compositor_lock_case &c = GetParam();
    const double began = now_seconds();
    session run(c.server.setup);
    xserver &server = run.server;
    const desktop before = desktop_now(server);
    run.child = start_stamping(server, cubesaver_path, {}, stderr_mode::file, {server.system_bus});
    wait_for_logind_call(server, "GetSessionByPID", "cubesaver");
    if (c.by == lock_by::call)
        lock_now(server);
    const int status = wait_exit(run.child, server.setup.lock_after + desktop_lock_slack);
    ASSERT_NE(status, -1) << "still running under the lock";
    EXPECT_PRED1(testing::ExitedWithCode(0), status);
    RecordProperty("seconds_to_exit", std::to_string(now_seconds() - began));
    if (c.by == lock_by::idle_time) {
        EXPECT_GE(now_seconds() - began, server.setup.lock_after - 5)
            << "ended before the lock came due";
    }
    EXPECT_EQ(read_file(run.child.err_path), "");
    EXPECT_TRUE(wait_until([&] { return lock_screen_shown(server); }, 10)) << "no lock screen";
    expect_desktop(server, c.server, before);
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

constexpr int half_a_minute = 30;

INSTANTIATE_TEST_SUITE_P(
    desktops, compositor_locking,
    testing::Values(
        compositor_lock_case{gnome_shell, lock_by::call},
        compositor_lock_case{
            {with(gnome_shell.setup, window_manager::none, half_a_minute), shown::anywhere},
            lock_by::idle_time},
        compositor_lock_case{plasma_wayland, lock_by::call},
        compositor_lock_case{
            {with(plasma_wayland.setup, window_manager::none, a_minute), shown::anywhere},
            lock_by::idle_time}),
    name_of_case<compositor_lock_case>);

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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    expect_display_given_back(run);
}

INSTANTIATE_TEST_SUITE_P(servers, asking,
                         testing::Values(screen_case{xvfb_640}, screen_case{xorg_24},
                                         screen_case{xorg_two}, screen_case{xorg_openbox}),
                         name_of_case<screen_case>);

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

INSTANTIATE_TEST_SUITE_P(bus, hearing_logind,
                         testing::Values(logind_news::lock, logind_news::locked_hint,
                                         logind_news::other_lock, logind_news::other_locked_hint,
                                         logind_news::sleep, logind_news::wake),
                         name_of_case<logind_news>);

// what stops it from outside: a signal, another client destroying its window,
// or another client killing its connection, as xkill and a force-quit do
constexpr int window_destroyed = 0;
constexpr int connection_killed = -1;

struct stop_case {
    server_case server;
    int cause; // a signal, or one of the two above
};

void PrintTo(const stop_case &c, std::ostream *out)
{
    *out << describe(c.server.setup) << "_";
    if (c.cause == window_destroyed)
        *out << "window_destroyed";
    else if (c.cause == connection_killed)
        *out << "connection_killed";
    else
        *out << sigabbrev_np(c.cause);
}

const server_setup &server_of(const stop_case &c)
{
    return c.server.setup;
}

// what kills it without a word of its own, where its guardian gives the
// display back: sigkill, a crash, its connection killed
bool guardian_gives_back(int cause)
{
    return cause == SIGKILL || cause == SIGSEGV || cause == SIGBUS || cause == connection_killed;
}

class stopping : public on_server<stop_case>
{
};

// a signal kills it with that same signal, however it falls against the
// library's lock; a window destroyed under it, or its connection killed, is
// a failure: status 1 and one line. the display comes back either way, by
// its own hand where it can (its guardian killed first to show it) and else
// by its guardian's, and no process of it is left. one server serves every
// try, as the display must be back as it was between them
TEST_P(stopping, gives_the_display_back_and_ends_as_the_cause_says)
{
    const int cause = GetParam().cause;
    const bool by_guardian = guardian_gives_back(cause);
    // a whole desktop session takes seconds to start, and what it adds is not
    // in the signal's timing
    const bool whole_session = is_desktop_session(GetParam().server.setup.wm);
    const int attempts = cause == window_destroyed ? 10 : whole_session ? 2 : 5;
    session run(GetParam().server.setup);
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
        sleep_seconds(0.05 * (attempt % 5));
        if (cause == window_destroyed)
            destroy_program_window(run.server.display);
        else if (cause == connection_killed)
            kill_program_client(run.server.display);
        else
            kill(run.child.pid, cause);
        const int status = wait_exit(run.child, 10);
        ASSERT_NE(status, -1) << "still running";
        const std::string err = read_file(run.child.err_path);
        if (cause == window_destroyed || cause == connection_killed) {
            EXPECT_PRED1(testing::ExitedWithCode(1), status);
            EXPECT_THAT(err, testing::StartsWith(cause == window_destroyed
                                                     ? "cubesaver: lost its window: "
                                                     : lost_connection_line));
            EXPECT_TRUE(is_failure_line(err, "cubesaver: ")) << err;
        } else {
            EXPECT_PRED1(testing::KilledBySignal(cause), status);
            // a crash leaves its core, where the limits allow one
            if (!by_guardian) {
                EXPECT_FALSE(WCOREDUMP(status)) << "it dumped core";
            }
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(read_file(run.child.out_path), "");
        expect_desktop(run.server, GetParam().server, before);
        EXPECT_TRUE(wait_until(
            [&] { return program_processes(cubesaver_path, run.server.name).empty(); }, 2))
            << "a process of it is left";
        kill_process(run.child);
    }
}

// the causes the program meets itself, and those its guardian meets for it,
// on one monitor, two, a portrait and a scaled one, and under a window
// manager that the switch makes move windows
std::vector<stop_case> stop_cases()
{
    std::vector<stop_case> cases{{xorg_24, SIGTERM},
                                 {xorg_24, SIGINT},
                                 {xorg_16, SIGQUIT},
                                 {xorg_16, SIGHUP},
                                 {xorg_two, SIGTERM},
                                 {xorg_two, SIGHUP},
                                 {xorg_offset, SIGTERM},
                                 {xorg_offset, SIGHUP},
                                 {xorg_portrait, SIGTERM},
                                 {xorg_scaled, SIGHUP},
                                 {xorg_portrait_and_scaled, SIGTERM},
                                 {xorg_portrait_first, SIGINT},
                                 {xvfb_640, SIGTERM},
                                 {xvfb_640, SIGHUP},
                                 {sway, SIGTERM},
                                 {kwin, SIGTERM},
                                 {gnome, SIGTERM},
                                 {xorg_xfwm4, SIGTERM},
                                 {xorg_two_openbox, SIGHUP},
                                 {xorg_i3, SIGTERM},
                                 {xorg_two_mutter, SIGTERM},
                                 {xorg_kwin, SIGHUP},
                                 {xorg_mate, SIGTERM},
                                 {xorg_two_mate, SIGHUP},
                                 {xorg_lxqt, SIGTERM},
                                 {xorg_two_lxqt, SIGHUP},
                                 {xorg_cinnamon, SIGTERM},
                                 {xorg_two_cinnamon, SIGTERM},
                                 {xvfb_larger, window_destroyed},
                                 {xorg_24, window_destroyed},
                                 {xorg_two, window_destroyed}};
    for (const server_case &server :
         {xorg_24, xorg_two, xorg_portrait, xorg_scaled, xorg_two_openbox})
        for (int cause : {SIGKILL, SIGSEGV, SIGBUS, SIGUSR1, connection_killed})
            cases.push_back({server, cause});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(servers, stopping, testing::ValuesIn(stop_cases()),
                         name_of_case<stop_case>);

// a display daemon takes the user's own mode away from a monitor while it
// runs: the monitor cannot come back, and it says so
TEST(giving_back, says_so_where_a_monitor_cannot_come_back)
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
    const int status = wait_exit(run.child, 5);
    EXPECT_PRED1(testing::ExitedWithCode(0), status);
    EXPECT_EQ(read_file(run.child.err_path),
              "cubesaver: cannot give the monitors back: the server keeps another layout; xrandr "
              "puts it back by hand\n");
}

// a program that keeps its window's place moves it away again once it is
// back: the window manager is asked again
TEST(giving_back, asks_again_for_a_window_moved_away_after_the_first_ask)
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

TEST(lost_server, ends_it_promptly_with_status_1_and_its_one_line)
{
    running run({xvfb_640});
    const std::string line =
        "cubesaver: lost the X server: the connection to " + run.server.name + " broke\n";
    stop_xserver(run.server);
    const int status = wait_exit(run.child, 5);
    ASSERT_NE(status, -1) << "still running without its server";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(read_file(run.child.err_path), line);
}

// what makes set-up fail
enum class cause { no_display, unreachable_display, small_screen, keyboard_grabbed, no_system };

struct failure_case {
    cause why;
    stderr_mode err;
    const char *line; // the start of the one line it writes
};

void PrintTo(const failure_case &c, std::ostream *out)
{
    static const std::map<cause, const char *> causes{
        {cause::no_display, "no_display"},
        {cause::unreachable_display, "unreachable_display"},
        {cause::small_screen, "small_screen"},
        {cause::keyboard_grabbed, "keyboard_grabbed"},
        {cause::no_system, "no_system"}};
    static const std::map<stderr_mode, const char *> modes{
        {stderr_mode::file, ""},
        {stderr_mode::closed, "_stderr_closed"},
        {stderr_mode::broken_pipe, "_stderr_broken_pipe"}};
    *out << causes.at(c.why) << modes.at(c.err);
}

class failure : public testing::TestWithParam<failure_case>
{
};

// a failing set-up exits 1 within seconds, however stderr is, and leaves no window
TEST_P(failure, exits_1_with_one_line_and_leaves_no_window)
{
    const failure_case &c = GetParam();
    const server_setup server = c.why == cause::small_screen
                                    ? server_setup{server_kind::xvfb, 320, 240, 16}
                                    : xvfb_640.setup;
    session run(server);
    std::string display = run.server.name;
    std::vector<std::string> env;
    Display *grab = nullptr;
    std::string home;
    if (c.why == cause::no_display)
        display = "";
    if (c.why == cause::unreachable_display)
        display = ":65000";
    if (c.why == cause::keyboard_grabbed)
        grab = grab_keyboard(run.server.name);
    if (c.why == cause::no_system) {
        // the library's own configuration asks for no system driver
        home = run.server.dir + "/home";
        mkdir(home.c_str(), 0700);
        std::ofstream(home + "/allegro.cfg") << "[system]\nsystem = NONE\n";
        env.push_back("HOME=" + home);
    }
    run.child = spawn(cubesaver_path, display, {}, c.err, env);
    const int status = wait_exit(run.child, 20);
    if (grab)
        close_display(grab);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_FALSE(program_window_shown(run.server.display));
    EXPECT_EQ(read_file(run.child.out_path), "");
    if (c.err == stderr_mode::file) {
        EXPECT_TRUE(is_failure_line(read_file(run.child.err_path), c.line))
            << read_file(run.child.err_path);
    }
}

INSTANTIATE_TEST_SUITE_P(
    causes, failure,
    testing::Values(
        failure_case{cause::no_display, stderr_mode::file,
                     "cubesaver: cannot start the allegro "
                     "library: no system driver could"},
        failure_case{cause::unreachable_display, stderr_mode::file, "cubesaver: cannot start "},
        failure_case{cause::small_screen, stderr_mode::file,
                     "cubesaver: cannot set the 640x480 16-bit full-screen mode: the screen is "
                     "only 320x240"},
        failure_case{cause::keyboard_grabbed, stderr_mode::file, grab_line},
        failure_case{cause::no_system, stderr_mode::file,
                     "cubesaver: cannot install the keyboard driver: "},
        failure_case{cause::small_screen, stderr_mode::closed, ""},
        failure_case{cause::keyboard_grabbed, stderr_mode::closed, ""},
        failure_case{cause::small_screen, stderr_mode::broken_pipe, ""},
        failure_case{cause::keyboard_grabbed, stderr_mode::broken_pipe, ""}),
    name_of_case<failure_case>);

} // namespace
