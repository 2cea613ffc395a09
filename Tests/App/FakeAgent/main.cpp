// A stand-in for the agents' command-line programs in the chat tests. It records
// how it was started and then plays a scenario file, one command per line:
//
//   out TEXT        write TEXT and a newline to standard output in one write
//   raw TEXT        write TEXT without a newline (a line split across writes, or a last line)
//   err TEXT        write TEXT to standard error
//   big N C         write N bytes of the character C to standard output, no newline
//   sleep MS        sleep MS milliseconds (a signal that is not ignored still ends it)
//   hang            wait for signals forever
//   sigint MODE     SIGINT: "ignore", "default", or "exit N" (exit with status N)
//   grandchild MS   fork a child that keeps standard output open for MS milliseconds
//   sh SCRIPT       start `/bin/sh -c SCRIPT` and go on without waiting for it (as
//                   an agent's tool starts a command), in the fake's process group
//   signal N        end by the signal N
//   exit N          exit with status N (also the end of the file: status 0)
//   mark NAME       append {"mark": NAME} to the record (the commands before it have run)
//
// TEXT takes the escapes \n, \t, \\ and \xHH, so a test can cut a character in two.
// Environment: FAKE_AGENT_SCENARIO names the scenario file (none: exit 0 at once);
// FAKE_AGENT_RECORD names a file that gets one JSON line per start with argv, the
// working folder, the environment, the process id, whether standard input is the
// null device and whether the process leads its own process group; a grandchild
// appends {"grandchild": pid}.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

int sigintExitStatus = 0;

void exitOnSigint(int) { ::_exit(sigintExitStatus); }

void writeAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

void appendRecord(const nlohmann::json& j) {
    const char* path = std::getenv("FAKE_AGENT_RECORD");
    if (!path) return;
    // One write per line: two fakes running at once append to the same file, and a
    // buffered stream would split a long line into pieces that interleave.
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void record(int argc, char** argv) {
    nlohmann::json j;
    j["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
    char cwd[4096];
    j["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    j["env"] = nlohmann::json::object();
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) j["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    j["pid"] = ::getpid();
    struct stat in {}, null{};
    j["stdinIsNull"] = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode) &&
                       in.st_rdev == null.st_rdev;
    j["groupLeader"] = ::getpgrp() == ::getpid();
    appendRecord(j);
}

}  // namespace

int main(int argc, char** argv) {
    record(argc, argv);
    const char* scenario = std::getenv("FAKE_AGENT_SCENARIO");
    if (!scenario) return 0;
    std::ifstream in(scenario);
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.find(' ');
        std::string cmd = line.substr(0, space);
        std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        if (cmd == "out") writeAll(1, unescape(arg) + "\n");
        else if (cmd == "raw") writeAll(1, unescape(arg));
        else if (cmd == "err") writeAll(2, unescape(arg));
        else if (cmd == "big") {
            auto sp = arg.find(' ');
            std::size_t n = std::stoull(arg.substr(0, sp));
            std::string chunk(1 << 20, sp == std::string::npos ? 'x' : arg[sp + 1]);
            while (n > 0) {
                std::size_t k = std::min(n, chunk.size());
                writeAll(1, chunk.substr(0, k));
                n -= k;
            }
        } else if (cmd == "sleep") {
            struct timespec ts {
                std::stol(arg) / 1000, (std::stol(arg) % 1000) * 1000000
            };
            while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        } else if (cmd == "hang") {
            for (;;) ::pause();
        } else if (cmd == "sigint") {
            if (arg == "ignore") std::signal(SIGINT, SIG_IGN);
            else if (arg == "default") std::signal(SIGINT, SIG_DFL);
            else if (arg.rfind("exit ", 0) == 0) {
                sigintExitStatus = std::stoi(arg.substr(5));
                std::signal(SIGINT, exitOnSigint);
            }
        } else if (cmd == "grandchild") {
            pid_t pid = ::fork();
            if (pid == 0) {
                struct timespec ts {
                    std::stol(arg) / 1000, (std::stol(arg) % 1000) * 1000000
                };
                ::nanosleep(&ts, nullptr);
                ::_exit(0);
            }
            if (pid > 0) appendRecord({{"grandchild", pid}});
        } else if (cmd == "sh") {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/bin/sh", "sh", "-c", arg.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
        } else if (cmd == "signal") {
            int sig = std::stoi(arg);
            std::signal(sig, SIG_DFL);
            ::raise(sig);
        } else if (cmd == "mark") {
            appendRecord({{"mark", arg}});
        } else if (cmd == "exit") {
            return std::stoi(arg);
        }
    }
    return 0;
}
