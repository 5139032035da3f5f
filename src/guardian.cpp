// a guardian of the display: a process of its own, forked at the very start,
// that records the display as the program does and puts it back when the
// program ends without doing so itself: sigkill, a crash, a connection that
// another client killed. it holds no grab, no selection, no window and no
// standard stream, takes no terminal signal, and leaves as soon as the
// program has ended one way or the other
#include "guardian.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace
{

// it never outlives the program by more than this
constexpr unsigned longest_restore_seconds = 2;
// what the program says once the display is back
constexpr char given_back = 'd';

struct {
    // the program's ends of the two pipes, -1 where there is no guardian
    int to = -1;
    int from = -1;
} guardian;

int ignore_error(Display *, XErrorEvent *)
{
    return 0;
}

// the server went away: there is nothing left to put back
int leave(Display *)
{
    _exit(0);
}

// every descriptor the program had, a launcher's sleep lock among them,
// closed but the two ends of its own; the standard ones on /dev/null, so
// that a reader of the program's output sees its end with the program's
void keep_only(int in, int out)
{
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        dup2(null, fd);
    const unsigned low = std::min(in, out), high = std::max(in, out);
    close_range(3, low - 1, 0);
    close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0u, 0);
}

// the pointer's acceleration as the library found it: its shutdown puts it
// back, where the program shuts it down
void put_acceleration_back(const char *display, const int acceleration[3])
{
    Display *dpy = acceleration[0] >= 0 ? XOpenDisplay(display) : nullptr;
    if (!dpy)
        return;
    XChangePointerControl(dpy, True, True, acceleration[0], acceleration[1], acceleration[2]);
    XCloseDisplay(dpy);
}

// reads the display's name and acceleration, records, says so, and waits for
// the program's word or its end
[[noreturn]] void guard(int in, int out, void (*record)(const char *), bool (*put_back)())
{
    // a session and a process group of its own: no signal from the terminal;
    // and a name of its own, so that killall -9 cubesaver leaves it be
    setsid();
    prctl(PR_SET_NAME, "cubesaver-guard");
    keep_only(in, out);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    XSetErrorHandler(ignore_error);
    XSetIOErrorHandler(leave);
    char line[300];
    size_t length = 0;
    for (char c; length + 1 < sizeof line && read(in, &c, 1) == 1 && c != '\n';)
        line[length++] = c;
    line[length] = '\0';
    char name[256];
    int acceleration[3];
    if (std::sscanf(line, "%255s %d %d %d", name, &acceleration[0], &acceleration[1],
                    &acceleration[2]) != 4)
        _exit(0);
    record(name);
    if (write(out, &given_back, 1) != 1)
        _exit(0);
    char word;
    if (read(in, &word, 1) == 1)
        _exit(0);
    alarm(longest_restore_seconds);
    put_back();
    put_acceleration_back(name, acceleration);
    _exit(0);
}

void close_pipe(int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

} // namespace

void start_guardian(void (*record)(const char *), bool (*put_back)())
{
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0)
        return;
    if (pipe2(from, O_CLOEXEC) != 0)
        return close_pipe(to);
    // a grandchild, which init takes over at once: no zombie is left for the
    // program or its launcher to wait for
    const pid_t middle = fork();
    if (middle == 0) {
        if (fork() == 0)
            guard(to[0], from[1], record, put_back);
        _exit(0);
    }
    close(to[0]);
    close(from[1]);
    if (middle < 0 || waitpid(middle, nullptr, 0) != middle) {
        close(to[1]);
        close(from[0]);
        return;
    }
    guardian.to = to[1];
    guardian.from = from[0];
}

void guardian_records(const char *display, const int acceleration[3])
{
    if (guardian.to < 0)
        return;
    const std::string line = std::string(display) + " " + std::to_string(acceleration[0]) + " " +
                             std::to_string(acceleration[1]) + " " +
                             std::to_string(acceleration[2]) + "\n";
    if (write(guardian.to, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        dismiss_guardian();
}

void wait_for_guardian()
{
    char word;
    if (guardian.from >= 0 && read(guardian.from, &word, 1) != 1)
        dismiss_guardian();
}

void dismiss_guardian()
{
    if (guardian.to < 0)
        return;
    // a guardian gone already is no matter
    (void)!write(guardian.to, &given_back, 1);
    close(guardian.to);
    close(guardian.from);
    guardian.to = guardian.from = -1;
}
