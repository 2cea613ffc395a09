#include "Platform/SessionCommand.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
