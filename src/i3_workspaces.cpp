// i3's workspaces through its ipc socket: GET_WORKSPACES says where each is,
// RUN_COMMAND moves them back
#include "i3_workspaces.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace
{

// a message: the magic, the payload's length and the message's type, in the
// machine's own byte order, then the payload
constexpr char magic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t run_command = 0;
constexpr std::uint32_t get_workspaces = 1;
// a wedged i3 must not hold up the display's return
constexpr timeval reply_timeout{0, 250000};
// how long i3 may take to see the monitors back before the workspaces move
constexpr std::chrono::milliseconds outputs_wait{1000};
constexpr std::chrono::milliseconds outputs_look{20};

struct workspace {
    std::string name;
    std::string output;
    bool visible;
    bool focused;
};

struct {
    std::string socket;
    std::vector<workspace> workspaces;
} record;

std::string socket_path(Display *dpy)
{
    const Atom property = XInternAtom(dpy, "I3_SOCKET_PATH", True);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (property == None ||
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), property, 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success ||
        !data)
        return {};
    std::string path(reinterpret_cast<char *>(data), format == 8 ? count : 0);
    XFree(data);
    return path;
}

bool send_all(int fd, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool receive_all(int fd, char *bytes, size_t size)
{
    for (size_t got = 0; got < size;) {
        const ssize_t n = recv(fd, bytes + got, size - got, 0);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// one message to i3 and the payload of its reply; empty where i3 is gone
std::string ask_i3(std::uint32_t type, const std::string &payload)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, record.socket.c_str(), sizeof address.sun_path - 1);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &reply_timeout, sizeof reply_timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &reply_timeout, sizeof reply_timeout);
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(payload.size()), type};
    std::string message(magic, sizeof magic);
    message.append(reinterpret_cast<const char *>(header), sizeof header) += payload;
    char head[sizeof magic + sizeof header];
    std::string reply;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        send_all(fd, message) && receive_all(fd, head, sizeof head) &&
        std::memcmp(head, magic, sizeof magic) == 0) {
        std::uint32_t length;
        std::memcpy(&length, head + sizeof magic, sizeof length);
        reply.resize(length);
        if (!receive_all(fd, reply.data(), length))
            reply.clear();
    }
    close(fd);
    return reply;
}

std::string text_of(const nlohmann::json &object, const char *key)
{
    const auto item = object.find(key);
    return item != object.end() && item->is_string() ? item->get<std::string>() : "";
}

bool flag_of(const nlohmann::json &object, const char *key)
{
    const auto item = object.find(key);
    return item != object.end() && item->is_boolean() && item->get<bool>();
}

std::vector<workspace> workspaces_now()
{
    const auto reply = nlohmann::json::parse(ask_i3(get_workspaces, ""), nullptr, false);
    std::vector<workspace> found;
    if (reply.is_array())
        for (const auto &each : reply)
            if (each.is_object())
                found.push_back({text_of(each, "name"), text_of(each, "output"),
                                 flag_of(each, "visible"), flag_of(each, "focused")});
    return found;
}

auto key(const workspace &w)
{
    return std::tie(w.name, w.output, w.visible, w.focused);
}

// the same workspaces in the same places, in whatever order i3 lists them: a
// command needlessly sent would move the pointer to the focused output
bool same(std::vector<workspace> a, std::vector<workspace> b)
{
    const auto by_key = [](const workspace &x, const workspace &y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), by_key);
    std::sort(b.begin(), b.end(), by_key);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const workspace &x, const workspace &y) { return key(x) == key(y); });
}

// i3 sees the monitors back in its own time: once every recorded output shows
// a workspace again
std::vector<workspace> workspaces_once_outputs_back()
{
    const auto deadline = std::chrono::steady_clock::now() + outputs_wait;
    for (;; std::this_thread::sleep_for(outputs_look)) {
        auto now = workspaces_now();
        const bool back = std::all_of(
            record.workspaces.begin(), record.workspaces.end(), [&](const workspace &was) {
                return std::any_of(now.begin(), now.end(), [&](const workspace &is) {
                    return is.output == was.output && is.visible;
                });
            });
        if (back || now.empty() || std::chrono::steady_clock::now() > deadline)
            return now;
    }
}

// a name as i3's commands take it
std::string quoted(const std::string &name)
{
    std::string text = "\"";
    for (const char c : name)
        text += c == '"' || c == '\\' ? std::string{'\\', c} : std::string{c};
    return text + "\"";
}

std::string show(const workspace &was)
{
    return "focus output " + quoted(was.output) + "; workspace --no-auto-back-and-forth " +
           quoted(was.name) + "; ";
}

} // namespace

void record_i3_workspaces(Display *dpy)
{
    if (dpy)
        record.socket = socket_path(dpy);
    if (!record.socket.empty())
        record.workspaces = workspaces_now();
}

void restore_i3_workspaces()
{
    if (record.workspaces.empty())
        return;
    const auto now = workspaces_once_outputs_back();
    std::string commands;
    if (!now.empty() && !same(now, record.workspaces)) {
        // each workspace i3 moved taken back to its own output, then each
        // output's own shown, the focused one last
        for (const workspace &is : now)
            for (const workspace &was : record.workspaces)
                if (is.name == was.name && is.output != was.output)
                    commands += "workspace --no-auto-back-and-forth " + quoted(was.name) +
                                "; move workspace to output " + quoted(was.output) + "; ";
        for (const workspace &was : record.workspaces)
            if (was.visible && !was.focused)
                commands += show(was);
        for (const workspace &was : record.workspaces)
            if (was.focused)
                commands += show(was);
        ask_i3(run_command, commands);
    }
    record.workspaces.clear();
}
