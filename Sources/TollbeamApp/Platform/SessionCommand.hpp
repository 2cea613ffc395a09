#pragma once
// Runs a short command in a session (and process group) of its own, with standard
// input and standard error on the null device, and collects its standard output.
// Made for asking a login shell a question: it may read the user's start-up files,
// start background helpers that keep the output open, or hang.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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

// For an agent about to exec (async-signal-safe): becomeSessionLeader(); SIGTERM
// from the kernel once the thread that started it ends (the app's main thread, so
// the app itself) and at once when `parent` has already gone; and, when `folderFd`
// is open, that folder as its working folder (the folder was opened beforehand, so
// this never waits on a file system). A child that cannot go on ends with 127.
void prepareAgentChild(pid_t parent, int folderFd);

// A process's group and start time (clock ticks after boot), from <proc>/<pid>/stat.
struct ProcessStat {
    pid_t group = 0;
    unsigned long long startTime = 0;
};
std::optional<ProcessStat> readProcessStat(pid_t pid, const std::filesystem::path& proc = "/proc");

// The process groups the app started, each led by an agent, so that what a run
// left behind (a server started in the background, say) is ended when the app
// quits, as closing a terminal ends its jobs. A group counts as ours only while its
// leader, or a member seen when the leader ended, is the very process we saw (same
// start time): a group id is never signalled after the system gave it out anew.
class ProcessGroups {
public:
    static ProcessGroups& shared();
    explicit ProcessGroups(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

    // A group that `leader` has just made; its start time is read now.
    void started(pid_t leader);
    // The same with a known start time.
    void started(pid_t leader, unsigned long long startTime);
    // The leader has ended: the members it left are noted, or the group is dropped
    // when it has none.
    void leaderEnded(pid_t leader);
    // Sends `sig` (and SIGCONT, so a stopped member acts on it) to every group that
    // is still ours and has members; forgets the rest. Returns how many were signalled.
    int signalAll(int sig);
    // The same for the one group `leader` made, which is kept while it has members.
    bool signal(pid_t leader, int sig);
    std::size_t size() const;

private:
    struct Member {
        pid_t pid;
        unsigned long long startTime;
    };
    struct Group {
        pid_t leader;
        unsigned long long startTime;
        std::vector<Member> members;  // seen when the leader ended
    };
    bool stillOurs(const Group& g) const;
    // Sends `sig`, then SIGCONT, to `g` while it has members and is still ours;
    // none when it is not (it is done with), else whether `sig` was sent.
    std::optional<bool> signalOurs(const Group& g, int sig) const;
    std::vector<Member> members(pid_t group) const;

    std::filesystem::path proc_;
    mutable std::mutex lock_;
    std::vector<Group> groups_;
};

}  // namespace Tollbeam
