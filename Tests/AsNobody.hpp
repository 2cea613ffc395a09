#pragma once
// Runs a piece of a test as an unprivileged user, so that permission checks
// apply even when the test binary runs as root (as it does in CI).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"

namespace TestSupport {

// Calls `fn` in a forked child that has dropped to the "nobody" user (when
// started as root) and returns the text it produced; nullopt when the child
// could not be started or could not drop its privileges. The files `fn` needs
// must be reachable by that user.
inline std::optional<std::string> asNobody(const std::function<std::string()>& fn) {
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* pw = ::getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(3);
        const std::string out = fn();
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + sent, out.size() - sent);
            if (n <= 0) ::_exit(4);
            sent += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return result;
}

// Gives files to a second user, as if that user had put them there: really
// (uid 65534) where the tests run as root, and otherwise in the eyes of
// Tollbeam's trust checks alone (an owner they are told for those files).
class OtherUser {
public:
    static constexpr uid_t uid = 65534;
    OtherUser() : planted_(std::make_shared<std::set<Key>>()) {
        if (real()) return;
        RozuVadi::AppPaths::setOwnerOverrideForTesting(
            [planted = planted_](const struct stat& st) -> std::optional<uid_t> {
                if (planted->count(keyOf(st))) return uid;
                return std::nullopt;
            });
    }
    ~OtherUser() {
        if (!real()) RozuVadi::AppPaths::setOwnerOverrideForTesting({});
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    static bool real() { return ::geteuid() == 0; }

    // What stands at `p` (a link itself, not what it points to) is now the other user's.
    void owns(const std::filesystem::path& p) const {
        if (real()) {
            if (::lchown(p.c_str(), uid, uid) != 0) throw std::runtime_error("cannot give away " + p.string());
            return;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("nothing at " + p.string());
        planted_->insert(keyOf(st));
    }

private:
    // The change time tells a planted file from a later one that reuses its inode.
    using Key = std::tuple<dev_t, ino_t, std::int64_t, std::int64_t>;
    static Key keyOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec}; }
    std::shared_ptr<std::set<Key>> planted_;
};

}  // namespace TestSupport
