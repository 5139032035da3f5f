// every locker, however it is started, asks the x server for an active grab of
// the keyboard and the pointer, and asks again a few times while the program
// holds them; so whatever another client asks for them, the run ends and the
// locker's next try takes them
#include "grab_requests.h"
#include "connections.h"

#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XIproto.h>
#include <X11/extensions/record.h>

namespace
{

struct {
    Display *data;
    int index;
    // the resource base of the library's own client
    XID library;
    bool asked;
} watch;

void heard(XPointer, XRecordInterceptData *request)
{
    if (request->category == XRecordFromClient && request->id_base != watch.library)
        watch.asked = true;
    XRecordFreeData(request);
}

XRecordRange *core_request(int opcode)
{
    XRecordRange *range = XRecordAllocRange();
    if (range)
        range->core_requests.first = range->core_requests.last = opcode;
    return range;
}

XRecordRange *extension_request(int major, int minor)
{
    XRecordRange *range = XRecordAllocRange();
    if (range) {
        range->ext_requests.ext_major.first = range->ext_requests.ext_major.last = major;
        range->ext_requests.ext_minor.first = range->ext_requests.ext_minor.last = minor;
    }
    return range;
}

void stop_watching()
{
    if (watch.data)
        XCloseDisplay(watch.data);
    watch.data = nullptr;
}

} // namespace

void watch_grab_requests(Display *control, Display *data, Window library_window)
{
    watch.data = data;
    int major, minor;
    if (!control || !data || !XRecordQueryVersion(control, &major, &minor))
        return stop_watching();
    watch.library = library_window & XRecordIdBaseMask(control);
    // the core grabs, and those of XInput 2 and XInput 1
    XRecordRange *ranges[4] = {core_request(X_GrabPointer), core_request(X_GrabKeyboard)};
    int count = 2;
    int input, event, error;
    if (XQueryExtension(control, "XInputExtension", &input, &event, &error)) {
        ranges[count++] = extension_request(input, X_XIGrabDevice);
        ranges[count++] = extension_request(input, X_GrabDevice);
    }
    XRecordClientSpec every_client = XRecordAllClients;
    bool allocated = true;
    for (int i = 0; i < count; ++i)
        allocated = allocated && ranges[i];
    const XRecordContext context =
        allocated ? XRecordCreateContext(control, 0, &every_client, 1, ranges, count) : 0;
    for (int i = 0; i < count; ++i)
        XFree(ranges[i]);
    // the context is made before the other connection asks for its data
    XSync(control, False);
    if (!context || !XRecordEnableContextAsync(data, context, heard, nullptr))
        return stop_watching();
    XFlush(data);
    watch.index = watch_descriptor(ConnectionNumber(data));
}

bool grab_requested()
{
    if (watch.data && connection_ready(watch.data, watch.index))
        XRecordProcessReplies(watch.data);
    return watch.asked;
}
