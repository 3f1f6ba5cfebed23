// A minimal host process: loads lib/libtalvern.so from its installation
// tree, starts the service, waits for SIGINT or SIGTERM (or --run-for
// SECONDS), stops the service and unloads the library.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using StartFn = int (*)();
using StopFn = void (*)();

// <root>/lib/libtalvern.so, where <root> is the parent of this program's directory.
std::string LibraryPath() {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return "lib/libtalvern.so";
    std::string path(self);
    path.erase(path.rfind('/'));
    const std::size_t bin = path.rfind('/');
    path.erase(bin == std::string::npos ? 0 : bin);
    return path + "/lib/libtalvern.so";
}

void Usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--run-for SECONDS]\n", program);
}

}  // namespace

int main(int argc, char** argv) {
    long runFor = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--run-for") == 0 && i + 1 < argc) {
            char* end = nullptr;
            runFor = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || runFor < 0) {
                Usage(argv[0]);
                return 2;
            }
        } else {
            Usage(argv[0]);
            return 2;
        }
    }

    // Blocked before the library starts any thread, so that every thread
    // inherits the mask and the signals reach sigtimedwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const std::string library = LibraryPath();
    void* handle = dlopen(library.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    auto start = reinterpret_cast<StartFn>(dlsym(handle, "start_talvern"));
    auto stop = reinterpret_cast<StopFn>(dlsym(handle, "stop_talvern"));
    if (start == nullptr || stop == nullptr) {
        std::fprintf(stderr, "%s does not export start_talvern and stop_talvern\n", library.c_str());
        dlclose(handle);
        return 1;
    }

    const int result = start();
    std::printf("start_talvern() returned %d\n", result);
    std::fflush(stdout);
    if (result != 0) {
        dlclose(handle);
        return 1;
    }

    if (runFor >= 0) {
        timespec timeout{runFor, 0};
        int signal = -1;
        do {
            signal = sigtimedwait(&signals, nullptr, &timeout);
        } while (signal < 0 && errno == EINTR);
    } else {
        int signal = 0;
        sigwait(&signals, &signal);
    }

    stop();
    std::printf("stop_talvern() done\n");
    dlclose(handle);
    return 0;
}
