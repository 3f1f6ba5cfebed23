// The library's two exported entry points, called by the host process one at
// a time: start when the service starts, stop when it stops.
#pragma once

#define TALVERN_EXPORT __attribute__((visibility("default")))

extern "C" {
TALVERN_EXPORT int start_talvern();
TALVERN_EXPORT void stop_talvern();
}
