#include "Platform/SessionCommand.hpp"

#include <charconv>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/ProcessTable.hpp"

extern char** environ;

namespace Tollbeam {

namespace {

// Reads what the pipe holds now; false once it is at its end or broken.
bool drain(int fd, std::string& out, std::size_t maxOutput) {
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            std::size_t room = maxOutput > out.size() ? maxOutput - out.size() : 0;
            out.append(chunk, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

void becomeSessionLeader() {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
}

void prepareAgentChild(pid_t parent, int folderFd) {
    becomeSessionLeader();
    // The kernel ends the agent with the app, however the app ends. Should the app
    // have died between the fork and here, the agent was handed to another parent
    // already and no signal will come: it goes now.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    if (folderFd >= 0 && ::fchdir(folderFd) != 0) ::_exit(127);
}

std::optional<ProcessStat> readProcessStat(pid_t pid, const std::filesystem::path& proc) {
    // From field 3 on: state ppid pgrp ... starttime (field 22).
    const auto fields = statFields(proc, pid);
    if (!fields || fields->size() < 20) return std::nullopt;
    const std::string& group = (*fields)[2];
    const std::string& start = (*fields)[19];
    ProcessStat st;
    long g = 0;
    if (std::from_chars(group.data(), group.data() + group.size(), g).ec != std::errc() ||
        std::from_chars(start.data(), start.data() + start.size(), st.startTime).ec != std::errc())
        return std::nullopt;
    st.group = static_cast<pid_t>(g);
    return st;
}

ProcessGroups& ProcessGroups::shared() {
    // Never destroyed: quitting reads it after the app's objects are gone.
    static ProcessGroups* groups = new ProcessGroups;
    return *groups;
}

void ProcessGroups::started(pid_t leader) {
    if (auto st = readProcessStat(leader, proc_)) started(leader, st->startTime);
}

void ProcessGroups::started(pid_t leader, unsigned long long startTime) {
    if (leader <= 0) return;
    std::lock_guard g(lock_);
    // Groups that emptied meanwhile are forgotten, so the list stays short.
    std::erase_if(groups_, [&](const Group& gr) { return gr.leader == leader || ::kill(-gr.leader, 0) != 0; });
    groups_.push_back({leader, startTime, {}});
}

std::vector<ProcessGroups::Member> ProcessGroups::members(pid_t group) const {
    std::vector<Member> out;
    for (pid_t pid : ProcFsTable(proc_).allPids())
        if (auto st = readProcessStat(pid, proc_); st && st->group == group) out.push_back({pid, st->startTime});
    return out;
}

void ProcessGroups::leaderEnded(pid_t leader) {
    std::lock_guard g(lock_);
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& gr) { return gr.leader == leader; });
    if (it == groups_.end()) return;
    // Most runs leave nothing behind: then there is nothing to look for.
    if (::kill(-leader, 0) != 0) {
        groups_.erase(it);
        return;
    }
    it->members = members(leader);
    if (it->members.empty()) groups_.erase(it);
}

bool ProcessGroups::stillOurs(const Group& g) const {
    // While any process is in a group, the system gives its id to no new process;
    // so the leader alive with its start time, or a member we saw, still in the
    // group with its start time, shows that the group was never given out anew.
    if (auto st = readProcessStat(g.leader, proc_)) return st->startTime == g.startTime && st->group == g.leader;
    for (const Member& m : g.members)
        if (auto st = readProcessStat(m.pid, proc_); st && st->startTime == m.startTime && st->group == g.leader)
            return true;
    return false;
}

std::optional<bool> ProcessGroups::signalOurs(const Group& g, int sig) const {
    if (::kill(-g.leader, 0) != 0 || !stillOurs(g)) return std::nullopt;
    const bool sent = ::kill(-g.leader, sig) == 0;
    ::kill(-g.leader, SIGCONT);
    return sent;
}

int ProcessGroups::signalAll(int sig) {
    std::lock_guard g(lock_);
    int signalled = 0;
    for (const Group& gr : groups_)
        if (signalOurs(gr, sig).value_or(false)) ++signalled;
    groups_.clear();
    return signalled;
}

bool ProcessGroups::signal(pid_t leader, int sig) {
    std::lock_guard g(lock_);
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& gr) { return gr.leader == leader; });
    if (it == groups_.end()) return false;
    const auto sent = signalOurs(*it, sig);
    if (!sent) groups_.erase(it);
    return sent.value_or(false);
}

std::size_t ProcessGroups::size() const {
    std::lock_guard g(lock_);
    return groups_.size();
}

SessionCommandResult runSessionCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                       std::size_t maxOutput, const std::atomic<bool>* cancelled,
                                       const std::function<void(pid_t)>& onStart,
                                       const std::function<void(pid_t)>& onEnd) {
    SessionCommandResult result;
    if (argv.empty() || (cancelled && cancelled->load())) return result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return result;
    }
    result.launched = true;
    if (onStart) onStart(pid);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool pipeOpen = true;
    for (;;) {
        // Look for its exit without reaping it, so its id stays ours until onEnd has run.
        siginfo_t info{};
        int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 || info.si_pid == pid) {
            if (pipeOpen) drain(fds[0], result.output, maxOutput);
            if (w == 0 && info.si_code == CLD_EXITED) result.exitStatus = info.si_status;
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (cancelled && cancelled->load())) {
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
            result.output.clear();
            break;
        }
        // Wake for output, or every few milliseconds to see whether it has exited
        // (its output may stay open in a background process it started).
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        int wait = static_cast<int>(std::min<long long>(left + 1, 10));
        if (pipeOpen) {
            struct pollfd p {fds[0], POLLIN, 0};
            if (::poll(&p, 1, wait) > 0) pipeOpen = drain(fds[0], result.output, maxOutput);
        } else {
            struct timespec ts {0, wait * 1000000L};
            ::nanosleep(&ts, nullptr);
        }
    }
    ::close(fds[0]);
    if (onEnd) onEnd(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace Tollbeam
