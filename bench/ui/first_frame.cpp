// ui_first_frame PROGRAM [ARGS...]
//
// Starts PROGRAM on the X display in $DISPLAY and prints, in milliseconds from the moment it was
// started, when its first top-level window was mapped and when that window first showed painted
// pixels, then the child's process id. The child is left running for the caller to measure and
// end. Meant for a private Xvfb started with a black root ("-br"), so an unpainted window reads
// as black.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool painted(Display* display, Window window, int width, int height) {
    // A few points across the window: any that is not black means the app has drawn.
    const int points[][2] = {{width / 2, height / 2}, {8, 8}, {width - 8, height - 8}};
    for (const auto& point : points) {
        XImage* image = XGetImage(display, window, point[0], point[1], 1, 1, AllPlanes, ZPixmap);
        if (!image) {
            continue;
        }
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        if ((pixel & 0xFFFFFF) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display (set DISPLAY)\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto start = Clock::now();
    // The child's output must not hold the caller's pipe open: it outlives this probe.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[1], &actions, nullptr, argv + 1, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::perror("posix_spawn");
        return 2;
    }

    Window window = 0;
    double mapped = 0;
    const auto deadline = start + std::chrono::seconds(30);
    while (!window && Clock::now() < deadline) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect) {
                window = event.xmap.window;
                mapped = millisecondsSince(start);
                break;
            }
        }
        if (!window) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                std::fprintf(stderr, "the program ended before it showed a window\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(250));
        }
    }
    if (!window) {
        std::fprintf(stderr, "no window within 30 s\n");
        kill(child, SIGTERM);
        return 1;
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    double drawn = -1;
    while (Clock::now() < deadline) {
        if (painted(display, window, attributes.width, attributes.height)) {
            drawn = millisecondsSince(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    std::printf("map_ms=%.1f first_frame_ms=%.1f pid=%d\n", mapped, drawn, int(child));
    XCloseDisplay(display);
    return drawn < 0 ? 1 : 0;
}
