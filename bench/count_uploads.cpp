// preloaded into the program under test: counts the pixels it uploads to the
// X server, in a shared 8-byte counter file named by CUBESAVER_UPLOADS. it
// needs nothing of the C++ runtime, so it adds nothing to the memory it
// helps to measure
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

// declared here so the shim needs no MIT-SHM headers
extern "C" Bool XShmPutImage(Display *, Drawable, GC, XImage *, int, int, int, int, unsigned,
                             unsigned, Bool);

namespace
{

std::atomic<uint64_t> *counter;
decltype(&XPutImage) real_put_image;
decltype(&XShmPutImage) real_shm_put_image;

// once, as the shim is loaded, before the program draws anything
__attribute__((constructor)) void set_up()
{
    real_put_image = reinterpret_cast<decltype(&XPutImage)>(dlsym(RTLD_NEXT, "XPutImage"));
    real_shm_put_image =
        reinterpret_cast<decltype(&XShmPutImage)>(dlsym(RTLD_NEXT, "XShmPutImage"));
    const char *path = std::getenv("CUBESAVER_UPLOADS");
    const int fd = path ? open(path, O_RDWR) : -1;
    if (fd < 0)
        return;
    void *p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED)
        counter = static_cast<std::atomic<uint64_t> *>(p);
    close(fd);
}

void count(unsigned width, unsigned height)
{
    if (counter)
        counter->fetch_add(uint64_t{width} * height);
}

} // namespace

extern "C" int XPutImage(Display *display, Drawable d, GC gc, XImage *image, int src_x, int src_y,
                         int dest_x, int dest_y, unsigned width, unsigned height)
{
    count(width, height);
    return real_put_image(display, d, gc, image, src_x, src_y, dest_x, dest_y, width, height);
}

extern "C" Bool XShmPutImage(Display *display, Drawable d, GC gc, XImage *image, int src_x,
                             int src_y, int dest_x, int dest_y, unsigned width, unsigned height,
                             Bool send_event)
{
    count(width, height);
    return real_shm_put_image(display, d, gc, image, src_x, src_y, dest_x, dest_y, width, height,
                              send_event);
}
