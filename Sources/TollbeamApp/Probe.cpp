/*
 * Prints a fixed notice and returns 1, whatever the arguments.
 */
#include "Probe.hpp"

#include <cstdio>

namespace Tollbeam::Probe {
int run(int, char**) {
    std::puts("not available yet");
    std::fflush(stdout);
    return 1;
}
}  // namespace Tollbeam::Probe
