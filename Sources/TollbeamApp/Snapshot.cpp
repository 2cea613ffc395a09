/*
 * Gives the rendering modes one shared answer: their arguments go unread, a line on standard
 * output says the mode is not available yet, and the exit status is 1.
 */
#include "Snapshot.hpp"

#include <cstdio>

namespace Tollbeam::Snapshot {
namespace {
int notYet() {
    std::puts("not available yet");
    std::fflush(stdout);
    return 1;
}
}  // namespace
int windowPreview(int, char**, const std::string&, const std::string&) { return notYet(); }
int settingsPreview(int, char**, const std::string&) { return notYet(); }
int questionPreview(int, char**, const std::string&, double) { return notYet(); }
int run(int, char**, const std::string&, const std::optional<std::string>&) { return notYet(); }
}  // namespace Tollbeam::Snapshot
