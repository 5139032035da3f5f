// cubesaver measured from outside on private Xvfb servers, beside the library's floor
// usage: bench [--quick] [--json FILE]
#include "xdrive.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace
{

// Paths fixed at build time: the program under test, the floor it is compared with, and the shim
// that run_once preloads to count uploaded pixels.
const std::string program = CUBESAVER_PATH;
const std::string floor_program = FLOOR_PATH;
const std::string upload_counter = COUNT_UPLOADS_PATH;
// Stamps expected per second: over 60.0 s the expected count is 7200, so 7195 counted stamps give
// a drift of -5.
constexpr double ticks_per_second = 120;
// One whole picture's pixels; uploaded pixels divided by this count as presentations, so a
// half-picture upload adds 0.5.
constexpr double frame_pixels = picture_width * picture_height;

struct settings {
    double window;       // the long window, for the program idle
    double short_window; // for the other windows
    int runs;            // of each windowed measurement
    int latency_runs;    // of exit latency and start-up
};

// one run's figures, by name; a run measures only some of them
using sample = std::map<std::string, double>;

// two busy processes beside the one measured, for as long as this lives
struct cpu_load {
    std::vector<pid_t> hogs;
    explicit cpu_load(bool on)
    {
        // Each child spins on a volatile counter forever and never leaves the loop; only the
        // parent records a pid.
        for (int i = 0; on && i < 2; ++i) {
            const pid_t pid = fork();
            if (pid == 0)
                for (volatile unsigned spin = 0;; spin = spin + 1) {
                }
            hogs.push_back(pid);
        }
    }
    ~cpu_load()
    {
        for (pid_t pid : hogs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// User plus system CPU time in seconds. The command name in /proc/PID/stat sits in parentheses and
// may hold spaces or ')', so parsing starts two characters past the last ')', at the state field;
// from there fields 11 and 12 are utime and stime in clock ticks, e.g. 250 ticks at 100 per second
// give 2.5 s.
double cpu_seconds(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i >= 11)
            ticks += std::stod(field); // utime and stime
    return ticks / sysconf(_SC_CLK_TCK);
}

// a line of /proc/PID/status, in MiB
double status_mib(pid_t pid, const std::string &key)
{
    // Takes the first line starting with the key and a colon, e.g. 'VmRSS:   20480 kB'; stod skips
    // the spaces and stops before kB, and 20480 / 1024 gives 20 MiB. NaN when no line matches.
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stod(line.substr(key.size() + 1)) / 1024;
    return NAN;
}

// the private pages (clean and dirty) of the program's guardian on the display
double guardian_private_mib(const std::string &display, pid_t program_pid)
{
    // The first process of the program on this display other than the measured one is taken as the
    // guardian; its Private_Clean and Private_Dirty kB are summed. NaN when no other process is
    // found.
    for (pid_t pid : program_processes(program, display)) {
        if (pid == program_pid)
            continue;
        std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
        double kib = 0;
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("Private_", 0) == 0)
                kib += std::stod(line.substr(line.find(':') + 1));
        return kib / 1024;
    }
    return NAN;
}

// One run_once: with window 0 nothing is sampled between start and end, so only startup_ms and, if
// moved, exit_latency_ms come back.
struct run_options {
    std::string path{};
    std::vector<std::string> args{};
    double window = 0;                   // 0: start it and end it, nothing between
    std::optional<stamp_shape> stamps{}; // what to count on the screen, if anything
    bool loaded = false;
    bool move = true; // end it with a move, or else kill it
};

// pixels uploaded by the preloaded counter, in a file mapped here too
struct uploads {
    // mkstemp replaces the XXXXXX in place, so path then names the new file handed to the shim
    // through CUBESAVER_UPLOADS.
    std::string path = "/tmp/cubesaver-uploads-XXXXXX";
    std::atomic<uint64_t> *count = nullptr;
    uploads()
    {
        const int fd = mkstemp(path.data());
        // Growing the file to eight bytes gives the shared mapping its backing, zero-filled, so
        // every run's counter starts at 0.
        if (fd < 0 || ftruncate(fd, sizeof(uint64_t)) != 0)
            throw std::runtime_error("cannot make the upload counter");
        void *p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot map the upload counter");
        count = static_cast<std::atomic<uint64_t> *>(p);
    }
    ~uploads()
    {
        munmap(count, sizeof(uint64_t));
        unlink(path.c_str());
    }
};

// Starts the program on its own 640x480, 16-bit Xvfb session, samples it across the window if one
// is set, then ends it with a one-pixel move if asked; the figures returned are only those these
// steps measure.
sample run_once(const run_options &run)
{
    sample figures;
    session state({server_kind::xvfb, 640, 480, 16});
    const xserver &server = state.server;
    // The load starts before the spawn, so start-up competes with it too, and it stops when the
    // run returns or throws.
    const cpu_load load(run.loaded);
    uploads uploaded;
    setenv("CUBESAVER_UPLOADS", uploaded.path.c_str(), 1);
    setenv("LD_PRELOAD", upload_counter.c_str(), 1);
    const double spawned = now_seconds();
    state.child = start_stamping(server, run.path, run.args);
    figures["startup_ms"] = (now_seconds() - spawned) * 1000;
    process &child = state.child;
    // Removed right after the spawn so that processes started later in this run do not load the
    // counter.
    unsetenv("LD_PRELOAD");

    if (run.window > 0) {
        // The positions asked for grow with the window: a 60 s window asks for (60 + 30) × 240 =
        // 21600.
        const auto positions = glibc_positions(static_cast<int>((run.window + 30) * 240));
        // Stores the moment of each screen read in t1 or t2, so rates use the real interval rather
        // than the requested window; with no stamp shape it returns 0 for both reads.
        const auto count = [&](double &when) {
            when = now_seconds();
            return run.stamps ? stamps_on_screen(server.display, positions, when, *run.stamps) : 0;
        };
        double t1, t2;
        const int k1 = count(t1);
        const uint64_t pixels1 = uploaded.count->load();
        const double cpu1 = cpu_seconds(child.pid);
        const double rss1 = status_mib(child.pid, "VmRSS");
        usleep(static_cast<useconds_t>(run.window * 1e6));
        const int k2 = count(t2);
        const double seconds = t2 - t1;
        // A negative count means the screen matched no stamp count; it is checked after the sleep,
        // so a failed first read still costs the whole window.
        if (k1 < 0 || k2 < 0)
            throw std::runtime_error(run.path + ": the screen matches no number of stamps");
        if (run.stamps) {
            figures["stamps_per_s"] = (k2 - k1) / seconds;
            figures["drift_stamps"] = (k2 - k1) - ticks_per_second * seconds;
        }
        // For example, 600 pictures' worth of uploaded pixels over 10 s gives 60 per second.
        figures["presentations_per_s"] =
            (uploaded.count->load() - pixels1) / frame_pixels / seconds;
        figures["cpu_s_per_s"] = (cpu_seconds(child.pid) - cpu1) / seconds;
        figures["peak_rss_mib"] = status_mib(child.pid, "VmHWM");
        figures["guardian_private_mib"] = guardian_private_mib(server.name, child.pid);
        figures["rss_growth_mib"] = status_mib(child.pid, "VmRSS") - rss1;
    }

    if (run.move) {
        // the floor takes its snapshot just after its first draw
        usleep(300000);
        nudge_pointer(server.display, 1, 0);
        const double moved = now_seconds();
        // Latency runs from just after the nudge until wait_exit returns; anything but a normal
        // exit with status 0 within the limit of 10 throws and ends the benchmark through main's
        // catch.
        const int status = wait_exit(child, 10);
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error(run.path + ": no clean exit on a move");
        figures["exit_latency_ms"] = (now_seconds() - moved) * 1000;
    }
    return figures;
}

// from a locker's first move (the given one) until its grabs of the keyboard
// and the pointer both succeed, tried without a pause as i3lock tries them
double release_ms(const std::function<bool(xserver &, Display *)> &first_move)
{
    // Each call gets a new session with its own system bus, whose address the program is started
    // with, its error output going to a file; locker is a second client of the same server.
    session state({server_kind::xvfb, 640, 480, 16});
    xserver &server = state.server;
    start_system_bus(server);
    state.child = start_stamping(server, program, {}, stderr_mode::file, {server.system_bus});
    Display *locker = open_connection(server.name);
    usleep(300000);
    const double first = now_seconds();
    // If first_move already grabs both, the || skips the wait and the time is about zero;
    // otherwise the grabs are retried with no pause for up to 5.
    const bool grabbed = first_move(server, locker) ||
                         wait_until([&] { return grab_keyboard_and_pointer(locker); }, 5, 0);
    const double released = now_seconds();
    close_display(locker);
    if (!grabbed)
        throw std::runtime_error(program + ": the keyboard and pointer stay held after a lock");
    return (released - first) * 1000;
}

// from a lock's trigger
double lock_release_ms(lock_trigger trigger)
{
    // Returning false leaves all the grabbing, and so the whole timed span, to the retry loop of
    // release_ms.
    return release_ms([trigger](xserver &server, Display *) {
        pull_trigger(server, trigger);
        return false;
    });
}

// from a SIGKILL until the guardian has put two monitors back as they were;
// NaN where the switching Xorg cannot run here
double kill_restore_ms()
{
    // Where cannot_run gives a reason, this two-monitor Xorg cannot start here, and the NaN
    // returned is left out of the samples by main.
    const server_setup two{server_kind::xorg, 2048, 768, 24, monitors::side_by_side};
    if (!cannot_run(two).empty())
        return NAN;
    session state(two);
    const std::string before = monitor_layout(state.server.display);
    state.child = start_stamping(state.server, program);
    usleep(300000);
    const double killed = now_seconds();
    kill(state.child.pid, SIGKILL);
    // Polls without pause, for up to 5, until the layout equals the one read before the start;
    // SIGKILL cannot be caught, so the restoring is done by another process.
    if (!wait_until([&] { return monitor_layout(state.server.display) == before; }, 5, 0))
        throw std::runtime_error(program + ": the monitors did not come back after a SIGKILL");
    return (now_seconds() - killed) * 1000;
}

// from another client's first, refused, try for the grabs
double grab_retry_ms()
{
    return release_ms([](xserver &, Display *locker) { return grab_keyboard_and_pointer(locker); });
}

// figure name -> samples, for one side of the table
using results = std::map<std::string, std::vector<double>>;

// runs it the given number of times, keeping the named figures
void repeat(results &into, int runs, const run_options &run,
            std::initializer_list<const char *> keep, const std::string &suffix = "")
{
    // Each pass is a new run_once; a kept name missing from its figures makes at() throw
    // std::out_of_range, which main reports. The suffix separates loaded runs, e.g.
    // stamps_per_s_loaded.
    for (int i = 0; i < runs; ++i) {
        sample figures = run_once(run);
        for (const char *name : keep)
            into[name + suffix].push_back(figures.at(name));
    }
}

struct summary {
    double median = NAN, low = NAN, high = NAN;
};

// Sorts a copy and takes the middle value or the mean of the two middle ones: {3, 1, 10, 2} gives
// median 2.5, low 1, high 10. An empty list gives all NaN, shown as –.
summary summarize(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

struct row {
    const char *name;
    const char *label;
    bool has_ratio = true; // a ratio of two drifts near zero says nothing
};

// The table's order; a name one side never collected gives an empty summary there, e.g. the floor
// has no lock_release_ms, so its cell and the ratio show –.
const row rows[] = {
    {"stamps_per_s", "stamps per second, idle"},
    {"stamps_per_s_loaded", "stamps per second, 2 CPU hogs beside it"},
    {"drift_stamps", "drift against 120·t over the window (stamps), idle", false},
    {"drift_stamps_loaded", "drift against 120·t over the window (stamps), loaded", false},
    {"presentations_per_s", "presentations per second"},
    {"exit_latency_ms", "exit latency after a 1-pixel move (ms)"},
    {"lock_release_ms", "keyboard and pointer free after logind's Session.Lock (ms)", false},
    {"saver_release_ms", "keyboard and pointer free after the screen saver turns on (ms)", false},
    {"grab_retry_ms", "another client's grabs, from its first try to a retry that succeeds (ms)",
     false},
    {"startup_ms", "start-up, spawn to the first cube (ms)"},
    {"peak_rss_mib", "peak RSS (MiB)"},
    {"guardian_private_mib", "the guardian's private memory (MiB)", false},
    {"kill_restore_ms", "two monitors back after a SIGKILL, by the guardian (ms)", false},
    {"rss_growth_mib", "RSS growth over the window (MiB)"},
    {"cpu_s_per_s", "CPU seconds per second"},
};

std::string cell(const summary &s)
{
    if (std::isnan(s.median))
        return "–";
    char text[64];
    std::snprintf(text, sizeof text, "%.5g (%.5g – %.5g)", s.median, s.low, s.high);
    return text;
}

std::string machine()
{
    std::istringstream cpuinfo(read_file("/proc/cpuinfo"));
    std::string line, model = "unknown CPU";
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname host;
    uname(&host);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " +
           host.release;
}

void report(const results &ours, const results &floor, const settings &set,
            const std::string &json_path)
{
    const std::string host = machine();
    std::printf("Machine: %s. Window %.0f s (others %.0f s), %d runs each, %d for latency "
                "and start-up; median (min – max).\n\n",
                host.c_str(), set.window, set.short_window, set.runs, set.latency_runs);
    std::printf("| figure | cubesaver | floor | ratio |\n|---|---|---|---|\n");
    std::ofstream json(json_path);
    json << "{\n  \"machine\": \"" << host << "\",\n  \"window_s\": " << set.window
         << ",\n  \"runs\": " << set.runs << ",\n  \"figures\": {";
    const char *comma = "";
    for (const row &r : rows) {
        const auto find = [&r](const results &side) {
            const auto it = side.find(r.name);
            return it == side.end() ? summary{} : summarize(it->second);
        };
        const summary a = find(ours), b = find(floor);
        char ratio[32] = "–";
        // Only for rows that allow a ratio, with both medians present and a nonzero floor median;
        // e.g. 1.2 against 0.6 gives 2.00.
        if (r.has_ratio && !std::isnan(a.median) && !std::isnan(b.median) && b.median != 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", a.median / b.median);
        std::printf("| %s | %s | %s | %s |\n", r.label, cell(a).c_str(), cell(b).c_str(), ratio);
        json << comma << "\n    \"" << r.name << "\": {";
        const char *inner = "";
        for (const auto &[side, s] : {std::pair{"cubesaver", a}, std::pair{"floor", b}}) {
            json << inner << "\"" << side << "\": ";
            // A missing side is written as null, since JSON has no NaN.
            if (std::isnan(s.median))
                json << "null";
            else
                json << "{\"median\": " << s.median << ", \"min\": " << s.low
                     << ", \"max\": " << s.high << "}";
            inner = ", ";
        }
        json << "}";
        comma = ",";
    }
    json << "\n  }\n}\n";
    std::printf("\nThe same figures as JSON: %s\n", json_path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // Defaults: 60 s windows, 3 windowed runs and 10 latency runs; --quick sets a 10 s idle
    // window, 2 s for the others, 1 and 3 runs. Any other argument, or --json with no file, prints
    // usage and returns 2.
    settings set{60, 60, 3, 10};
    std::string json_path = "bench.json";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            set = {10, 2, 1, 3};
        else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc)
            json_path = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench [--quick] [--json FILE]\n");
            return 2;
        }
    }
    try {
        results ours, floor;
        const double idle = set.window, other = set.short_window;
        // the program idle and the floor presenting by turns, so that both
        // meet the machine in the same state: presentations vary by a tenth
        // from one minute to the next on a shared machine
        for (int i = 0; i < set.runs; ++i) {
            // The idle program counts cube stamps over the long window and keeps its memory
            // figures; the floor's present mode counts no stamps and uses the short window.
            repeat(ours, 1, {program, {}, idle, stamp_shape::cube},
                   {"stamps_per_s", "drift_stamps", "presentations_per_s", "cpu_s_per_s",
                    "peak_rss_mib", "rss_growth_mib", "guardian_private_mib"});
            repeat(floor, 1, {floor_program, {"present"}, other},
                   {"presentations_per_s", "cpu_s_per_s", "peak_rss_mib", "rss_growth_mib"});
        }
        repeat(ours, set.runs, {program, {}, other, stamp_shape::cube, true},
               {"stamps_per_s", "drift_stamps"}, "_loaded");

        const std::vector<std::string> tick{"tick"};
        // the tick floor never ends by itself
        repeat(floor, set.runs, {floor_program, tick, other, stamp_shape::square, false, false},
               {"stamps_per_s", "drift_stamps"});
        repeat(floor, set.runs, {floor_program, tick, other, stamp_shape::square, true, false},
               {"stamps_per_s", "drift_stamps"}, "_loaded");
        repeat(floor, set.latency_runs, {floor_program, {"watch"}}, {"exit_latency_ms"});
        // start-up by turns, so that both sides meet the machine in the same state
        for (int i = 0; i < set.latency_runs; ++i) {
            repeat(ours, 1, {program}, {"exit_latency_ms", "startup_ms"});
            repeat(floor, 1, {floor_program, {"startup"}, 0, {}, false, false}, {"startup_ms"});
        }
        for (int i = 0; i < set.latency_runs; ++i) {
            ours["lock_release_ms"].push_back(lock_release_ms(lock_trigger::session_lock));
            ours["saver_release_ms"].push_back(lock_release_ms(lock_trigger::screen_saver));
            ours["grab_retry_ms"].push_back(grab_retry_ms());
            // A NaN restore is left out, so that row may end with no samples and show –.
            const double restored = kill_restore_ms();
            if (!std::isnan(restored))
                ours["kill_restore_ms"].push_back(restored);
        }
        // Reached only if nothing threw; any throw skips the report and returns 1.
        report(ours, floor, set, json_path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
