// the program's own connections, looked at together: a look at each of them
// on its own would cost a system call each on every presentation
#include "connections.h"
#include "platform.h"

#include <poll.h>

namespace
{

// device motion, the stacking, the bus, the screen saver, the grab requests
constexpr int most = 8;

struct {
    pollfd fds[most];
    int (*events[most])();
    int count;
} look;

} // namespace

int watch_descriptor(int fd, int (*events)())
{
    if (look.count == most)
        return -1;
    look.fds[look.count] = {fd, POLLIN, 0};
    look.events[look.count] = events;
    return look.count++;
}

void hear_from_desktop()
{
    for (int i = 0; i < look.count; ++i) {
        if (!look.events[i] || look.fds[i].fd < 0)
            continue;
        const int wanted = look.events[i]();
        // poll reports a hang-up whatever is asked, so a descriptor that is
        // done with leaves the look
        if (wanted < 0)
            look.fds[i].fd = -1;
        else
            look.fds[i].events = static_cast<short>(wanted);
    }
    if (look.count && poll(look.fds, static_cast<nfds_t>(look.count), 0) <= 0)
        for (int i = 0; i < look.count; ++i)
            look.fds[i].revents = 0;
}

bool descriptor_ready(int index)
{
    return index >= 0 && index < look.count && look.fds[index].revents != 0;
}

bool connection_ready(Display *dpy, int index)
{
    return XQLength(dpy) > 0 || descriptor_ready(index);
}
