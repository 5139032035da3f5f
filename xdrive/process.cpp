// the program and the servers as processes: starting, waiting, ending
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace xdrive_internal
{

// mkstemp creates the file, so the name cannot collide; only the path is kept, and the file stays
// on disk until someone unlinks it (kill_process does so for spawn's two files).
std::string temp_file()
{
    char path[] = "/tmp/cubesaver-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    close(fd);
    return path;
}

std::string temp_dir()
{
    char path[] = "/tmp/cubesaver-server-XXXXXX";
    if (!mkdtemp(path))
        throw std::runtime_error("mkdtemp failed");
    return path;
}

// Runs only in a forked child. Closing the descriptors from 3 up to 255, except keep_fd, keeps the
// child from holding pipe ends it does not use; otherwise a reader in the parent would never see
// end of file. The env settings are added to the inherited environment before exec.
[[noreturn]] void exec_child(const std::vector<std::string> &argv,
                             const std::vector<std::string> &env, int keep_fd)
{
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keep_fd)
            close(fd);
    // putenv keeps the pointer rather than copying the text, which holds here because the strings
    // live until exec.
    for (const auto &setting : env)
        putenv(const_cast<char *>(setting.c_str()));
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit rather than exit, so a failed exec does not run the parent's atexit handlers or flush
    // stdio buffers copied from it.
    _exit(127);
}

// The parent returns at once with the pid (-1 if fork failed); the child's stdout and stderr are
// appended to log.
pid_t launch(const std::vector<std::string> &argv, const std::vector<std::string> &env, int keep_fd,
             const std::string &log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // a group of its own, so that stopping it ends whatever it started
        setpgid(0, 0);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, 1);
        dup2(out, 2);
        exec_child(argv, env, keep_fd);
    }
    return pid;
}

// The with_fd arguments go right after argv[0], so {"prog","a"} with {"-x","7"} becomes
// {"prog","-x","7","a"}. One line is read a byte at a time; newline, end of file, a read error or
// 30 s without data ends it. The text so far is returned without its newline and may be empty.
std::string line_from_started(xserver &server, const std::vector<std::string> &argv,
                              const std::function<std::vector<std::string>(int fd)> &with_fd,
                              const std::vector<std::string> &env, const std::string &log)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> all = argv;
    const std::vector<std::string> fd_args = with_fd(fds[1]);
    all.insert(all.begin() + 1, fd_args.begin(), fd_args.end());
    server.pids.push_back(launch(all, env, fds[1], log));
    // The parent must drop its write end; otherwise read would never see end of file if the child
    // died without writing.
    close(fds[1]);
    std::string line;
    char c;
    pollfd ready{fds[0], POLLIN, 0};
    while (poll(&ready, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    return line;
}

// Bare names are looked up under /usr/bin; the first path that cannot be read gives the message,
// and an empty result means everything needed is there.
std::string not_installed(std::initializer_list<std::string> needed)
{
    for (const std::string &path : needed)
        if (access((path[0] == '/' ? path : "/usr/bin/" + path).c_str(), R_OK) != 0)
            return path + " is not installed (script/test, script/servers and .ci/run install it)";
    return "";
}

namespace
{

// Loops over short reads until exactly three bytes arrive; end of file or an error means no
// answer, and any three bytes other than "ok\n" count as a refusal.
bool helper_answered(const helper &h)
{
    char reply[3] = {};
    size_t got = 0;
    while (got < sizeof reply) {
        const ssize_t n = read(h.out, reply + got, sizeof reply - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return std::string(reply, sizeof reply) == "ok\n";
}

} // namespace

// The helper reads requests on stdin and answers on stdout, with stderr appended to a log in the
// server's directory; its first "ok\n" is taken as the sign that it is ready.
helper start_helper(xserver &server, const std::string &script, const std::vector<std::string> &env)
{
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0)
        throw std::runtime_error("cannot make the pipes to " + script);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(to[0], 0);
        dup2(from[1], 1);
        const int log =
            open((server.dir + "/" + script + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(log, 2);
        exec_child({"/usr/bin/python3", XDRIVE_SOURCE_DIR "/" + script}, env);
    }
    // With the parent's copy of from[1] closed, helper_answered sees end of file instead of
    // blocking if the helper dies.
    close(to[0]);
    close(from[1]);
    server.pids.push_back(pid);
    const helper h{to[1], from[0]};
    if (!helper_answered(h))
        throw std::runtime_error(
            script + " did not start: " + read_file(server.dir + "/" + script + ".log"));
    return h;
}

// A short write or any reply but "ok\n" throws, with what naming the helper in the message.
void tell_helper(const helper &h, const std::string &request, const std::string &what)
{
    const std::string line = request + "\n";
    if (write(h.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        !helper_answered(h))
        throw std::runtime_error(what + " did not take " + request);
}

void close_helper(helper &h)
{
    if (h.in < 0)
        return;
    close(h.in);
    close(h.out);
    h = helper{};
}

} // namespace xdrive_internal

using namespace xdrive_internal;

// The steady clock is not moved by wall-clock changes; its epoch is arbitrary, so only differences
// between two readings mean anything.
double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void sleep_seconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// holds is tried before the deadline is checked, so it runs at least once even when seconds is
// zero, and its last try may fall just after the deadline.
bool wait_until(const std::function<bool()> &holds, double seconds, double every)
{
    for (const double end = now_seconds() + seconds;; sleep_seconds(every)) {
        if (holds())
            return true;
        if (now_seconds() > end)
            return false;
    }
}

// Returns the text after the last occurrence of prefix, up to the next comma or newline: with
// prefix "port=", a file holding "port=5,\n" gives "5". An empty prefix takes the file's first
// field. On timeout, it throws with the contents of log.
std::string xdrive_internal::wait_for_line(const std::string &path, const std::string &prefix,
                                           double seconds, const std::string &what,
                                           const std::string &log)
{
    std::string found;
    const auto line_written = [&] {
        const std::string text = read_file(path);
        const size_t at = prefix.empty() ? 0 : text.rfind(prefix);
        const size_t end = text.find_first_of(",\n", at + prefix.size());
        if (at == std::string::npos || end == std::string::npos)
            return false;
        found = text.substr(at + prefix.size(), end - at - prefix.size());
        return true;
    };
    if (!wait_until(line_written, seconds))
        throw std::runtime_error(what + ": " + read_file(log));
    return found;
}

// Both output paths are fresh temp files. stderr either goes to err_path, or to a pipe with no
// reader (so writes fail), or is closed.
process spawn(const std::string &path, const std::string &display,
              const std::vector<std::string> &args, stderr_mode err,
              const std::vector<std::string> &env)
{
    process child{-1, temp_file(), temp_file()};
    int pipe_fds[2] = {-1, -1};
    if (err == stderr_mode::broken_pipe && pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    child.pid = fork();
    if (child.pid == 0) {
        if (display.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display.c_str(), 1);
        dup2(open(child.out_path.c_str(), O_WRONLY | O_TRUNC), 1);
        if (err == stderr_mode::file)
            dup2(open(child.err_path.c_str(), O_WRONLY | O_TRUNC), 2);
        else if (err == stderr_mode::broken_pipe)
            dup2(pipe_fds[1], 2);
        else
            close(2);
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        exec_child(argv, env);
    }
    // no reader is left on the pipe
    if (pipe_fds[0] >= 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    return child;
}

process spawn_wine(const std::string &exe, const std::string &display,
                   const std::vector<std::string> &env)
{
    // wine's desktop process stays with the display it started on, so a wine
    // session left from an earlier run on a server now gone must end first
    process stop = spawn("/usr/bin/wineserver", "", {"-k"});
    // wineserver -k gets up to 20 s; kill_process then ends it if it is still running and deletes
    // its temp files.
    wait_exit(stop, 20);
    kill_process(stop);
    const char *wine = std::getenv("CUBESAVER_WINE");
    return spawn(wine ? wine : "/usr/bin/wine", display, {exe}, stderr_mode::file, env);
}

// Succeeds only once something other than black shows in the program's window. When input differs
// from display, it also requires the outer compositor to show red. On either failure the child is
// killed before the throw.
process start_stamping(const xserver &server, const std::string &path,
                       const std::vector<std::string> &args, stderr_mode err,
                       const std::vector<std::string> &env, double seconds)
{
    process child = spawn(path, server.name, args, err, env);
    if (!wait_for_picture(server.display, seconds)) {
        kill_process(child);
        throw std::runtime_error(path + ": nothing drawn on the screen");
    }
    bool flashed;
    if (server.input != server.display &&
        !wait_for_compositor_picture(server.input, server.display, server.setup.width,
                                     server.setup.height, flashed)) {
        kill_process(child);
        throw std::runtime_error("the compositor does not show the picture");
    }
    return child;
}

// Returns the raw wait status, or -1 if the process has not ended by the deadline; pid is then
// kept, so kill_process can still end it. Once the child is reaped, pid is cleared so it is not
// waited for twice.
int wait_exit(process &child, double seconds)
{
    // a pidfd turns readable the moment the process ends
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    pollfd ended{fd, POLLIN, 0};
    poll(&ended, 1, static_cast<int>(seconds * 1000));
    close(fd);
    int status;
    if (waitpid(child.pid, &status, WNOHANG) != child.pid)
        return -1;
    child.pid = -1;
    return status;
}

// A process counts when its /proc exe link resolves to the same real path as path and its
// environment holds this exact DISPLAY setting; processes whose link cannot be read are skipped.
std::vector<pid_t> program_processes(const std::string &path, const std::string &display)
{
    std::vector<pid_t> found;
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real))
        return found;
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc ? readdir(proc) : nullptr) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        char exe[PATH_MAX];
        const ssize_t length = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        if (length <= 0 || std::string(exe, length) != real)
            continue;
        // its environment, one setting after another
        const std::string environment = read_file(dir + "/environ");
        // The trailing NUL ends the match at the setting's end, so ":1" does not match
        // "DISPLAY=:10".
        if (environment.find(std::string("DISPLAY=") + display + '\0') != std::string::npos)
            found.push_back(std::stoi(entry->d_name));
    }
    if (proc)
        closedir(proc);
    return found;
}

// Skips the header line, then counts System V shared memory segments whose fifth column, the
// creator's pid, equals creator.
int shared_memory_left(pid_t creator)
{
    std::istringstream table(read_file("/proc/sysvipc/shm"));
    std::string line;
    std::getline(table, line);
    int left = 0;
    while (std::getline(table, line)) {
        // key shmid perms size cpid ...
        std::istringstream fields(line);
        std::string key, id, perms, size;
        pid_t cpid = 0;
        fields >> key >> id >> perms >> size >> cpid;
        left += cpid == creator;
    }
    return left;
}

// Only the process itself gets SIGKILL, not its group; after wait_exit has reaped it, pid is -1
// and just the temp files are removed.
void kill_process(process &child)
{
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    unlink(child.out_path.c_str());
    unlink(child.err_path.c_str());
}

// A missing or unreadable file yields an empty string rather than an error.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
