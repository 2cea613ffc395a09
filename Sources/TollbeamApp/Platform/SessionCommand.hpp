#pragma once
// Runs a short command in a session (and process group) of its own, with standard
// input and standard error on the null device, and collects its standard output.
// Made for asking a login shell a question: it may read the user's start-up files,
// start background helpers that keep the output open, or hang.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Tollbeam {

struct SessionCommandResult {
    bool launched = false;
    bool timedOut = false;  // ran past the limit (or was cancelled); its group was killed
    int exitStatus = -1;    // when it exited by itself
    std::string output;     // standard output, at most `maxOutput` bytes
};

// `argv[0]` is an absolute path. Waits for the command's own exit, not for the end of
// its output, so a background process holding the output never holds us up. After
// `limit`, or as soon as `cancelled` turns true, the whole process group gets SIGKILL.
// `onStart` and `onEnd` see the process id (the group id too) while it runs.
SessionCommandResult runSessionCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                       std::size_t maxOutput, const std::atomic<bool>* cancelled = nullptr,
                                       const std::function<void(pid_t)>& onStart = {},
                                       const std::function<void(pid_t)>& onEnd = {});

// For a child process about to exec (async-signal-safe): a new session and process
// group, and the signals a GUI process may have changed back to their defaults.
void becomeSessionLeader();

}  // namespace Tollbeam
