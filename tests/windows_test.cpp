// cubesaver.exe run under Wine: on an Xvfb, and on Xorg, where Wine switches the mode
// script/test-windows sets CUBESAVER_EXE to the .exe, CUBESAVER_WINE to the wine
// that runs it, WINEPREFIX, and CUBESAVER_ADDRESS_PROBE to a probe .exe built
// as the program is
#include "xdrive.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// gtest names a parameter by the printer beside its type
void PrintTo(const server_setup &setup, std::ostream *out)
{
    *out << describe(setup);
}

namespace
{

// wine keeps this area free for a process started from the command line; so
// reserved, its heap, its stack and its pages lie above 4 GiB, where 64-bit
// windows may put them too, and an address cut to 32 bits faults
const std::string high_addresses = "WINEPRELOADRESERVE=10000-68000000";

// whether a windows .exe is built for 64 bits, from its PE header's machine
bool is_64_bit(const std::string &exe)
{
    std::ifstream in(exe, std::ios::binary);
    uint32_t header = 0;
    uint16_t machine = 0;
    in.seekg(0x3c);
    in.read(reinterpret_cast<char *>(&header), sizeof header);
    in.seekg(header + 4);
    in.read(reinterpret_cast<char *>(&machine), sizeof machine);
    return machine == 0x8664;
}

// the addresses the probe finds in a process started as the program is
std::vector<uint64_t> probe_addresses(const std::string &probe, const std::string &display,
                                      const std::vector<std::string> &env)
{
    process run = spawn_wine(probe, display, env);
    if (wait_exit(run, 60) == -1)
        kill_process(run);
    std::istringstream out(read_file(run.out_path));
    std::vector<uint64_t> addresses;
    std::string line;
    while (std::getline(out, line))
        addresses.push_back(std::stoull(line, nullptr, 16));
    return addresses;
}

// the mode once it is the wanted one, or the last seen at the deadline
mode wait_for_mode(Display *display, mode wanted, double seconds)
{
    mode seen;
    wait_until(
        [&] {
            seen = current_mode(display);
            return seen.width == wanted.width && seen.height == wanted.height;
        },
        seconds);
    return seen;
}

class wine : public testing::TestWithParam<server_setup>
{
};

TEST_P(wine, draws_the_model_with_the_windows_rand_and_a_move_ends_it)
{
    const char *exe = std::getenv("CUBESAVER_EXE");
    ASSERT_NE(exe, nullptr) << "CUBESAVER_EXE names no .exe";
    const std::string why = cannot_run(GetParam());
    if (!why.empty())
        GTEST_SKIP() << why;
    session run(GetParam());
    Display *display = run.server.display;
    const mode desktop = current_mode(display);
    std::vector<std::string> env;
    if (is_64_bit(exe)) {
        const char *probe = std::getenv("CUBESAVER_ADDRESS_PROBE");
        ASSERT_NE(probe, nullptr) << "CUBESAVER_ADDRESS_PROBE names no probe";
        env.push_back(high_addresses);
        const auto addresses = probe_addresses(probe, run.server.name, env);
        ASSERT_EQ(addresses.size(), 3u) << "the probe found no addresses";
        for (uint64_t address : addresses)
            EXPECT_GT(address, 0xffffffffu)
                << "memory below 4 GiB, where a cut address still works";
    }
    run.child = spawn_wine(exe, run.server.name, env);
    ASSERT_TRUE(wait_for_red(display, 40))
        << "no cube on the screen; wine said: " << read_file(run.child.err_path);
    const mode during = wait_for_mode(display, {picture_width, picture_height}, 10);
    EXPECT_EQ(during.width, picture_width);
    EXPECT_EQ(during.height, picture_height);

    const auto positions = msvcrt_positions(20 * 240);
    double t1, t2;
    const int k1 = stamps_on_screen(display, positions, t1);
    EXPECT_GE(k1, 0) << "the first picture matches no number of stamps";
    int k2 = k1;
    wait_until([&] { return (k2 = stamps_on_screen(display, positions, t2)) > k1 + 120; }, 10, 0);
    EXPECT_GT(k2, k1) << "the later pictures match no later number of stamps";
    RecordProperty("stamps_per_second", std::to_string((k2 - k1) / (t2 - t1)));

    nudge_pointer(display, 1, 0);
    // wine takes a second or two to take a process down
    const int status = wait_exit(run.child, 20);
    EXPECT_NE(status, -1) << "still running after the move";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    // wine's desktop process puts the mode back in its own time
    const mode after = wait_for_mode(display, desktop, 10);
    EXPECT_EQ(after.width, desktop.width);
    EXPECT_EQ(after.height, desktop.height);
}

INSTANTIATE_TEST_SUITE_P(servers, wine,
                         testing::Values(server_setup{server_kind::xvfb, 640, 480, 16},
                                         server_setup{server_kind::xorg, 1024, 768, 16}),
                         [](const testing::TestParamInfo<server_setup> &info) {
                             return describe(info.param);
                         });

} // namespace
