// Under a file-size limit (`ulimit -f`, systemd's LimitFSIZE=) writes fail with
// EFBIG instead of the kernel's SIGXFSZ ending the process, and a failed
// whole-file write leaves no temporary file behind. Each case runs in a child
// process, since the limit and the signal's handling belong to a process.
#include <csignal>
#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"
#include "TestSupport.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Everything below `dir`, relative to it.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(it->path().lexically_relative(dir).string());
    return out;
}

bool anyTemporary(const std::set<std::string>& names) {
    for (const auto& n : names)
        if (n.ends_with(".tmp")) return true;
    return false;
}

void limitFileSize() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(90);
}

}  // namespace

// The process ignores the signal, as the app and the helper do: the write
// reports the limit, and its temporary file is gone.
TEST(FileSizeLimit, AWholeFileWriteFailsWithTheReasonAndLeavesNoTemporaryFile) {
    TestSupport::TempDir dir;
    const fs::path target = dir.path() / "calibration.json";
    TestSupport::writeFile(target, "old");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        limitFileSize();
        const auto why = RozuVadi::AtomicFile::write(target, "new contents", {.mode = 0644, .durable = false});
        const std::string said = why.value_or("<written>");
        if (::write(fds[1], said.data(), said.size()) < 0) ::_exit(91);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, "File too large");
    EXPECT_EQ(TestSupport::readFile(target), "old");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"calibration.json"});
}

// The helper under the limit, with the signal's default action as the shell
// hands it over: each hook ends normally and leaves no temporary file in the bridge.
TEST(FileSizeLimit, TheHelperSurvivesTheLimitAndLeavesNoTemporaryFile) {
    TestSupport::ScopedHome home;
    const fs::path input = home / "hook.json";
    const std::string events[] = {
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s-1","cwd":"/tmp","prompt":"go"})",
        R"({"hook_event_name":"Stop","session_id":"s-1","cwd":"/tmp","last_assistant_message":"done"})",
    };
    for (const std::string& event : events) {
        SCOPED_TRACE(event);
        TestSupport::writeFile(input, event);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int in = ::open(input.c_str(), O_RDONLY);
            if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(92);
            ::signal(SIGXFSZ, SIG_DFL);
            limitFileSize();
            char arg0[] = "tollbeam";
            char arg1[] = "hook";
            char* argv[] = {arg0, arg1, nullptr};
            ::execve(TOLLBEAM_HELPER, argv, environ);
            ::_exit(93);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const fs::path bridge = RozuVadi::AppPaths::support() / "bridge";
        EXPECT_TRUE(fs::is_directory(bridge)) << "the hook did run";
        const auto left = entries(bridge);
        EXPECT_FALSE(anyTemporary(left)) << ::testing::PrintToString(left);
    }
}
